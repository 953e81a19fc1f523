// A run of flow records as a flow reply holds them after its first 102 bytes: the cursor, every field accessor,
// the attribute walk into the library's attribute class, and the IP-reputation table over the whole records.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "dfw/CTarnIpReputationTable.h"
#include "dfw/TarnRecords.h"
#include "platform/tarnfw/CTarnFWL7Attribute.h"
#include "platform/tarnfw/TarnFWException.h"

using pyr::dfw::FlowRecordCursor;

// Keeps the reads above from being optimised away.
static uint64_t readSink = 0;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    uint32_t whole = FlowRecordCursor::CountWhole(data, size, 20000);
    uint64_t sink = 0;
    for (FlowRecordCursor cursor(reinterpret_cast<const pyr::dfw::TarnFlowRecord*>(data), whole); !cursor.Done();
         cursor.Next()) {
        const pyr::dfw::TarnFlowRecord& r = cursor.Record();
        const uint8_t* begin = reinterpret_cast<const uint8_t*>(&r);
        if (begin + cursor.Length() > data + size) {
            std::abort();  // a whole record reaches past the bytes
        }
        sink += r.FlowId() + r.State() + r.SrcPort() + r.DstPort() + r.TcpLatency() + r.ControlFlowId() +
                r.DstAddress()[0] + r.PacketsIn() + r.BytesOut() + r.RuleId();
        pyr::dfw::L7AttributeWalk walk = cursor.Attributes();
        pyr::dfw::L7AttributeView view;
        while (walk.Next(&view)) {
            if (view.data < begin + 294 || view.data + view.length > begin + cursor.Length()) {
                std::abort();  // an attribute outside its record
            }
            TarnFirewall::CTarnFWL7Attribute attribute(view.data, view.length);
            sink += attribute.getKeyID() + attribute.getRawValue().size();
        }
    }
    auto* table = pyr::dfw::CTarnIpReputationTable::GetInstance();
    table->ResetForTest();
    table->AddRecords(reinterpret_cast<const pyr::dfw::TarnFlowRecord*>(data), static_cast<int32_t>(whole % 10001),
                      "42 1c 5b 7e 8f 2a 3b 4c-5d 6e 7f 80 91 a2 b3 c4");
    pyr::dfw::IpReputationMap out;
    table->GetRecords(out, 100000);
    table->Purge();
    if (out.size() > whole) {
        std::abort();  // more entries than records
    }
    table->ResetForTest();
    readSink = sink;
    return 0;
}
