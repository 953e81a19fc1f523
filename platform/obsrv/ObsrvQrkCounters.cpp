/*
 * Builds a segment's counters as one block, a module count followed by module records, each
 * pointing to its own separately allocated counter array. Freeing walks the same layout, so the
 * stored count must match the arrays that exist.
 */
#include "platform/obsrv/ObsrvQrkCounters.h"

#include <cerrno>
#include <cstdlib>

#include "platform/base/RecordBytes.h"
#include "platform/sim/SimHost.h"

namespace {

// The block's module count, which FreeMonitorCountersList needs to find the counter arrays.
uint32_t ModuleCount(const uint8_t* block) { return pyr::LoadField<uint32_t>(block); }

// The array's address is stored in the record as a 64-bit integer at offset 72.
uint8_t* CounterArray(uint8_t* module) {
    return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(pyr::LoadField<uint64_t>(module + 72)));
}

// The arrays go before the block, since their addresses are read from it. Null is accepted.
void Free(uint8_t* block) {
    if (block == nullptr) {
        return;
    }
    uint32_t modules = ModuleCount(block);
    for (uint32_t m = 0; m < modules; ++m) {
        std::free(CounterArray(block + 4 + m * OBSRVQRK_MODULE_SIZE));
    }
    std::free(block);
}

}  // namespace

extern "C" {

// Failures return the errno value itself, except an injected fault, which returns its own code
// with errno EIO. The list pointer is written only on success.
int OBSRVQRK_MonitorGetAllCounters(uint32_t vni, ObsrvCounterList** list) {
    if (list == nullptr) {
        errno = EINVAL;
        return EINVAL;
    }
    std::shared_ptr<const pyr::sim::LogicalSwitchingState> state = pyr::sim::SimHost::Instance().LogicalSwitching();
    if (int fault = state->LibraryFault("OBSRVQRK_MonitorGetAllCounters")) {
        errno = EIO;
        return fault;
    }
    const pyr::sim::Segment* segment = state->FindSegment(vni);
    if (segment == nullptr) {
        errno = ENOENT;
        return ENOENT;
    }
    const size_t modules = segment->counters.size();
    auto* block = static_cast<uint8_t*>(std::calloc(1, 4 + modules * OBSRVQRK_MODULE_SIZE));
    if (block == nullptr) {
        errno = ENOMEM;
        return ENOMEM;
    }
    for (size_t m = 0; m < modules; ++m) {
        const pyr::sim::CounterModule& source = segment->counters[m];
        uint8_t* module = block + 4 + m * OBSRVQRK_MODULE_SIZE;
        auto* counters = static_cast<uint8_t*>(
            std::calloc(source.counters.empty() ? 1 : source.counters.size(), OBSRVQRK_COUNTER_SIZE));
        if (counters == nullptr) {
            // Only the m earlier modules have arrays: if the third allocation fails, the count is
            // 2 and Free visits modules 0 and 1.
            pyr::StoreField<uint32_t>(block, static_cast<uint32_t>(m));
            Free(block);
            errno = ENOMEM;
            return ENOMEM;
        }
        pyr::WriteFixedText(module, OBSRVQRK_NAME_SIZE, source.name);
        pyr::StoreField<uint32_t>(module + 64, static_cast<uint32_t>(source.counters.size()));
        pyr::StoreField<uint64_t>(module + 72, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(counters)));
        for (size_t c = 0; c < source.counters.size(); ++c) {
            uint8_t* counter = counters + c * OBSRVQRK_COUNTER_SIZE;
            pyr::WriteFixedText(counter, OBSRVQRK_NAME_SIZE, source.counters[c].first);
            pyr::StoreField<uint64_t>(counter + 64, source.counters[c].second);
        }
        // Counted as it is built, so that a failure part-way frees what was made.
        pyr::StoreField<uint32_t>(block, static_cast<uint32_t>(m + 1));
    }
    *list = reinterpret_cast<ObsrvCounterList*>(block);
    return 0;
}

void OBSRVQRK_FreeMonitorCountersList(ObsrvCounterList* list) { Free(reinterpret_cast<uint8_t*>(list)); }
}
