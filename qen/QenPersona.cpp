/*
 * Answers persona and SmartNIC count from a test override, else from the SmartNIC library when its
 * header is present at build time, else as a plain host with no SmartNICs.
 */
#include "qen/QenPersona.h"

#include <atomic>

#if __has_include("platform/snutil/SNUtil.h")
#include "platform/snutil/SNUtil.h"
#define PYR_QEN_HAVE_SNUTIL 1
#endif

namespace pyr {
namespace {

std::atomic<uint32_t> personaOverride{0};
std::atomic<uint32_t> numSmartNICsOverride{0};

}  // namespace

void SetNodePersonaOverrideForTest(uint32_t persona, uint32_t numSmartNICs) {
    personaOverride.store(persona);
    numSmartNICsOverride.store(numSmartNICs);
}

uint32_t ReadNodePersona() {
    if (uint32_t persona = personaOverride.load()) return persona;
#ifdef PYR_QEN_HAVE_SNUTIL
    SNUtil::Init();
    return static_cast<uint32_t>(SNUtil::GetNodePersona());
#else
    // Without the SmartNIC utility library the node is a plain host.
    return 3;
#endif
}

uint32_t ReadNumSmartNICs() {
    // A persona override switches both values, so an overridden count of 0 is reported as 0.
    if (personaOverride.load()) return numSmartNICsOverride.load();
#ifdef PYR_QEN_HAVE_SNUTIL
    return static_cast<uint32_t>(SNUtil::GetNumSmartNICs());
#else
    return 0;
#endif
}

}  // namespace pyr
