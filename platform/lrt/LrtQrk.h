#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// The distributed router module's library. Results are 0, or non-zero with errno set. Records are packed byte
// layouts; integers in the host's order unless marked.
extern "C" {

// {i32 count at 0, address of the first record at 8}, records back to back.
struct LrtRecordList {
    int32_t count;
    uint8_t* records;
};
static_assert(offsetof(LrtRecordList, records) == 8, "the records' address sits at offset 8");

// Router instance record: 0 id text (LRTQRK_ID_SIZE wide), 393 u16 LIFs, 395 u16 routes, 397 u16 IPv6 routes,
// 399 u32 held packets, 412 u16 next hops, 563 u32 ARP entries.
constexpr size_t LRTQRK_INSTANCE_SIZE = 577;
// LIF record: 0 id text.
constexpr size_t LRTQRK_LIF_SIZE = 961;
constexpr size_t LRTQRK_ID_SIZE = 64;

// IPv4 route: 0 u32 destination, 4 u32 netmask (both network order), 8 u32 flags, 17 u8 next-hop count, from
// 32 the next hops of 80 bytes: 0 u32 gateway (network order), 4 router-port id text to the hop's end.
constexpr size_t LRTQRK_ROUTE_SIZE = 668;
constexpr size_t LRTQRK_ROUTE_HOPS_OFFSET = 32;
constexpr size_t LRTQRK_ROUTE_HOP_SIZE = 80;
constexpr size_t LRTQRK_ROUTE_HOP_LRP_OFFSET = 4;
// IPv6 route: 0 16-byte destination, 16 u32 prefix length, 20 u32 flags, 29 u8 next-hop count, from 44 the next
// hops of 92 bytes: 0 16-byte gateway, 16 router-port id text to the hop's end.
constexpr size_t LRTQRK_ROUTE6_SIZE = 776;
constexpr size_t LRTQRK_ROUTE6_HOPS_OFFSET = 44;
constexpr size_t LRTQRK_ROUTE6_HOP_SIZE = 92;
constexpr size_t LRTQRK_ROUTE6_HOP_LRP_OFFSET = 16;
// The next hops either route record has room for.
constexpr size_t LRTQRK_MAX_NEXT_HOPS = 7;

// The neighbour text buffer that LRTQRK_GetArps and LRTQRK_GetArpsv6 fill, NUL-terminated within it.
constexpr size_t LRTQRK_ARP_BUFFER_SIZE = 7667712;
// LIF statistics record: 106 u64 counters at 4 + 8k.
constexpr size_t LRTQRK_LIF_STATS_SIZE = 852;
// Host-switch connection record: 112 u64 received errors, 120 u64 sent errors, 128 u64 dispatch-queue length,
// 136 u64 its most used length, 144 u64 its overflows.
constexpr size_t LRTQRK_CONNECTION_SIZE = 152;

// The routers, all of them when filter is null. Released with LRTQRK_ReleaseInstances(list, count).
int LRTQRK_GetInstances(const char* const* filter, int filterCount, LrtRecordList** list);
void LRTQRK_ReleaseInstances(LrtRecordList* list, int count);
int LRTQRK_GetLifs(const char* routerId, LrtRecordList** list);
void LRTQRK_ReleaseLifs(LrtRecordList* list, int count);
int LRTQRK_GetRoutes(const char* routerId, LrtRecordList** list);
void LRTQRK_ReleaseRoutes(LrtRecordList* list);
// *routes gets a malloc'd array of *count IPv6 route records (null for none); the caller frees it.
int LRTQRK_GetRoutesv6(const char* routerId, uint8_t** routes, int32_t* count);
// Write the port's neighbour lines into buffer (LRTQRK_ARP_BUFFER_SIZE bytes).
int LRTQRK_GetArps(const char* routerId, const char* lifId, char* buffer);
int LRTQRK_GetArpsv6(const char* routerId, const char* lifId, char* buffer);
// *record gets a statistics record, read through or from the module's cache; released with LRTQRK_ReleaseStats.
int LRTQRK_GetLifStats(const char* routerId, const char* lifId, void** record);
int LRTQRK_GetLifStatsCached(const char* routerId, const char* lifId, void** record);
void LRTQRK_ReleaseStats(void* record);
// Fills the caller's record of at least LRTQRK_CONNECTION_SIZE bytes.
int LRTQRK_GetConnection(const char* switchId, void* record);
// *record gets the router's instance record; released with LRTQRK_ReleaseInstance.
int LRTQRK_GetInstance(const char* routerId, void** record);
void LRTQRK_ReleaseInstance(void* record);
}

namespace pyr::sim {

// The newest LIF statistics reads since the last clear, at most kLrtLifReadsKept: (LIF id, read from the
// cache), in call order.
constexpr size_t kLrtLifReadsKept = 4096;
std::vector<std::pair<std::string, bool>> LrtLifReads();
void ClearLrtLifReads();

}  // namespace pyr::sim
