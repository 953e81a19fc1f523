// Monitor responses of configuration-database module 3 as the client delivers them: each update to the
// manager's update callback, then the barrier. Afterwards nothing is pending, and every vif of the map is a
// known vif whose profile is in the profile table.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/support/HostRoot.h"
#include "ipfix/TarnIpfixConfigManager.h"
#include "proto/keeldb.pb.h"

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

bool Empty(const pyr::ipfix::PendingUpdates& p) {
    return p.firewallDeletions.empty() && p.firewallAdditions.empty() && p.relationDeletions.empty() &&
           p.relationAdditions.empty() && p.portDeletions.empty() && p.portAdditions.empty() &&
           p.switchDeletions.empty() && p.switchAdditions.empty();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The collector manager's clean-up writes below the host root: a directory of our own.
    pyr::fuzz::HostRoot();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    quorin::pyr::keeldb::MonitorResponseMsg response;
    if (!response.ParseFromArray(data, static_cast<int>(size)) || response.updates_size() > 64) return 0;
    static pyr::ipfix::CTarnIpfixConfigManager* manager = nullptr;
    if (manager == nullptr) manager = new pyr::ipfix::CTarnIpfixConfigManager();
    std::vector<std::string> vifs{"a", "b", "X"};
    manager->UpdateFilters(vifs);
    for (const auto& update : response.updates()) manager->monitorCallback(update);
    manager->barrierCallback();
    Check(Empty(manager->Pending()));
    std::vector<std::string> known = manager->GetKnownVifs();
    for (const auto& entry : manager->GetVifProfileMap()) {
        Check(std::find(known.begin(), known.end(), entry.first) != known.end());
        Check(manager->GetProfile(entry.second->GetUuid()) == entry.second);
    }
    // Leave nothing for the next input: delete every profile and rebuild.
    for (const auto& uuid : manager->GetProfiles()) {
        quorin::pyr::keeldb::MonitorUpdateMsg remove;
        remove.set_object_type(quorin::pyr::keeldb::IPFIX_DFW_CONFIG);
        quorin::pyr::keeldb::OperationMsg operation;
        operation.mutable_header()->set_op_code(8);
        remove.set_operation(operation.SerializeAsString());
        quorin::pyr::firewall::LcpIpfixDfwConfigMsg old;
        old.mutable_uuid()->set_hi(uuid.hi);
        old.mutable_uuid()->set_lo(uuid.lo);
        remove.set_old_value(old.SerializeAsString());
        manager->monitorCallback(remove);
    }
    manager->barrierCallback();
    Check(manager->GetProfiles().empty() && manager->GetVifProfileMap().empty());
    return 0;
}
