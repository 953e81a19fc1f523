#pragma once

#include <cstdint>
#include <string>

namespace pyr {

// The 36-character lower-case text of a UUID held as two halves (the high half's bytes first).
std::string UuidToString(uint64_t high, uint64_t low);
// Stores the halves and returns true only when all sixteen byte fields convert; otherwise leaves them as they were.
bool StringToUuid(uint64_t& high, uint64_t& low, const char* text);

// The platform kind; 4 in this daemon. Kinds 1 and 2 take the node UUID from the serial-number file.
extern int platformKind;

// The node UUID by persona: the SmartNIC's own on a SmartNIC (2), the SmartNIC host's on a host with SmartNICs
// (1), else empty.
std::string GetNodeUuid();
// The node UUID the verticals use as entity id: the SmartNIC's own on a SmartNIC, else empty (kinds 1 and 2:
// the appliance UUID of the serial-number file). Never throws.
std::string LoadNodeUuid();
// Callers take their data-processing-unit branch: always true in this daemon.
bool IsDpuMode();

}  // namespace pyr
