/*
 * Reads load-balancer status and statistics from the firewall module by ioctl and turns the packed
 * replies into the DlbAgentIf types. A status read runs in passes, each telling the module how
 * many entries have arrived so far; without a service id it lists the services and calls itself
 * for each one to count its ports. A statistics read takes two calls, the first for the record
 * counts and the second for the records, in a buffer sized from those counts. The public
 * statistics methods build on GetDLBStats and return a result only when its calls succeed. Buffers
 * belong to one call, and the only member used is the demultiplexer, which helps decide whether
 * this node serves a port.
 */
#include "verticals/logical/DlbIoCtlAgent.h"

#include <boost/make_shared.hpp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "aggsvc/AggSvcLog.h"
#include "platform/base/RecordBytes.h"
#include "platform/host/SNDemuxUtil.h"
#include "platform/host/SNUtil.h"
#include "platform/tarnfw/LoadBalancerLayout.h"
#include "platform/tarnfw/TarnFW.h"
#include "platform/tarnfw/TarnUuidText.h"

using namespace aggsvc_log;
using pyr::LoadField;
using pyr::ReadFixedText;
using pyr::StoreField;
using pyr::WriteFixedText;

namespace {

using namespace pyr::tarnfw::lb;

// Buffer sizes passed to the module include the buffer header; the offsets used on replies count
// from the payload behind it.
constexpr size_t kStatusBuffer = kStatusPayload + kBufferHeader;
// Ends the status loop even if the module never marks a reply as the last one.
constexpr int kMaxStatusPasses = 5;
constexpr size_t kStatsBuffer = kStatsFixed + kBufferHeader;

// Where c0-c11 of a record come from in the module's statistics block (k8 and k9 are not used).
constexpr size_t kCounterSource[12] = {10, 12, 11, 5, 4, 1, 0, 13, 7, 6, 3, 2};
// The service counters 0-3, by reply offset.
constexpr size_t kServiceCounterAt[4] = {kServiceCounters, kServiceCounters + 16, kServiceCounters + 8,
                                         kServiceCounters + 24};

// The 20-byte request header of command 44 for a buffer of `length` bytes.
void WriteRequestHeader(uint8_t* header, uint8_t* buffer, uint32_t length) {
    // The buffer address starts at offset 12, where a plain struct would normally pad to 16, so
    // the fields are stored one by one. The header holds only the address: the buffer must stay
    // alive and in place until FW_Ioctl returns.
    StoreField<uint32_t>(header, kCommand);
    StoreField<uint32_t>(header + 4, 0);
    StoreField<uint32_t>(header + 8, length);
    StoreField<uint64_t>(header + 12, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(buffer)));
}

// A zeroed buffer, or null when it cannot be had.
std::unique_ptr<uint8_t[]> ZeroedBuffer(size_t size) {
    // The trailing parentheses zero the array, and nothrow turns a failed allocation into null.
    // The size can depend on counts from the kernel, so callers answer a failure with a warning
    // and not an exception.
    return std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[size]());
}

// The text of a kernel UUID: four host-order words.
std::string KernelUuidText(const uint8_t* at) {
    uint32_t w0 = LoadField<uint32_t>(at);
    uint32_t w1 = LoadField<uint32_t>(at + 4);
    uint32_t w2 = LoadField<uint32_t>(at + 8);
    uint32_t w3 = LoadField<uint32_t>(at + 12);
    char text[40];
    // The two middle words are split in halves: w1 = 0x12345678 and w2 = 0x9abcdef0 give
    // "1234-5678-9abc-def0", followed directly by w3. The text is 36 characters long and fits the
    // array with its terminator.
    std::snprintf(text, sizeof text, "%08x-%04x-%04x-%04x-%04x%08x", w0, w1 >> 16, w1 & 0xffff, w2 >> 16, w2 & 0xffff,
                  w3);
    return text;
}

DlbCounters RecordCounters(const uint8_t* block) {
    DlbCounters counters{};
    for (size_t c = 0; c < 12; ++c) {
        // c0 comes from k10 at byte 80, c1 from k12 at byte 96, and so on. The highest source is
        // k13, so the caller must make sure that 112 bytes can be read from block.
        counters[c] = static_cast<int64_t>(LoadField<uint64_t>(block + 8 * kCounterSource[c]));
    }
    return counters;
}

const char* ProtocolName(uint8_t protocol) {
    switch (protocol) {
        case 6:
            return "TCP";
        case 17:
            return "UDP";
        default:
            return "unknown";
    }
}

// Which of the request's ids the kernel refused, after a failed step.
void LogRefusedIds(const uint8_t* payload) {
    uint8_t flags = payload[kStatsFlags];
    // The service bit is tested first, so when both ids are refused only the service is logged.
    // The ids are read back from the buffer that carried the request.
    if (flags & kBadService) {
        AGG_LOG(kWarning).put("[DLBExporter][%s] lbs %s is not valid\n", "GetDLBStats",
                              ReadFixedText(payload + kServiceText, 64).c_str());
    } else if (flags & kBadObject) {
        AGG_LOG(kWarning).put("[DLBExporter][%s] %s %s is not valid\n", "GetDLBStats",
                              (flags & kVirtualServerQuery) ? "virtual server" : "pool",
                              ReadFixedText(payload + kObjectText, 64).c_str());
    }
}

// The records of a step-2 reply of `size` payload bytes, read only as far as they lie within it.
void ParseStatsReply(const uint8_t* payload, size_t size, bool withService, DlbServiceStats& serviceStats,
                     std::vector<DlbVirtualServerStats>& virtualServers, std::vector<DlbPoolStats>& pools) {
    uint8_t flags = payload[kStatsFlags];
    // The service counters lie in the fixed part of the payload, which is present whatever the
    // record counts are, so they need no bounds check here.
    if (withService) {
        for (size_t c = 0; c < 4; ++c) {
            serviceStats.counters[c] = static_cast<int64_t>(LoadField<uint64_t>(payload + kServiceCounterAt[c]));
        }
    }
    if (flags & kVirtualServerQuery) {
        uint32_t count = LoadField<uint32_t>(payload + kVirtualServerCount);
        size_t at = kStatsFixed;
        // The count comes from the second reply while the buffer was sized by the first, so both
        // limits are needed: a count of 5 with room for 3 records gives 3 servers.
        for (uint32_t i = 0; i < count && at + kVirtualServerRecord <= size; ++i, at += kVirtualServerRecord) {
            const uint8_t* record = payload + at;
            DlbVirtualServerStats server;
            server.uuid = KernelUuidText(record);
            // The fields are packed without gaps: 16 bytes of UUID, 50 of short text from 16, 100
            // of long text from 66, the protocol byte at 166 and the counters from 167.
            server.shortText = ReadFixedText(record + 16, 50);
            server.longText = ReadFixedText(record + 66, 100);
            server.protocol = ProtocolName(record[166]);
            server.counters = RecordCounters(record + 167);
            virtualServers.push_back(std::move(server));
        }
    }
    if (flags & kPoolQuery) {
        uint32_t count = LoadField<uint32_t>(payload + kPoolCount);
        uint32_t members = LoadField<uint32_t>(payload + kMemberCount);
        // Counts members over all pools, because the reply holds one total and not a count for
        // each pool.
        uint32_t membersRead = 0;
        size_t at = kStatsFixed;
        bool inside = true;
        for (uint32_t i = 0; i < count && inside && at + kPoolRecord <= size; ++i) {
            const uint8_t* record = payload + at;
            DlbPoolStats pool;
            pool.uuid = KernelUuidText(record);
            pool.counters = RecordCounters(record + 16);
            at += kPoolRecord;
            // Members follow their own pool, so the next pool's offset is known only after they
            // have been walked. For pool A with two members and B with one, the order is A, a1,
            // a2, B, b1, with the last-member flag on a2 and b1.
            while (membersRead < members) {
                if (at + kMemberRecord > size) {
                    // When a member would run past the payload, the current pool keeps the members
                    // read so far and is still added; the outer loop then stops.
                    inside = false;
                    break;
                }
                const uint8_t* member = payload + at;
                pool.members.push_back(
                    {ReadFixedText(member, 50), ReadFixedText(member + 50, 100), RecordCounters(member + 150)});
                ++membersRead;
                at += kMemberRecord;
                // The pointer was taken before the offset moved on, so this is the flag byte of
                // the member just stored.
                if (member[358] & kLastMember) {
                    break;
                }
            }
            pools.push_back(std::move(pool));
        }
    }
}

}  // namespace

// The demultiplexer may be null; IsLogicalPortActive then works with an empty SmartNIC list.
DlbIoCtlAgent::DlbIoCtlAgent(boost::shared_ptr<pyr::smartnic::demux::SNDemuxUtil> demux) : demux_(std::move(demux)) {}

DlbIoCtlAgent::~DlbIoCtlAgent() { demux_.reset(); }

// ---- Status ----

void DlbIoCtlAgent::GetLbStatus(const std::string& lbsId, DlbStatusList& list) {
    std::vector<uint8_t> buffer(kStatusBuffer);
    StoreField<uint32_t>(buffer.data(), kStatusSubCommand);
    StoreField<uint32_t>(buffer.data() + 4, kStatusBuffer);
    uint8_t header[kRequestHeader];
    WriteRequestHeader(header, buffer.data(), kStatusBuffer);
    uint8_t* payload = buffer.data() + kBufferHeader;
    uint32_t received = 0;
    for (int pass = 0; pass < kMaxStatusPasses; ++pass) {
        // Request and reply share this buffer, so each pass starts from zero to drop the previous
        // reply and then writes the id and the received count again.
        std::memset(payload, 0, kStatusPayload);
        // The request carries the number of entries received so far in the same field in which the
        // reply returns its own count. If two passes bring 3 and 2 entries, the requests carry 0,
        // then 3, then 5.
        StoreField<uint32_t>(payload + 1, received);
        // Without an id the flag stays clear, and the reply is read as a list of services instead
        // of the ports of one.
        if (!lbsId.empty()) {
            payload[0] |= kUuidGiven;
            WriteFixedText(payload + 5, 64, lbsId);
        }
        int result = FW_Ioctl(kCommand, header);
        if (result != 0) {
            AGG_LOG(kError)
                .tag("errorCode:QEN12104")
                .put("[DLBExporter][%s] DLB failed to run ioctl cmd: %d", __func__, result);
            // A failure in the first pass leaves the list as it was, which callers take as no
            // status; entries from earlier passes stay in it.
            break;
        }
        uint32_t count = LoadField<uint32_t>(payload + 1);
        AGG_LOG(kVerbose).put("[DLBExporter][%s] DLB get lb status: lbs_uuid_err=%d,lbs_not_found = %d, count = %u",
                              __func__, (payload[0] & kUuidError) ? 1 : 0, (payload[0] & kNotFound) ? 1 : 0, count);
        bool done = lbsId.empty() ? ProcessStatusSummary(payload, list) : ProcessStatusDetail(lbsId, payload, list);
        if (done) {
            break;
        }
        // Adds the module's own count, including ports that were skipped as not active here, since
        // it tells the module how far the transfer has come.
        received += count;
    }
}

bool DlbIoCtlAgent::ProcessStatusSummary(const uint8_t* reply, DlbStatusList& list) {
    // The count comes from the reply, so it is capped before it is used to compute entry offsets.
    uint32_t count = std::min(LoadField<uint32_t>(reply + 1), kMaxServiceEntries);
    for (uint32_t i = 0; i < count; ++i) {
        auto status = boost::make_shared<DlbStatus>();
        status->uuid = KernelUuidText(reply + kServiceEntries + kServiceEntry * i);
        // The nested read has its own buffer and list, so the outer reply stays intact while it is
        // walked. It goes one level deep, because the UUID text is never empty and so leads to a
        // detail read.
        DlbStatusList detail;
        GetLbStatus(status->uuid, detail);
        if (!detail.empty() && detail.back()) {
            // Only the counts are taken over; the port lists and the status text of the detail are
            // dropped. A service without ports on this node stays in the list with zeros.
            status->readyCnt = detail.back()->readyCnt;
            status->notReadyCnt = detail.back()->notReadyCnt;
            status->conflictCnt = detail.back()->conflictCnt;
            list.push_back(status);
        } else {
            AGG_LOG(kVerbose).put("[DLBExporter][%s] DLB %s has been removed", __func__, status->uuid.c_str());
        }
    }
    // True ends the passes; false makes GetLbStatus ask for the next portion.
    return (reply[0] & kNoMore) != 0;
}

bool DlbIoCtlAgent::ProcessStatusDetail(const std::string& lbsId, const uint8_t* reply, DlbStatusList& list) {
    // The entry is created once and found again by later passes, so the counts add up over the
    // whole transfer. The caller must therefore start with an empty list for each service.
    if (list.empty() || !list.back()) {
        list.push_back(boost::make_shared<DlbStatus>());
    }
    DlbStatus& status = *list.back();
    if (status.uuid.empty()) {
        status.uuid = lbsId;
    }
    uint32_t count = LoadField<uint32_t>(reply + 1);
    // A refused UUID, an unknown service and a reply without ports each end the read but leave the
    // entry in the list. Callers can thus tell them from a failed first call, which leaves the
    // list empty.
    if (reply[0] & kUuidError) {
        status.statusText = "DLB UUID Error";
        return true;
    }
    if (reply[0] & kNotFound) {
        status.statusText = "DLB Not Found";
        return true;
    }
    if (count == 0) {
        status.statusText = "DLB Has No LSP";
        return true;
    }
    count = std::min(count, kMaxPortEntries);
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* entry = reply + kPortEntries + kPortEntry * i;
        std::string port = ReadFixedText(entry + 1, kPortEntry - 1);
        // Ports that this node does not serve are left out of counts and lists, so the totals can
        // be lower than the number of entries the module sent.
        if (!IsLogicalPortActive(port)) {
            continue;
        }
        // The first byte is the module's state code: 0 is ready, 1 is not ready, and any other
        // value counts as conflict. These codes differ from the kinds that DlbExporter reports.
        switch (entry[0]) {
            case 0:
                ++status.readyCnt;
                status.readyLsps.push_back(std::move(port));
                break;
            case 1:
                ++status.notReadyCnt;
                status.notReadyLsps.push_back(std::move(port));
                break;
            default:
                ++status.conflictCnt;
                status.conflictLsps.push_back(std::move(port));
                break;
        }
    }
    return (reply[0] & kNoMore) != 0;
}

// The persona decides how the SmartNIC list is read: with 2 the port is active if this node's own
// id is in the list, with 3 it is active in any case, and with 1 only if the list is empty.
// Without a demultiplexer a port is therefore active for persona 1 and not active for persona 2.
bool DlbIoCtlAgent::IsLogicalPortActive(const std::string& lspId) {
    int persona = SNUtil::GetNodePersona();
    std::list<std::string> smartNics;
    if (demux_) {
        smartNics = demux_->QueryActiveSmartNICID(pyr::smartnic::demux::SNDemuxUtil::kLogicalPort, lspId);
    }
    bool active = false;
    switch (persona) {
        case 2: {
            std::string self = SNUtil::GetSNUUIDOnSN();
            for (const std::string& id : smartNics) {
                active = active || id == self;
            }
            break;
        }
        case 3:
            active = true;
            break;
        case 1:
            active = smartNics.empty();
            break;
        // With an unknown persona the port counts as not active, so it adds to no count.
        default:
            AGG_LOG(kError)
                .tag("errorCode:QEN12004")
                .put("[DLBExporter][%s] DLB exporter: unknown node persona: %i", __func__, persona);
            break;
    }
    AGG_LOG(kVerbose).put("[DLBExporter][%s] DLB exporter: LSP %s status is %s", __func__, lspId.c_str(),
                          active ? "active" : "not active");
    return active;
}

bool DlbIoCtlAgent::IsLbServiceActive(const std::string& lbsId) {
    // An empty id must stop here, because GetLbStatus would take it as a request for all services.
    if (lbsId.empty()) {
        return false;
    }
    DlbStatusList list;
    GetLbStatus(lbsId, list);
    if (list.empty() || !list.back()) {
        AGG_LOG(kVerbose).put("[DLBExporter][%s] DLB %s has been removed", __func__, lbsId.c_str());
        return false;
    }
    const DlbStatus& status = *list.back();
    // Ports that are not ready or in conflict also count as served. The sum is made in 64 bits
    // because two counts of 2147483648 would add up to 0 in 32 bits and make the service look
    // inactive.
    return static_cast<uint64_t>(status.readyCnt) + status.notReadyCnt + status.conflictCnt > 0;
}

// ---- Statistics ----

int GetDLBStats(const char* lbsId, bool isVirtualServer, bool isPool, const char* objectId,
                DlbServiceStats& serviceStats, std::vector<DlbVirtualServerStats>& virtualServers,
                std::vector<DlbPoolStats>& pools) {
    // The result is 1 on success and 0 on any failure. The output arguments are touched only at
    // the very end, and records are appended to the vectors, so calls for different kinds can fill
    // the same set.
    if (lbsId == nullptr) {
        AGG_LOG(kWarning).put("[DLBExporter][%s] lbs_uuid cannot be NULL.\n", __func__);
        return 0;
    }
    std::vector<uint8_t> request(kStatsFixed);
    unsigned char parsed[16];
    // The parsed bytes are not used; the conversion only checks the form of the id, which goes to
    // the module as text.
    if (normalstr2uuid(lbsId, parsed) != 1) {
        AGG_LOG(kWarning).put("[DLBExporter][%s] Lbs %s is not valid.\n", __func__, lbsId);
        return 0;
    }
    request[kStatsFlags] |= kServiceValid;
    WriteFixedText(&request[kServiceText], 64, lbsId);
    if (isVirtualServer) {
        request[kStatsFlags] |= kVirtualServerQuery;
    }
    if (isPool) {
        request[kStatsFlags] |= kPoolQuery;
    }
    // A null object id leaves the object flag clear, which is how all objects of the requested
    // kind are read.
    if (objectId != nullptr && normalstr2uuid(objectId, parsed) == 1) {
        request[kStatsFlags] |= kObjectValid;
        if (isVirtualServer || isPool) {
            WriteFixedText(&request[kObjectText], 64, objectId);
        }
    }

    // Step 1: how many records the reply will hold.
    std::unique_ptr<uint8_t[]> sizing = ZeroedBuffer(kStatsBuffer);
    if (!sizing) {
        AGG_LOG(kWarning).put("[DLBExporter][%s] Failed to allocate memory for LB stat size.\n", __func__);
        return 0;
    }
    StoreField<uint32_t>(sizing.get(), kStatsSizeSubCommand);
    StoreField<uint32_t>(sizing.get() + 4, kStatsBuffer);
    // The fixed part goes out as the request and comes back in the same place with the counts
    // filled in, so the refused-id flags are also looked up there.
    std::memcpy(sizing.get() + kBufferHeader, request.data(), kStatsFixed);
    uint8_t header[kRequestHeader];
    WriteRequestHeader(header, sizing.get(), kStatsBuffer);
    int result = FW_Ioctl(kCommand, header);
    const uint8_t* sized = sizing.get() + kBufferHeader;
    if (result != 0) {
        AGG_LOG(kWarning).put("[DLBExporter][%s] Failed to get LB stat size. errno:%d\n", __func__, result);
        LogRefusedIds(sized);
        return 0;
    }
    // The kernel's counts, in 64 bits: their product with the record sizes does not fit in 32.
    uint64_t variable = uint64_t{LoadField<uint32_t>(sized + kPoolCount)} * kPoolRecord +
                        uint64_t{LoadField<uint32_t>(sized + kVirtualServerCount)} * kVirtualServerRecord +
                        uint64_t{LoadField<uint32_t>(sized + kMemberCount)} * kMemberRecord;

    // Step 2: the records.
    std::unique_ptr<uint8_t[]> records;
    // The cap limits how much memory the module's counts can claim. Above it the pointer stays
    // null and the call ends the same way as a failed allocation.
    if (variable <= kDlbMaxStatsBytes) {
        records = ZeroedBuffer(kStatsBuffer + variable);
    }
    if (!records) {
        AGG_LOG(kWarning).put("[DLBExporter][%s] Failed to allocate memory to get LB info.\n", __func__);
        return 0;
    }
    auto length = static_cast<uint32_t>(kStatsBuffer + variable);
    StoreField<uint32_t>(records.get(), kStatsSubCommand);
    StoreField<uint32_t>(records.get() + 4, length);
    uint8_t* payload = records.get() + kBufferHeader;
    // The first reply's fixed part becomes the second request and so carries the flags, ids and
    // counts along. The copy must come before the next store, which replaces its first four bytes
    // with the payload length; that length leaves out the buffer header, while the one in the
    // header counts it.
    std::memcpy(payload, sized, kStatsFixed);
    StoreField<uint32_t>(payload, static_cast<uint32_t>(kStatsFixed + variable));
    WriteRequestHeader(header, records.get(), length);
    result = FW_Ioctl(kCommand, header);
    if (result != 0) {
        AGG_LOG(kWarning).put("[DLBExporter][%s] Failed to get LB stat. errno:%d\n", __func__, result);
        LogRefusedIds(payload);
        return 0;
    }
    // The size passed is the payload that was allocated, so parsing cannot run past it even if the
    // second reply holds larger counts. The service counters are read only when neither list was
    // asked for.
    ParseStatsReply(payload, kStatsFixed + variable, !isVirtualServer && !isPool, serviceStats, virtualServers, pools);
    return 1;
}

boost::shared_ptr<DlbStats> DlbIoCtlAgent::GetLbStats(const std::string& lbsId) {
    auto service = boost::make_shared<DlbServiceStats>();
    std::vector<DlbVirtualServerStats> servers;
    std::vector<DlbPoolStats> pools;
    const char* id = lbsId.c_str();
    // Three reads in a row: the service counters, then the virtual servers, then the pools. The
    // first failure skips the rest and discards what was gathered, so a caller never gets a
    // partial result. Only the first read writes to the service counters.
    if (GetDLBStats(id, false, false, nullptr, *service, servers, pools) == 1 &&
        GetDLBStats(id, true, false, nullptr, *service, servers, pools) == 1 &&
        GetDLBStats(id, false, true, nullptr, *service, servers, pools) == 1) {
        return boost::make_shared<DlbStats>(lbsId, service, std::move(servers), std::move(pools));
    }
    return nullptr;
}

boost::shared_ptr<DlbStats> DlbIoCtlAgent::ReadStats(const std::string& lbsId, bool isVirtualServer, bool isPool,
                                                     const std::string* objectId) {
    // Needed only as an argument: each caller asks for virtual servers or pools, and for those the
    // service counters are not filled. The result therefore carries a null pointer in their place.
    DlbServiceStats service;
    std::vector<DlbVirtualServerStats> servers;
    std::vector<DlbPoolStats> pools;
    if (GetDLBStats(lbsId.c_str(), isVirtualServer, isPool, objectId ? objectId->c_str() : nullptr, service, servers,
                    pools) != 1) {
        return nullptr;
    }
    return boost::make_shared<DlbStats>(lbsId, nullptr, std::move(servers), std::move(pools));
}

boost::shared_ptr<DlbStats> DlbIoCtlAgent::GetVirtualServersStats(const std::string& lbsId) {
    return ReadStats(lbsId, true, false, nullptr);
}

// Passing the address of the argument is enough, since ReadStats is done with it before it
// returns.
boost::shared_ptr<DlbStats> DlbIoCtlAgent::GetVirtualServerStats(const std::string& lbsId, const std::string& vsId) {
    return ReadStats(lbsId, true, false, &vsId);
}

boost::shared_ptr<DlbStats> DlbIoCtlAgent::GetPoolsStats(const std::string& lbsId) {
    return ReadStats(lbsId, false, true, nullptr);
}

// The reply is parsed like one for all pools, so the members arrive together with their pool.
boost::shared_ptr<DlbStats> DlbIoCtlAgent::GetPoolStats(const std::string& lbsId, const std::string& poolId) {
    return ReadStats(lbsId, false, true, &poolId);
}
