// "/etc/quorin/pyr-exporter/SegmentStatsList.json" as the layer-2 exporter reads it at construction, then a
// segment's counters selected by it: any bytes give as many values as the counter lists of the listed modules
// name, each either the counter's value or 0.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/support/Check.h"
#include "fuzz/support/HostRoot.h"
#include "platform/base/RecordBytes.h"
#include "verticals/logical/L2Exporter.h"

namespace {

// A counter list of one module "overlay" with the counters rx_pkts = 1 and tx_pkts = 2.
std::vector<uint8_t> CounterList(std::vector<uint8_t>& counters) {
    counters.assign(2 * OBSRVQRK_COUNTER_SIZE, 0);
    pyr::WriteFixedText(counters.data(), OBSRVQRK_NAME_SIZE, "rx_pkts");
    pyr::StoreField<uint64_t>(counters.data() + 64, 1);
    pyr::WriteFixedText(counters.data() + OBSRVQRK_COUNTER_SIZE, OBSRVQRK_NAME_SIZE, "tx_pkts");
    pyr::StoreField<uint64_t>(counters.data() + OBSRVQRK_COUNTER_SIZE + 64, 2);
    std::vector<uint8_t> list(4 + OBSRVQRK_MODULE_SIZE, 0);
    pyr::StoreField<uint32_t>(list.data(), 1);
    pyr::WriteFixedText(list.data() + 4, OBSRVQRK_NAME_SIZE, "overlay");
    pyr::StoreField<uint32_t>(list.data() + 4 + 64, 2);
    pyr::StoreField<uint64_t>(list.data() + 4 + 72,
                              static_cast<uint64_t>(reinterpret_cast<uintptr_t>(counters.data())));
    return list;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    pyr::fuzz::WriteHostFile(L2Exporter::kCounterListPath, data, size);
    L2Exporter exporter(nullptr, nullptr, nullptr);
    size_t expected = 0;
    for (const auto& module : exporter.ModulesForTest()) {
        auto names = exporter.CounterListsForTest().get_child_optional(
            boost::property_tree::ptree::path_type(module.second.data(), '.'));
        expected += names ? names->size() : 0;
    }
    std::vector<uint8_t> counters;
    std::vector<uint8_t> list = CounterList(counters);
    std::vector<int64_t> values = exporter.SegmentCounterValues(reinterpret_cast<const ObsrvCounterList*>(list.data()));
    PYR_FUZZ_CHECK(values.size() == expected);
    for (int64_t value : values) {
        PYR_FUZZ_CHECK(value >= 0 && value <= 2);
    }
    // The map is emptied after each segment: the same list again gives the same values.
    PYR_FUZZ_CHECK(exporter.SegmentCounterValues(reinterpret_cast<const ObsrvCounterList*>(list.data())) == values);
    return 0;
}
