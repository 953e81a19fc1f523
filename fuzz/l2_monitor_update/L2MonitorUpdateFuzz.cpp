// Configuration-database monitor updates of segments and ports as the layer-2 exporter applies them: any update
// (its objects and operation being any bytes) leaves the maps consistent, and a segment written is found with
// its VNI.

#include <cstdint>
#include <string>

#include "core/NodeIdentity.h"
#include "fuzz/support/Check.h"
#include "verticals/logical/L2Exporter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static L2Exporter* exporter = new L2Exporter(nullptr, nullptr, nullptr);
    exporter->ChannelStatusCallback(true);  // each input starts from empty maps
    quorin::pyr::keeldb::MonitorUpdateMsg update;
    if (!update.ParseFromArray(data, static_cast<int>(size))) {
        // Raw bytes as the objects of a segment or port update.
        const std::string bytes(reinterpret_cast<const char*>(data), size);
        update.Clear();
        update.set_object_type(size > 0 && (data[0] & 1) ? quorin::pyr::keeldb::LOG_SWITCH_PORT_CONFIG
                                                         : quorin::pyr::keeldb::LOG_SWITCH_CONFIG);
        quorin::pyr::keeldb::OperationMsg op;
        op.mutable_header()->set_op_code(size > 1 && (data[1] & 1) ? 8 : 7);
        update.set_operation(op.SerializeAsString());
        update.set_value(bytes);
        update.set_old_value(bytes);
    }
    exporter->MonitorCallback(update);
    if (update.object_type() == quorin::pyr::keeldb::LOG_SWITCH_CONFIG && update.has_value()) {
        quorin::pyr::keeldb::LogSwitchConfigMsg segment;
        quorin::pyr::keeldb::OperationMsg op;
        if (segment.ParseFromString(update.value()) && segment.has_id() && op.ParseFromString(update.operation()) &&
            op.header().op_code() == 7) {
            uint32_t vni = ~segment.vni();
            PYR_FUZZ_CHECK(exporter->GetLswitchVNI(pyr::UuidToString(segment.id().hi(), segment.id().lo()), &vni) ==
                               0 &&
                           vni == segment.vni());
        }
    }
    return 0;
}
