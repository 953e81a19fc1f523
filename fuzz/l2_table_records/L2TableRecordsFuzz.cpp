// Records of the overlay module, the virtual-switch device and the observability library as the layer-2 exporter
// reads them: the first byte picks the reader, the rest are the record bytes. Every entry read stays inside the
// bytes given, texts inside their widths.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/support/Check.h"
#include "fuzz/support/HostRoot.h"
#include "platform/base/RecordBytes.h"
#include "verticals/logical/L2Exporter.h"

namespace l2 = quorin::pyr::agg_service::l2;

namespace {

void LogicalPortMacReply(const uint8_t* data, size_t size) {
    l2::LogicalPortMacTableMsg msg;
    L2Exporter::ReadLogicalPortMacReply(data, size, "port", msg);
    const size_t room = size < 8 ? 0 : (size - 8) / 86;
    PYR_FUZZ_CHECK(static_cast<size_t>(msg.entries_size()) <= std::min<size_t>(room, L2Exporter::kMacTableEntries));
    for (const auto& entry : msg.entries()) {
        PYR_FUZZ_CHECK(entry.mac_address().size() == 17);
    }
}

template <typename Msg, typename Read>
void Table(const uint8_t* data, size_t size, size_t entrySize, Read read) {
    std::vector<uint8_t> entries(data, data + size);
    Ovl2Table table{static_cast<uint32_t>(size / entrySize), entries.data()};
    Msg msg;
    read(table, msg);
    PYR_FUZZ_CHECK(static_cast<size_t>(msg.entries_size()) <= table.numEntries);
}

// The bytes as a counter list: per module a 64-byte name and a count byte, then that many 76-byte counters.
void Counters(const uint8_t* data, size_t size) {
    std::vector<std::vector<uint8_t>> arrays;
    std::vector<uint8_t> modules;
    size_t at = 0;
    uint32_t count = 0;
    while (at + 65 <= size && count < 8) {
        std::vector<uint8_t> module(OBSRVQRK_MODULE_SIZE, 0);
        std::memcpy(module.data(), data + at, 64);
        uint32_t counters = data[at + 64] % 4;
        at += 65;
        std::vector<uint8_t> array(counters * OBSRVQRK_COUNTER_SIZE + 1, 0);
        size_t take = std::min(array.size() - 1, size - at);
        std::memcpy(array.data(), data + at, take);
        at += take;
        arrays.push_back(std::move(array));
        pyr::StoreField<uint32_t>(module.data() + 64, counters);
        pyr::StoreField<uint64_t>(module.data() + 72,
                                  static_cast<uint64_t>(reinterpret_cast<uintptr_t>(arrays.back().data())));
        modules.insert(modules.end(), module.begin(), module.end());
        ++count;
    }
    std::vector<uint8_t> list(4, 0);
    pyr::StoreField<uint32_t>(list.data(), count);
    list.insert(list.end(), modules.begin(), modules.end());
    static L2Exporter* exporter = [] {
        pyr::fuzz::WriteHostFile(
            L2Exporter::kCounterListPath,
            R"({"modules": ["overlay", "arp"], "counter_lists": {"overlay": ["rx_pkts", "tx_pkts"],)"
            R"( "arp": ["requests"]}})");
        return new L2Exporter(nullptr, nullptr, nullptr);
    }();
    std::vector<int64_t> values =
        exporter->SegmentCounterValues(reinterpret_cast<const ObsrvCounterList*>(list.data()));
    PYR_FUZZ_CHECK(values.size() == 3);
    // Nothing of one list stays for the next: without counters every value is 0.
    PYR_FUZZ_CHECK(exporter->SegmentCounterValues(nullptr) == std::vector<int64_t>(3, 0));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const uint8_t* bytes = data + 1;
    const size_t length = size - 1;
    switch (data[0] % 4) {
        case 0:
            LogicalPortMacReply(bytes, length);
            break;
        case 1:
            Table<l2::MacTableMsg>(bytes, length, OVL2QRK_BRIDGE_ENTRY_SIZE, L2Exporter::ReadBridgeTable);
            break;
        case 2:
            Table<l2::VtepTableMsg>(bytes, length, OVL2QRK_VTEP_ENTRY_SIZE, L2Exporter::ReadVtepTable);
            break;
        default:
            Counters(bytes, length);
            break;
    }
    return 0;
}
