#pragma once

#include <cstdint>

namespace pyr {

// The node persona and SmartNIC count from the SmartNIC utility library (SNUtil::Init first).
uint32_t ReadNodePersona();
uint32_t ReadNumSmartNICs();

// Test hook: a persona (and count) to report in place of the library's; 0 restores the library.
void SetNodePersonaOverrideForTest(uint32_t persona, uint32_t numSmartNICs = 0);

}  // namespace pyr
