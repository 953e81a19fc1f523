// The simulated host's JSON file. Any bytes either load or are refused with a reason, and a refused file leaves
// the model exactly as it was.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/support/Check.h"
#include "fuzz/support/HostRoot.h"
#include "platform/sim/SimHost.h"

namespace {

// The reference state for the refusal check; hostUuid and smartNicMgmtIp keep their defaults, so a
// refused file that fills either one is noticed too.
pyr::sim::SmartNicState Known() {
    pyr::sim::SmartNicState state;
    state.persona = 2;
    state.smartNicUuid = "5a000000-0000-4000-8000-000000000005";
    state.hostMgmtIp = "192.0.2.1";
    state.numSmartNics = 1;
    state.activeSmartNics[{7, "entity"}] = {"5a000000-0000-4000-8000-000000000005"};
    return state;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    pyr::sim::SimHost& host = pyr::sim::SimHost::Instance();
    const pyr::sim::SmartNicState known = Known();
    // Seeded anew for each input: the host is one shared instance, and the comparison after a
    // refusal needs exactly these values in it.
    host.SetSmartNic(known);
    pyr::sim::SwitchingState switching;
    switching.portsets.push_back({"ps", true, {}, {}, "", "id"});
    host.SetSwitching(switching);
    // The write truncates, so no tail of a longer earlier input follows these bytes.
    const std::string path = pyr::fuzz::WriteHostFile(pyr::sim::SimHost::kDefaultPath, data, size);
    std::string error;
    if (!host.LoadFile(path, error)) {
        PYR_FUZZ_CHECK(!error.empty());
        const pyr::sim::SmartNicState kept = host.SmartNic();
        PYR_FUZZ_CHECK(kept.persona == known.persona && kept.smartNicUuid == known.smartNicUuid &&
                       kept.hostUuid == known.hostUuid && kept.hostMgmtIp == known.hostMgmtIp &&
                       kept.smartNicMgmtIp == known.smartNicMgmtIp && kept.numSmartNics == known.numSmartNics &&
                       kept.activeSmartNics == known.activeSmartNics);
        // A refused file that had already appended one portset would give a size of 2 here.
        PYR_FUZZ_CHECK(host.Switching()->portsets.size() == 1 && host.Switching()->portsets[0].name == "ps");
    }
    // Reached after a load and a refusal alike, so the next input does not start from this one's
    // model.
    host.Reset();
    return 0;
}
