/*
 * Plays the load balancer's side of command 44 against the simulated host's state.
 * LoadBalancerIoctl checks the request header, the buffer header and the payload size, takes a
 * snapshot of the state and hands the payload to Status or Stats. Both read their request out of
 * the payload, record it, apply a matching fault and otherwise build the reply over the same
 * bytes. Their fixed offsets rely on the size checks made before the call. The recorded requests
 * are shared by the whole process and can be read and cleared through the last two functions.
 */
#include "platform/tarnfw/TarnLoadBalancer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/base/RecordBytes.h"
#include "platform/sim/BoundedRecord.h"
#include "platform/sim/SimHost.h"
#include "platform/tarnfw/LoadBalancerLayout.h"
#include "platform/tarnfw/TarnUuidText.h"

namespace pyr::tarnfw {
namespace {

using pyr::LoadField;
using pyr::ReadFixedText;
using pyr::StoreField;
using pyr::WriteFixedText;
using sim::LbFault;
using sim::LoadBalancerState;

using namespace lb;

// Bytes of a reply that the reader is not meant to look at.
constexpr uint8_t kUnread = 0xa5;

int Fail(int error) {
    errno = error;
    return -1;
}

sim::BoundedRecord<LbRequest>& Requests() {
    // Never destroyed: a thread may still call the module while the process exits.
    static auto* requests = new sim::BoundedRecord<LbRequest>(kLbRequestsKept);
    return *requests;
}

void Record(LbRequest request) { Requests().Add(std::move(request)); }

// The module's form of a UUID: four words in host order, each the big-endian value of four of its bytes.
void StoreUuid(uint8_t* at, const std::string& text) {
    unsigned char bytes[16] = {};
    normalstr2uuid(text.c_str(), bytes);
    for (size_t w = 0; w < 4; ++w) {
        const unsigned char* b = bytes + 4 * w;
        // Bytes 12 34 56 78 become the value 0x12345678, which a little-endian host stores as 78
        // 56 34 12. The casts keep a high first byte from being shifted into the sign bit of an
        // int.
        StoreField<uint32_t>(at + 4 * w, static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 |
                                             static_cast<uint32_t>(b[2]) << 8 | b[3]);
    }
}

void StoreBlock(uint8_t* at, const sim::LbKernelCounters& counters) {
    for (size_t k = 0; k < counters.size(); ++k) {
        StoreField<uint64_t>(at + 8 * k, counters[k]);
    }
}

// Whether two texts name one UUID, in either case.
bool SameUuid(const std::string& a, const std::string& b) {
    unsigned char x[16];
    unsigned char y[16];
    // Both texts must parse, so a malformed text matches nothing, not even itself, and memcmp runs
    // only on arrays that were filled.
    return normalstr2uuid(a.c_str(), x) == 1 && normalstr2uuid(b.c_str(), y) == 1 && std::memcmp(x, y, 16) == 0;
}

// Writes the fault's bytes as the whole reply payload.
void ForcedReply(uint8_t* payload, size_t size, const std::string& reply) {
    std::memset(payload, 0, size);
    // A reply shorter than the payload is padded with zeros by the memset above, and a longer one
    // is cut.
    std::memcpy(payload, reply.data(), std::min(size, reply.size()));
}

int Status(const LoadBalancerState& state, uint8_t* payload) {
    bool detail = (payload[0] & kUuidGiven) != 0;
    // How many entries the caller already has; the reply continues from there. It has to be read,
    // like the UUID text, before the payload is cleared.
    uint32_t received = LoadField<uint32_t>(payload + 1);
    std::string uuid = detail ? ReadFixedText(payload + 5, 64) : std::string();
    // Recorded before the fault lookup, so that requests which are made to fail are kept too.
    Record({kStatusSubCommand, detail ? LbFault::kDetail : LbFault::kSummary, uuid, std::string(), received});
    const LbFault* fault = state.FindFault(kStatusSubCommand, detail ? LbFault::kDetail : LbFault::kSummary, uuid);
    if (fault != nullptr && fault->error != 0) {
        return Fail(fault->error);
    }
    if (fault != nullptr && fault->reply) {
        ForcedReply(payload, kStatusPayload, *fault->reply);
        return 0;
    }
    // The reply overlays the request.
    std::memset(payload, 0, kStatusPayload);
    uint8_t flags = 0;
    uint32_t count = 0;
    if (!detail) {
        size_t total = state.services.size();
        // Clamping keeps total - from from wrapping: a caller claiming more than exist gets no
        // entries and kNoMore. With 450 services and 400 received, 50 entries follow and kNoMore
        // is set; with 200 received, a full 200 follow and the flags stay 0.
        size_t from = std::min<size_t>(received, total);
        count = static_cast<uint32_t>(std::min<size_t>(kMaxServiceEntries, total - from));
        for (uint32_t i = 0; i < count; ++i) {
            // The 200 entries of 128 bytes after the first 5 bytes end at 25605, exactly the
            // payload's size.
            uint8_t* entry = payload + kServiceEntries + kServiceEntry * i;
            StoreUuid(entry, state.services[from + i].id);
            // Filling the rest of the entry with a non-zero pattern makes a reader that uses these
            // bytes show up.
            std::memset(entry + 16, kUnread, kServiceEntry - 16);
        }
        flags = from + count >= total ? kNoMore : 0;
    } else {
        unsigned char bytes[16];
        const sim::LbService* service = state.FindService(uuid);
        // Tested ahead of the lookup result, so malformed text is reported as kUuidError and
        // kNotFound is left for well-formed ids.
        if (normalstr2uuid(uuid.c_str(), bytes) != 1) {
            flags = kUuidError;
        } else if (service == nullptr) {
            flags = kNotFound;
        } else {
            size_t total = service->ports.size();
            size_t from = std::min<size_t>(received, total);
            count = static_cast<uint32_t>(std::min<size_t>(kMaxPortEntries, total - from));
            // Byte 69 is where the request's UUID text ends (1 + 4 + 64), and the port entries
            // begin at 217. Bytes 5 to 68 stay zero.
            std::memset(payload + 69, kUnread, kPortEntries - 69);
            for (uint32_t i = 0; i < count; ++i) {
                uint8_t* entry = payload + kPortEntries + kPortEntry * i;
                entry[0] = service->ports[from + i].state;
                WriteFixedText(entry + 1, kPortEntry - 1, service->ports[from + i].id);
            }
            flags = from + count >= total ? kNoMore : 0;
        }
    }
    // Applied after the entries are written, so only the count in the reply is changed, not the
    // entries behind it.
    if (fault != nullptr && fault->claimedEntries) {
        count = *fault->claimedEntries;
    }
    payload[0] = flags;
    StoreField<uint32_t>(payload + 1, count);
    return 0;
}

// Writes what fits of the records into the variable part; the counts say what was written.
void WriteRecords(uint8_t* variable, size_t room, const std::vector<const sim::LbVirtualServer*>& servers,
                  const std::vector<const sim::LbPool*>& pools, uint32_t counts[3]) {
    size_t at = 0;
    for (const sim::LbVirtualServer* server : servers) {
        // The first server that does not fit ends the whole reply, pools included, so the records
        // written are an unbroken run from the start of the selection.
        if (at + kVirtualServerRecord > room) {
            return;
        }
        uint8_t* record = variable + at;
        StoreUuid(record, server->id);
        WriteFixedText(record + 16, 50, server->shortText);
        WriteFixedText(record + 66, 100, server->longText);
        record[166] = server->protocol;
        StoreBlock(record + 167, server->counters);
        std::memset(record + 279, kUnread, kVirtualServerRecord - 279);
        at += kVirtualServerRecord;
        ++counts[0];
    }
    for (const sim::LbPool* pool : pools) {
        // A pool goes in with all its members or not at all: one with two members needs 225 + 2 *
        // 359 = 943 bytes.
        if (at + kPoolRecord + kMemberRecord * pool->members.size() > room) {
            return;
        }
        uint8_t* record = variable + at;
        StoreUuid(record, pool->id);
        StoreBlock(record + 16, pool->counters);
        std::memset(record + 128, kUnread, kPoolRecord - 128);
        at += kPoolRecord;
        ++counts[1];
        for (size_t m = 0; m < pool->members.size(); ++m) {
            uint8_t* member = variable + at;
            WriteFixedText(member, 50, pool->members[m].shortText);
            WriteFixedText(member + 50, 100, pool->members[m].longText);
            StoreBlock(member + 150, pool->members[m].counters);
            std::memset(member + 262, kUnread, 358 - 262);
            // Marks where the pool's member list ends. A pool without members has no such record,
            // and the next pool follows it directly.
            member[358] = m + 1 == pool->members.size() ? kLastMember : 0;
            at += kMemberRecord;
            ++counts[2];
        }
    }
}

int Stats(const LoadBalancerState& state, uint32_t subCommand, uint8_t* payload, size_t size) {
    uint8_t flags = payload[kStatsFlags];
    std::string serviceText = (flags & kServiceValid) ? ReadFixedText(payload + kServiceText, 64) : std::string();
    std::string objectText = (flags & kObjectValid) ? ReadFixedText(payload + kObjectText, 64) : std::string();
    // The virtual server bit wins when both query bits are set; with neither, the request is for
    // the service's own counters.
    int query = (flags & kVirtualServerQuery) ? LbFault::kVirtualServers
                : (flags & kPoolQuery)        ? LbFault::kPools
                                              : LbFault::kService;
    Record({subCommand, query, serviceText, objectText, 0});
    const LbFault* fault = state.FindFault(subCommand, query, serviceText);
    if (fault != nullptr && fault->error != 0) {
        return Fail(fault->error);
    }
    if (fault != nullptr && fault->reply) {
        ForcedReply(payload, size, *fault->reply);
        return 0;
    }
    // A clear kServiceValid bit leaves the text empty, which is refused below in the same way as
    // an unknown service.
    const sim::LbService* service = serviceText.empty() ? nullptr : state.FindService(serviceText);
    if (service == nullptr) {
        // The error bit is added to the request's flags in the caller's buffer, so the caller can
        // tell a bad service from a bad object although both fail with ENOENT.
        payload[kStatsFlags] = flags | kBadService;
        return Fail(ENOENT);
    }
    std::vector<const sim::LbVirtualServer*> servers;
    std::vector<const sim::LbPool*> pools;
    if (query == LbFault::kVirtualServers) {
        for (const sim::LbVirtualServer& server : service->virtualServers) {
            // Without an object id the query selects all of the service's virtual servers; the
            // pools below follow the same rule.
            if (objectText.empty() || SameUuid(server.id, objectText)) {
                servers.push_back(&server);
            }
        }
    } else if (query == LbFault::kPools) {
        for (const sim::LbPool& pool : service->pools) {
            if (objectText.empty() || SameUuid(pool.id, objectText)) {
                pools.push_back(&pool);
            }
        }
    }
    // An empty selection is an error only when an object was named; a service that simply has no
    // servers or pools gets a reply with zero counts.
    if (!objectText.empty() && servers.empty() && pools.empty() && query != LbFault::kService) {
        payload[kStatsFlags] = flags | kBadObject;
        return Fail(ENOENT);
    }
    for (size_t c = 0; c < service->counters.size(); ++c) {
        StoreField<uint64_t>(payload + kServiceCounters + 8 * c, service->counters[c]);
    }
    uint32_t counts[3] = {0, 0, 0};
    // The counts let a caller size its sub-command 7 buffer. Two servers and one pool with three
    // members take 2 * 488 + 225 + 3 * 359 = 2278 bytes, so the payload is 30141 + 2278 = 32419
    // bytes and the buffer 8 more.
    if (subCommand == kStatsSizeSubCommand) {
        counts[0] = static_cast<uint32_t>(servers.size());
        counts[1] = static_cast<uint32_t>(pools.size());
        for (const sim::LbPool* pool : pools) {
            counts[2] += static_cast<uint32_t>(pool->members.size());
        }
    } else {
        // The caller has checked that size is at least kStatsFixed, so the room cannot wrap.
        // Records that do not fit are left out without an error, and the counts show it.
        WriteRecords(payload + kStatsFixed, size - kStatsFixed, servers, pools, counts);
    }
    if (fault != nullptr && fault->claimedRecords) {
        // Replaces the true counts after the records are in place, so the reply can claim records
        // that it does not hold.
        std::copy(fault->claimedRecords->begin(), fault->claimedRecords->end(), counts);
    }
    for (size_t c = 0; c < 3; ++c) {
        StoreField<uint32_t>(payload + kVirtualServerCount + 4 * c, counts[c]);
    }
    return 0;
}

}  // namespace

int LoadBalancerIoctl(void* headerArg) {
    auto* header = static_cast<uint8_t*>(headerArg);
    if (header == nullptr) {
        return Fail(EFAULT);
    }
    uint32_t length = LoadField<uint32_t>(header + 8);
    // The address sits at offset 12, which is not a multiple of 8, hence the field load instead of
    // a direct pointer read.
    auto* buffer = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(LoadField<uint64_t>(header + 12)));
    if (LoadField<uint32_t>(header) != kLoadBalancerCommand) {
        return Fail(EINVAL);
    }
    if (buffer == nullptr) {
        return Fail(EFAULT);
    }
    // The length is given in both headers, must agree, and includes the 8-byte buffer header. The
    // minimum is tested first, so the second header field is read only when the buffer claims to
    // hold it and the subtraction below cannot wrap.
    if (length < kBufferHeader || LoadField<uint32_t>(buffer + 4) != length) {
        return Fail(EINVAL);
    }
    uint8_t* payload = buffer + kBufferHeader;
    size_t size = length - kBufferHeader;
    // Held until the reply is complete, because Status and Stats keep pointers into this snapshot.
    std::shared_ptr<const LoadBalancerState> state = sim::SimHost::Instance().LoadBalancer();
    switch (LoadField<uint32_t>(buffer)) {
        case kStatusSubCommand:
            return size == kStatusPayload ? Status(*state, payload) : Fail(EINVAL);
        case kStatsSizeSubCommand:
            return size == kStatsFixed ? Stats(*state, kStatsSizeSubCommand, payload, size) : Fail(EINVAL);
        case kStatsSubCommand:
            // The payload's first field must repeat the payload size, without the buffer header.
            // The size test comes first so that the field is there to read.
            return size >= kStatsFixed && LoadField<uint32_t>(payload) == size
                       ? Stats(*state, kStatsSubCommand, payload, size)
                       : Fail(EINVAL);
        default:
            return Fail(EINVAL);
    }
}

// Holds what reached Status or Stats, failed requests among them; those refused by the checks in
// LoadBalancerIoctl are not recorded.
std::vector<LbRequest> LbRequests() { return Requests().Entries(); }

void ClearLbRequests() { Requests().Clear(); }

}  // namespace pyr::tarnfw
