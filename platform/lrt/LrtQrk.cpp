/*
 * Answers the distributed router library's C calls from the simulated host's routing state,
 * writing the results as packed byte records. A call takes one shared pointer to the constant
 * state and holds it until it returns, so the router and LIF pointers it looks up stay valid while
 * it copies. Checks run in order: fault hook, arguments, lookup, then allocation where the call
 * returns memory. The caller owns such memory and gives it back through the matching release call,
 * or frees the IPv6 route array itself. LIF statistics reads are also logged in a process-wide
 * record.
 */
#include "platform/lrt/LrtQrk.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/base/RecordBytes.h"
#include "platform/sim/BoundedRecord.h"
#include "platform/sim/SimHost.h"

namespace {

using pyr::StoreField;
using pyr::WriteFixedText;
using pyr::sim::RoutingState;

std::shared_ptr<const RoutingState> Routing() { return pyr::sim::SimHost::Instance().Routing(); }

// Lets a failing call set errno and return in one statement. An injected fault keeps its own
// result code and gets EIO, while the other failures here return -1 with a specific errno.
int Fail(int result, int error) {
    errno = error;
    return result;
}

// The first call builds the record and later calls share it; the language runs a local static's
// initialisation once even when threads race to it.
pyr::sim::BoundedRecord<std::pair<std::string, bool>>& LifReads() {
    // Never destroyed: a thread may still read a LIF while the process exits.
    static auto* reads = new pyr::sim::BoundedRecord<std::pair<std::string, bool>>(pyr::sim::kLrtLifReadsKept);
    return *reads;
}

// A list of count zeroed records of size bytes each, or null when out of memory.
LrtRecordList* NewList(size_t count, size_t size) {
    // The list header and its records are two separate allocations, so FreeList has to free both.
    auto* list = static_cast<LrtRecordList*>(std::calloc(1, sizeof(LrtRecordList)));
    // calloc may return null for a zero size, which would look like running out of memory. An
    // empty list therefore still gets room for one record, while its count stays 0.
    auto* records = static_cast<uint8_t*>(std::calloc(count == 0 ? 1 : count, size));
    // Either allocation may have failed alone. free ignores null, so both can be passed without
    // finding out which one it was.
    if (list == nullptr || records == nullptr) {
        std::free(list);
        std::free(records);
        return nullptr;
    }
    list->count = static_cast<int32_t>(count);
    list->records = records;
    return list;
}

// The records go first, because their address is read from the header. A null list is accepted and
// does nothing.
void FreeList(LrtRecordList* list) {
    if (list != nullptr) {
        std::free(list->records);
        std::free(list);
    }
}

// A non-zero claimed count wins over the hops really listed, so the count byte and the filled hop
// slots can differ: claimed 9 with 2 listed gives 9, though two slots are written. With claimed 0,
// 3 listed hops give 3 and 10 give 7, the room in the record.
size_t HopCount(uint8_t claimed, size_t listed) {
    size_t held = listed < LRTQRK_MAX_NEXT_HOPS ? listed : LRTQRK_MAX_NEXT_HOPS;
    return claimed != 0 ? claimed : held;
}

// The router a call names, after the call's fault hook and argument check; null with *status set (and errno)
// when the call fails there.
const pyr::sim::Router* CalledRouter(const RoutingState& state, const char* function, const char* routerId,
                                     bool argumentsGiven, int* status) {
    // The hook comes before the argument check, so an injected fault is reported even for a call
    // with null arguments.
    if (int result = state.LibraryFault(function)) {
        *status = Fail(result, EIO);
        return nullptr;
    }
    if (routerId == nullptr || !argumentsGiven) {
        *status = Fail(-1, EINVAL);
        return nullptr;
    }
    // The result points into state, so the caller must keep its shared pointer for as long as it
    // uses the router. That is why the state is passed in and not fetched here.
    const pyr::sim::Router* router = state.FindRouter(routerId);
    if (router == nullptr) {
        *status = Fail(-1, ENOENT);
    }
    return router;
}

// Shared by the IPv4 and IPv6 calls, which differ in the text they pick and the function name the
// fault hook sees. The buffer is written only after the LIF is found, so a failed call leaves it
// as it was.
int WriteArps(const char* function, const char* routerId, const char* lifId, char* buffer, bool v6) {
    std::shared_ptr<const RoutingState> state = Routing();
    if (int result = state->LibraryFault(function)) {
        return Fail(result, EIO);
    }
    if (routerId == nullptr || lifId == nullptr || buffer == nullptr) {
        return Fail(-1, EINVAL);
    }
    const pyr::sim::RouterLif* lif = state->FindLif(routerId, lifId);
    if (lif == nullptr) {
        return Fail(-1, ENOENT);
    }
    const std::string& text = v6 ? lif->arpsV6 : lif->arps;
    // One byte is kept for the terminator: a text of 7667712 bytes or more is cut to 7667711, and
    // the NUL lands on the buffer's last byte. A shorter text leaves the bytes after its NUL
    // untouched.
    size_t length = text.size() < LRTQRK_ARP_BUFFER_SIZE ? text.size() : LRTQRK_ARP_BUFFER_SIZE - 1;
    std::memcpy(buffer, text.data(), length);
    buffer[length] = 0;
    return 0;
}

int ReadLifStats(const char* function, const char* routerId, const char* lifId, void** record, bool cached) {
    std::shared_ptr<const RoutingState> state = Routing();
    // Logged before the fault hook and the lookup, so failed reads are listed too. A null id is
    // left out because a std::string cannot be built from a null pointer.
    if (lifId != nullptr) {
        LifReads().Add({lifId, cached});
    }
    if (int result = state->LibraryFault(function)) {
        return Fail(result, EIO);
    }
    if (routerId == nullptr || lifId == nullptr || record == nullptr) {
        return Fail(-1, EINVAL);
    }
    const pyr::sim::RouterLif* lif = state->FindLif(routerId, lifId);
    if (lif == nullptr) {
        return Fail(-1, ENOENT);
    }
    auto* bytes = static_cast<uint8_t*>(std::calloc(1, LRTQRK_LIF_STATS_SIZE));
    if (bytes == nullptr) {
        return Fail(-1, ENOMEM);
    }
    // Counter k sits at 4 + 8k: k = 0 goes to offset 4, and k = 105 goes to 844 and ends at 852,
    // the record's size. The state must therefore hold no more than 106 counters.
    for (size_t k = 0; k < lif->counters.size(); ++k) {
        StoreField<uint64_t>(bytes + 4 + 8 * k, lif->counters[k]);
    }
    *record = bytes;
    return 0;
}

}  // namespace

extern "C" {

int LRTQRK_GetInstances(const char* const* filter, int filterCount, LrtRecordList** list) {
    std::shared_ptr<const RoutingState> state = Routing();
    if (int result = state->LibraryFault("LRTQRK_GetInstances")) {
        return Fail(result, EIO);
    }
    // A null filter means all routers, but only together with a count of 0. A non-null filter with
    // a count of 0 is valid and selects none.
    if (list == nullptr || (filter == nullptr && filterCount != 0)) {
        return Fail(-1, EINVAL);
    }
    std::vector<const pyr::sim::Router*> chosen;
    for (const pyr::sim::Router& router : state->routers) {
        // With a null filter this starts out true and the loop below never reads filter.
        bool wanted = filter == nullptr;
        // The routers drive the outer loop, so the result follows the state's order and an id
        // repeated in the filter yields its router once. Null entries are skipped.
        for (int i = 0; i < filterCount && !wanted; ++i) {
            wanted = filter[i] != nullptr && router.id == filter[i];
        }
        if (wanted) {
            chosen.push_back(&router);
        }
    }
    LrtRecordList* result = NewList(chosen.size(), LRTQRK_INSTANCE_SIZE);
    if (result == nullptr) {
        return Fail(-1, ENOMEM);
    }
    // Only the id is filled in; the rest of the record stays zero from calloc. LRTQRK_GetInstance
    // is the call that also writes the counts.
    for (size_t i = 0; i < chosen.size(); ++i) {
        WriteFixedText(result->records + i * LRTQRK_INSTANCE_SIZE, LRTQRK_ID_SIZE, chosen[i]->id);
    }
    *list = result;
    return 0;
}

// The count is part of the library's signature and is not needed, since freeing does not go
// through the records one by one.
void LRTQRK_ReleaseInstances(LrtRecordList* list, int) { FreeList(list); }

int LRTQRK_GetLifs(const char* routerId, LrtRecordList** list) {
    std::shared_ptr<const RoutingState> state = Routing();
    int status = 0;
    const pyr::sim::Router* router = CalledRouter(*state, "LRTQRK_GetLifs", routerId, list != nullptr, &status);
    if (router == nullptr) {
        return status;
    }
    LrtRecordList* result = NewList(router->lifs.size(), LRTQRK_LIF_SIZE);
    if (result == nullptr) {
        return Fail(-1, ENOMEM);
    }
    for (size_t i = 0; i < router->lifs.size(); ++i) {
        WriteFixedText(result->records + i * LRTQRK_LIF_SIZE, LRTQRK_ID_SIZE, router->lifs[i].id);
    }
    *list = result;
    return 0;
}

void LRTQRK_ReleaseLifs(LrtRecordList* list, int) { FreeList(list); }

int LRTQRK_GetRoutes(const char* routerId, LrtRecordList** list) {
    std::shared_ptr<const RoutingState> state = Routing();
    int status = 0;
    const pyr::sim::Router* router = CalledRouter(*state, "LRTQRK_GetRoutes", routerId, list != nullptr, &status);
    if (router == nullptr) {
        return status;
    }
    LrtRecordList* result = NewList(router->routes.size(), LRTQRK_ROUTE_SIZE);
    if (result == nullptr) {
        return Fail(-1, ENOMEM);
    }
    for (size_t i = 0; i < router->routes.size(); ++i) {
        const pyr::sim::RouteV4& route = router->routes[i];
        uint8_t* record = result->records + i * LRTQRK_ROUTE_SIZE;
        StoreField<uint32_t>(record + 0, route.destination);
        StoreField<uint32_t>(record + 4, route.netmask);
        StoreField<uint32_t>(record + 8, route.flags);
        // The count byte may exceed the slots filled below, so a reader has to bound its own walk
        // by LRTQRK_MAX_NEXT_HOPS.
        record[17] = static_cast<uint8_t>(HopCount(route.claimedNextHops, route.nextHops.size()));
        // Hops past the seventh are dropped. Slot 6 starts at 32 + 6 * 80 = 512 and ends at 592,
        // inside the 668-byte record; an eighth would end at 672, past it.
        for (size_t h = 0; h < route.nextHops.size() && h < LRTQRK_MAX_NEXT_HOPS; ++h) {
            uint8_t* hop = record + LRTQRK_ROUTE_HOPS_OFFSET + h * LRTQRK_ROUTE_HOP_SIZE;
            StoreField<uint32_t>(hop, route.nextHops[h].gateway);
            // The router-port id has the rest of the hop slot, 80 - 4 = 76 bytes.
            WriteFixedText(hop + LRTQRK_ROUTE_HOP_LRP_OFFSET, LRTQRK_ROUTE_HOP_SIZE - LRTQRK_ROUTE_HOP_LRP_OFFSET,
                           route.nextHops[h].lrp);
        }
    }
    *list = result;
    return 0;
}

void LRTQRK_ReleaseRoutes(LrtRecordList* list) { FreeList(list); }

int LRTQRK_GetRoutesv6(const char* routerId, uint8_t** routes, int32_t* count) {
    std::shared_ptr<const RoutingState> state = Routing();
    int status = 0;
    const pyr::sim::Router* router =
        CalledRouter(*state, "LRTQRK_GetRoutesv6", routerId, routes != nullptr && count != nullptr, &status);
    if (router == nullptr) {
        return status;
    }
    *routes = nullptr;
    *count = 0;
    // No routes is a success with a null array and a count of 0, both set just above. A failure
    // before that point leaves the caller's outputs unchanged.
    if (router->routesV6.empty()) {
        return 0;
    }
    auto* records = static_cast<uint8_t*>(std::calloc(router->routesV6.size(), LRTQRK_ROUTE6_SIZE));
    if (records == nullptr) {
        return Fail(-1, ENOMEM);
    }
    for (size_t i = 0; i < router->routesV6.size(); ++i) {
        const pyr::sim::RouteV6& route = router->routesV6[i];
        uint8_t* record = records + i * LRTQRK_ROUTE6_SIZE;
        std::memcpy(record, route.destination.data(), 16);
        StoreField<uint32_t>(record + 16, route.prefixLength);
        StoreField<uint32_t>(record + 20, route.flags);
        record[29] = static_cast<uint8_t>(HopCount(route.claimedNextHops, route.nextHops.size()));
        // The same limit as for IPv4: slot 6 starts at 44 + 6 * 92 = 596 and ends at 688, inside
        // the 776-byte record.
        for (size_t h = 0; h < route.nextHops.size() && h < LRTQRK_MAX_NEXT_HOPS; ++h) {
            uint8_t* hop = record + LRTQRK_ROUTE6_HOPS_OFFSET + h * LRTQRK_ROUTE6_HOP_SIZE;
            std::memcpy(hop, route.nextHops[h].gateway.data(), 16);
            WriteFixedText(hop + LRTQRK_ROUTE6_HOP_LRP_OFFSET, LRTQRK_ROUTE6_HOP_SIZE - LRTQRK_ROUTE6_HOP_LRP_OFFSET,
                           route.nextHops[h].lrp);
        }
    }
    *routes = records;
    *count = static_cast<int32_t>(router->routesV6.size());
    return 0;
}

int LRTQRK_GetArps(const char* routerId, const char* lifId, char* buffer) {
    return WriteArps("LRTQRK_GetArps", routerId, lifId, buffer, false);
}

int LRTQRK_GetArpsv6(const char* routerId, const char* lifId, char* buffer) {
    return WriteArps("LRTQRK_GetArpsv6", routerId, lifId, buffer, true);
}

int LRTQRK_GetLifStats(const char* routerId, const char* lifId, void** record) {
    return ReadLifStats("LRTQRK_GetLifStats", routerId, lifId, record, false);
}

// Returns the same counters as LRTQRK_GetLifStats; the two differ in the name given to the fault
// hook and the flag logged with the read.
int LRTQRK_GetLifStatsCached(const char* routerId, const char* lifId, void** record) {
    return ReadLifStats("LRTQRK_GetLifStatsCached", routerId, lifId, record, true);
}

void LRTQRK_ReleaseStats(void* record) { std::free(record); }

int LRTQRK_GetConnection(const char* switchId, void* record) {
    std::shared_ptr<const RoutingState> state = Routing();
    if (int result = state->LibraryFault("LRTQRK_GetConnection")) {
        return Fail(result, EIO);
    }
    if (switchId == nullptr || record == nullptr) {
        return Fail(-1, EINVAL);
    }
    const pyr::sim::HostSwitchConnection* connection = state->FindConnection(switchId);
    if (connection == nullptr) {
        return Fail(-1, ENOENT);
    }
    auto* bytes = static_cast<uint8_t*>(record);
    // Clears the bytes before offset 112, which no field below writes. It runs after the lookup,
    // so a failed call leaves the caller's record alone.
    std::memset(bytes, 0, LRTQRK_CONNECTION_SIZE);
    StoreField<uint64_t>(bytes + 112, connection->rxErrors);
    StoreField<uint64_t>(bytes + 120, connection->txErrors);
    StoreField<uint64_t>(bytes + 128, connection->dispatchQueueLen);
    StoreField<uint64_t>(bytes + 136, connection->dispatchQueueMaxUsedLen);
    StoreField<uint64_t>(bytes + 144, connection->dispatchQueueOverflows);
    return 0;
}

int LRTQRK_GetInstance(const char* routerId, void** record) {
    std::shared_ptr<const RoutingState> state = Routing();
    int status = 0;
    const pyr::sim::Router* router = CalledRouter(*state, "LRTQRK_GetInstance", routerId, record != nullptr, &status);
    if (router == nullptr) {
        return status;
    }
    auto* bytes = static_cast<uint8_t*>(std::calloc(1, LRTQRK_INSTANCE_SIZE));
    if (bytes == nullptr) {
        return Fail(-1, ENOMEM);
    }
    WriteFixedText(bytes, LRTQRK_ID_SIZE, router->id);
    // The counts are the router's own fields, not the sizes of the lists that the other calls
    // return, so the two can disagree.
    StoreField<uint16_t>(bytes + 393, router->lifCount);
    StoreField<uint16_t>(bytes + 395, router->routeCount);
    StoreField<uint16_t>(bytes + 397, router->routeV6Count);
    StoreField<uint32_t>(bytes + 399, router->holdPackets);
    StoreField<uint16_t>(bytes + 412, router->nextHopCount);
    StoreField<uint32_t>(bytes + 563, router->arpEntries);
    *record = bytes;
    return 0;
}

void LRTQRK_ReleaseInstance(void* record) { std::free(record); }
}

namespace pyr::sim {

std::vector<std::pair<std::string, bool>> LrtLifReads() { return LifReads().Entries(); }

void ClearLrtLifReads() { LifReads().Clear(); }

}  // namespace pyr::sim
