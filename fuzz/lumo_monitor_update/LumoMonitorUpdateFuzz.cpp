// A monitor update of the configuration database as the flow-analytics manager receives it (module 6): the bytes
// parse as a MonitorUpdateMsg, whose operation and value the manager parses again by object type. Whatever they
// hold, the host identity stays one of the known host kinds, and a delete of the transport node clears it.

#include <cstdint>
#include <string>

#include "flowanalytics/CDFWLumoManager.h"
#include "fuzz/support/Check.h"
#include "proto/keeldb.pb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    quorin::pyr::keeldb::MonitorUpdateMsg update;
    if (!update.ParseFromArray(data, static_cast<int>(size))) {
        return 0;
    }
    pyr::lumo::CDFWLumoManager* manager = pyr::lumo::CDFWLumoManager::GetInstance();
    manager->SetHostType(pyr::lumo::LUMO_HOST_KVM, "pyr-kvm");
    manager->monitorCallback(update);
    const std::string name = manager->GetHostTypeName();
    const uint8_t type = manager->GetHostType();
    PYR_FUZZ_CHECK(type <= pyr::lumo::LUMO_HOST_EDGE);
    PYR_FUZZ_CHECK(name.empty() || name == "pyr-hyv" || name == "pyr-bms" || name == "pyr-bmc" || name == "pyr-kvm" ||
                   name == "pyr-edge");
    quorin::pyr::keeldb::TransportNodeConfigOpMsg operation;
    if (update.object_type() == quorin::pyr::keeldb::TRANSPORT_NODE_CONFIG &&
        operation.ParseFromString(update.operation()) && operation.header().op_code() == 8) {
        PYR_FUZZ_CHECK(manager->GetHostUuid().empty() && name.empty() && type == 0);
    }
    PYR_FUZZ_CHECK(manager->GetHostUuid().empty() || manager->GetHostUuid().size() == 36);
    manager->ResetForTest();
    return 0;
}
