/*
 * Answers switch library queries from the simulated host's switching state and writes the results
 * as fixed-offset records. Each entry point fetches the state pointer once and holds it for the
 * whole call, so its lookups and writes use the same object. Each checks for an injected fault
 * first, then its arguments, then does the lookup or allocation, and writes output only after
 * these succeed.
 */
#include "platform/xsw/VsQrkSwitches.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/base/RecordBytes.h"
#include "platform/sim/SimHost.h"

namespace {

using pyr::sim::SwitchingState;

constexpr size_t kSwitchNameSize = 81;

std::shared_ptr<const SwitchingState> Switching() { return pyr::sim::SimHost::Instance().Switching(); }

int Fail(int result, int error) {
    errno = error;
    return result;
}

}  // namespace

extern "C" {

int VSQRK_GetVSInfo(const char* portsetName, void* vsInfo) {
    std::shared_ptr<const SwitchingState> state = Switching();
    if (int result = state->LibraryFault("VSQRK_GetVSInfo")) {
        return Fail(result, EIO);
    }
    if (portsetName == nullptr || vsInfo == nullptr) {
        return Fail(-1, EINVAL);
    }
    const pyr::sim::SwitchPortset* portset = state->FindPortset(portsetName);
    if (portset == nullptr) {
        return Fail(-1, ENOENT);
    }
    char* info = static_cast<char*>(vsInfo);
    std::memset(info, 0, VSQRK_VS_INFO_SIZE);
    // A portset with no switch name reports its own name instead. The id field takes the rest of
    // the record, 224 - 144 = 80 bytes.
    pyr::WriteFixedText(info + 16, 128, portset->switchName.empty() ? portset->name : portset->switchName);
    pyr::WriteFixedText(info + 144, VSQRK_VS_INFO_SIZE - 144, portset->switchId);
    return 0;
}

int VSDVS_GetTeamingPolicyFromDVSID(const char* dvsId, void* policy) {
    std::shared_ptr<const SwitchingState> state = Switching();
    if (int result = state->LibraryFault("VSDVS_GetTeamingPolicyFromDVSID")) {
        return Fail(result, EIO);
    }
    if (dvsId == nullptr || policy == nullptr) {
        return Fail(-1, EINVAL);
    }
    const pyr::sim::DistributedSwitch* dvs = state->FindSwitchById(dvsId);
    if (dvs == nullptr) {
        return Fail(-1, ENOENT);
    }
    char* record = static_cast<char*>(policy);
    std::memset(record, 0, VSDVS_TEAMING_POLICY_SIZE);
    // The active count can exceed the names written: 2 active uplinks with extraTeamingEntries 3
    // store 5, yet only 2 active names follow and the standby names start at slot 2.
    uint32_t active = static_cast<uint32_t>(dvs->activeUplinks.size()) + state->faults.extraTeamingEntries;
    uint32_t standby = static_cast<uint32_t>(dvs->standbyUplinks.size());
    pyr::StoreField<uint32_t>(record + 16, active);
    pyr::StoreField<uint32_t>(record + 20, standby);
    size_t slot = 0;
    for (const auto* list : {&dvs->activeUplinks, &dvs->standbyUplinks}) {
        for (const std::string& name : *list) {
            // Slots run on from active to standby, and names past 32 are dropped because 24 + 32 *
            // 81 = 2,616 is the end of the record.
            if (slot < 32) {
                pyr::WriteFixedText(record + 24 + slot++ * 81, 81, name);
            }
        }
    }
    return 0;
}

int VSQRK_GetSwitches(int selector, void** list) {
    std::shared_ptr<const SwitchingState> state = Switching();
    if (int result = state->LibraryFault("VSQRK_GetSwitches")) {
        return Fail(result, EIO);
    }
    if (list == nullptr || selector != VSQRK_SWITCHES_DISTRIBUTED) {
        return Fail(-1, EINVAL);
    }
    size_t count = state->switches.size();
    // Three switches need 8 + 3 * 81 = 251 bytes; with none, the block is still 8 bytes and holds
    // a count of 0.
    char* block = static_cast<char*>(std::calloc(1, 8 + count * kSwitchNameSize));
    if (block == nullptr) {
        return Fail(-1, ENOMEM);
    }
    pyr::StoreField<uint32_t>(block, static_cast<uint32_t>(count));
    for (size_t i = 0; i < count; ++i) {
        pyr::WriteFixedText(block + 8 + i * kSwitchNameSize, kSwitchNameSize, state->switches[i].alias);
    }
    *list = block;
    return 0;
}

int VSQRK_DVSAliasToSwitchId(const char* alias, char* switchId) {
    std::shared_ptr<const SwitchingState> state = Switching();
    if (int result = state->LibraryFault("VSQRK_DVSAliasToSwitchId")) {
        return Fail(result, EIO);
    }
    if (alias == nullptr || switchId == nullptr) {
        return Fail(-1, EINVAL);
    }
    const pyr::sim::DistributedSwitch* dvs = state->FindSwitchByAlias(alias);
    // An unknown alias leaves switchId untouched.
    if (dvs == nullptr) {
        return Fail(-1, ENOENT);
    }
    pyr::WriteFixedText(switchId, VSQRK_SWITCH_ID_SIZE, dvs->id);
    return 0;
}
}
