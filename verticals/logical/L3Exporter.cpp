/*
 * Exports the state of logical routers: route tables and ARP tables as messages, and counters as
 * vectors handed to a statistics store. Public entry points take a batch of targets or a poll
 * request, reach the LRTQRK library through thin wrapper methods, and decode its raw records by
 * fixed byte offsets. Where a request names just a router port, the owning router is found in a
 * LIF-to-router map built for that call. Results the library allocates belong to this class after
 * a successful query and must go back through the matching release method. Statistics are read
 * only for objects that Placed reports as active on this node; route and ARP requests have no such
 * check.
 */
#include "verticals/logical/L3Exporter.h"

#include <arpa/inet.h>
#include <sys/time.h>

#include <algorithm>
#include <boost/algorithm/string/split.hpp>
#include <boost/make_shared.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "aggsvc/AggSvcLog.h"
#include "core/UuidMsg.h"
#include "platform/base/RecordBytes.h"
#include "platform/host/SNDemuxUtil.h"
#include "platform/host/SNUtil.h"

namespace l3 = quorin::pyr::agg_service::l3;
using namespace aggsvc_log;
using pyr::LoadField;

// Keeps the calls in this file short; the level names come from aggsvc_log through the using
// directive above.
#define L3_LOG(level) AGG_LOG(level)

namespace {

// Used as the error code for failed route queries and also for a router port that is missing from
// the LIF map.
constexpr int kRouteQueryFailed = 3;
// Compared with the port text of an IPv4 next hop. It is a plain name and not a UUID, so routes
// recognised by it are exported without a port id.
constexpr const char* kExternalVlanUplink = "DtgwExtVlanUplink";
// These three are single bits of a route's flags word and can be set together; KindOf decides
// which one wins.
constexpr uint32_t kConnectedRoute = 0x10;
constexpr uint32_t kUserRoute = 0x800;
constexpr uint32_t kBlackholeRoute = 0x1000;

// Whole seconds, unlike the millisecond timestamp of the layer-2 port table. The structure starts
// zeroed, so a failed clock read gives 0.
int64_t NowSeconds() {
    struct timeval now {};
    gettimeofday(&now, nullptr);
    return now.tv_sec;
}

// A UUID text that does not parse leaves the field unset: the entry still says what it can. field() gives the
// message to set, created only for a good text.
template <typename Field>
void SetUuid(const char* func, const char* what, const std::string& text, Field field) {
    uint64_t first = 0;
    uint64_t second = 0;
    // Both halves are parsed into locals first, so a text that turns out to be bad halfway cannot
    // leave a half-filled id in the message.
    if (!pyr::ParseUuidStrict(text, first, second)) {
        L3_LOG(kWarning).put("[L3Exporter][%s] %s %s is not a UUID, left unset", func, what, text.c_str());
        return;
    }
    quorin::pyr::UuidMsg* msg = field();
    msg->set_hi(first);
    msg->set_lo(second);
}

// What a route is called in the message, and whether its next hop's port text should be exported
// as a router port UUID.
struct RouteKind {
    const char* type;
    bool withPort;
};

// The tests run in order of precedence. Flags 0x810 hold both the connected and the user bit and
// give CONNECTED; 0x1800 gives USER, not BLACKHOLE. The external VLAN name counts only for IPv4
// and only when none of the three bits is set. What remains is PYR_INTERNAL.
RouteKind KindOf(uint32_t flags, const std::string& lrp, bool v4) {
    if (flags & kConnectedRoute) {
        return {"CONNECTED", true};
    }
    if (flags & kUserRoute) {
        return {"USER", true};
    }
    if (flags & kBlackholeRoute) {
        return {"BLACKHOLE", false};
    }
    if (v4 && lrp == kExternalVlanUplink) {
        return {"DISTRIBUTED_VLAN_EXTERNAL", false};
    }
    return {"PYR_INTERNAL", true};
}

void AddRoute(const char* func, const boost::shared_ptr<l3::RouteTableMsg>& table, const RouteKind& kind,
              const std::string& network, const std::string& nextHop, const std::string& lrp) {
    l3::RouteEntryMsg* entry = table->add_routes();
    entry->set_route_type(kind.type);
    entry->set_network(network);
    entry->set_next_hop(nextHop);
    // Kinds without a port skip SetUuid altogether, which also avoids a warning for a port text
    // that is not expected to be a UUID.
    if (kind.withPort) {
        SetUuid(func, "Router port", lrp, [entry] { return entry->mutable_logical_router_port(); });
    }
}

// The record's next-hop count, held to the slots it has: a count beyond them would read past the record.
int HeldNextHops(const char* func, const std::string& routerId, uint8_t claimed) {
    // For example, if the record had 4 slots, a claim of 9 would be logged and cut to 4, while 4
    // or less passes unchanged. The claim is one unsigned byte, so it cannot be negative.
    if (claimed > LRTQRK_MAX_NEXT_HOPS) {
        L3_LOG(kWarning).put("[L3Exporter][%s] LR %s: route claims %d next hops, the record holds %d", func,
                             routerId.c_str(), claimed, static_cast<int>(LRTQRK_MAX_NEXT_HOPS));
        return static_cast<int>(LRTQRK_MAX_NEXT_HOPS);
    }
    return claimed;
}

// A NUL-terminated text field read within its width. (Not strnlen: this library sees the switch library's
// replacement of <string.h>.)
std::string ReadFixedText(const uint8_t* at, size_t width) {
    // A field filled to its last byte has no terminator; memchr then returns null and the text is
    // the full width.
    const void* end = std::memchr(at, 0, width);
    return std::string(reinterpret_cast<const char*>(at),
                       end ? static_cast<size_t>(static_cast<const uint8_t*>(end) - at) : width);
}

// The offset is in bytes. Many counters sit at offsets such as 28 that are not multiples of eight,
// so they are read through LoadField and not through a cast pointer.
uint64_t Counter(const uint8_t* record, size_t offset) { return LoadField<uint64_t>(record + offset); }

// The 102 counters of the detailed vector, by offset in the statistics record.
constexpr size_t kDetailOffsets[] = {
    28,  36,  60,  68,  92,  100, 108, 116, 124, 132, 140, 148, 156, 4,   12,  20,  164, 172, 180, 188, 260,
    276, 268, 284, 204, 212, 220, 228, 396, 404, 236, 244, 252, 348, 356, 364, 372, 380, 388, 292, 300, 316,
    324, 308, 420, 340, 412, 196, 428, 436, 508, 516, 524, 676, 684, 452, 460, 468, 476, 484, 492, 500, 580,
    588, 596, 604, 612, 628, 636, 644, 692, 700, 708, 716, 724, 732, 740, 748, 532, 540, 556, 548, 660, 572,
    652, 444, 756, 764, 772, 780, 788, 796, 804, 812, 820, 836, 828, 844, 44,  52,  76,  84,
};
// The order of the offsets is the order of the values given to the store, so moving an entry
// changes the meaning of a position without failing this check. The check catches a lost or added
// entry.
static_assert(sizeof kDetailOffsets / sizeof kDetailOffsets[0] == 102, "the detailed vector has 102 counters");

// Splits at every separator, keeping empty parts.
std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    // "a;;b" gives three parts, the middle one empty, and an empty text gives one empty part.
    // Callers can therefore use parts[0] without checking the size.
    boost::split(parts, text, [separator](char c) { return c == separator; });
    return parts;
}

// Each "<ip> <mac> ..." line of an ARP text into the table.
void ParseArpText(const char* func, const std::string& lifId, const char* text,
                  const boost::shared_ptr<l3::LogicalRouterPortArpTableMsg>& table) {
    // The text must end in a NUL, since the loop and strchr run until they find one.
    // PopulateArpMsgs forces a terminator into both buffers before calling.
    const char* line = text;
    while (*line != 0) {
        const char* end = std::strchr(line, '\n');
        std::string current = end ? std::string(line, end) : std::string(line);
        // The position moves on before the line is examined, so the continue statements below skip
        // a bad line and cannot repeat it. A last line without a newline is still handled.
        line = end ? end + 1 : line + current.size();
        const char* blanks = " \t\r";
        size_t ipStart = current.find_first_not_of(blanks);
        // A line that is empty or holds only blanks ends up here; it is logged and skipped, and
        // the lines after it are still parsed.
        if (ipStart == std::string::npos) {
            L3_LOG(kError).tag("errorCode:QEN12102").put("[L3Exporter][%s] Unable to extract IP addr", func);
            continue;
        }
        size_t ipEnd = current.find_first_of(blanks, ipStart);
        // When the address runs to the end of the line there is no second word, and npos is
        // carried over so that the check below reports the missing MAC.
        size_t macStart = ipEnd == std::string::npos ? ipEnd : current.find_first_not_of(blanks, ipEnd);
        if (macStart == std::string::npos) {
            L3_LOG(kError).tag("errorCode:QEN12102").put("[L3Exporter][%s] Unable to extract MAC addr", func);
            continue;
        }
        size_t macEnd = current.find_first_of(blanks, macStart);
        std::string ip = current.substr(ipStart, ipEnd - ipStart);
        std::string mac = current.substr(macStart, macEnd == std::string::npos ? macEnd : macEnd - macStart);
        L3_LOG(kTrivia).put("[L3Exporter][%s] ARP LP %s IP %s MAC %s", func, lifId.c_str(), ip.c_str(), mac.c_str());
        l3::LogicalRouterPortArpMsg* arp = table->add_arps();
        arp->set_mac_address(mac);
        arp->set_ip_address(ip);
    }
}

}  // namespace

int CountSetBits(uint32_t value) { return __builtin_popcount(value); }

// Takes shared ownership of both helpers. demux may be null: GetActiveSNList then treats the
// object as active nowhere.
L3Exporter::L3Exporter(boost::shared_ptr<pyr::keeldb::KeelDbClientExporter> holder,
                       boost::shared_ptr<pyr::smartnic::demux::SNDemuxUtil> demux)
    : holder_(std::move(holder)), demux_(std::move(demux)) {}

L3Exporter::~L3Exporter() {
    // The demux reference is dropped before the holder whatever the order in which the members are
    // declared.
    demux_.reset();
    holder_.reset();
}

// The overload for the older target type does nothing; on-demand work is done by the overload
// taking TargetContextNew.
void L3Exporter::UpdateOnDemandStatistics(const std::vector<boost::shared_ptr<TargetContext>>&,
                                          boost::shared_ptr<IStatsStoreFactory>) {}

// ---- Library wrappers ----

int L3Exporter::FetchLrtInstanceList(std::vector<std::string>& routers) {
    // Appends to routers without clearing it. Returns 0 or -1, and the library's own status
    // appears only in the log.
    LrtRecordList* list = nullptr;
    int status = LRTQRK_GetInstances(nullptr, 0, &list);
    if (status != 0) {
        L3_LOG(kError)
            .tag("errorCode:QEN12104")
            .put("[L3Exporter][%s] Failed to get LR instance list: status %d", __func__, status);
        return -1;
    }
    int count = list ? list->count : 0;
    // A null list or null record array counts as no routers and is still a success. The ids are
    // copied into strings, so they outlive the release that follows.
    if (list != nullptr && list->records != nullptr) {
        for (int i = 0; i < count; ++i) {
            // Here the whole record is the text field, so the record size serves both as the
            // stride and as the limit for the read.
            routers.push_back(
                ReadFixedText(list->records + static_cast<size_t>(i) * LRTQRK_INSTANCE_SIZE, LRTQRK_INSTANCE_SIZE));
        }
    }
    LRTQRK_ReleaseInstances(list, count);
    return 0;
}

int L3Exporter::FetchLrtLifList(const std::string& routerId, std::vector<std::string>& lifs) {
    // Unlike FetchLrtInstanceList this returns the library's status itself. A failure is logged
    // only as information, since callers skip the one router and go on with the rest.
    LrtRecordList* list = nullptr;
    int status = LRTQRK_GetLifs(routerId.c_str(), &list);
    if (status != 0) {
        L3_LOG(kInfo).put("[L3Exporter][%s] Failed to get Logical Router LIFs for %s: status %d", __func__,
                          routerId.c_str(), status);
        return status;
    }
    int count = list ? list->count : 0;
    if (list != nullptr && list->records != nullptr) {
        for (int i = 0; i < count; ++i) {
            lifs.push_back(ReadFixedText(list->records + static_cast<size_t>(i) * LRTQRK_LIF_SIZE, LRTQRK_LIF_SIZE));
        }
    }
    LRTQRK_ReleaseLifs(list, count);
    return 0;
}

bool L3Exporter::GetIPv4Routes(const std::string& routerId, LrtRecordList** routes) {
    // After true the caller owns *routes and must return it with ReleaseRoutes; after false the
    // callers here release nothing.
    int status = LRTQRK_GetRoutes(routerId.c_str(), routes);
    if (status != 0) {
        L3_LOG(kError)
            .tag("errorCode:QEN12104")
            .put("[L3Exporter][%s] Failed to get ipv4 route table for router %s: status %d", __func__, routerId.c_str(),
                 status);
    }
    return status == 0;
}

void L3Exporter::ReleaseRoutes(LrtRecordList* routes) { LRTQRK_ReleaseRoutes(routes); }

bool L3Exporter::GetIPv6Routes(const std::string& routerId, uint8_t** routes, int32_t* count) {
    // IPv6 routes come back as a bare byte array with a separate count, not as an LrtRecordList,
    // and are given back with FreeRoutesv6.
    int status = LRTQRK_GetRoutesv6(routerId.c_str(), routes, count);
    if (status != 0) {
        L3_LOG(kError)
            .tag("errorCode:QEN12104")
            .put("[L3Exporter][%s] Failed to get ipv6 route table for router %s: status %d", __func__, routerId.c_str(),
                 status);
    }
    return status == 0;
}

// This array is freed with plain free, whereas IPv4 routes go through the library; the two release
// methods are not interchangeable.
void L3Exporter::FreeRoutesv6(uint8_t* routes) { std::free(routes); }

bool L3Exporter::GetArps(const std::string& routerId, const std::string& lifId, char* buffer) {
    // The library is given no buffer length, so the caller must supply one of
    // LRTQRK_ARP_BUFFER_SIZE bytes.
    int status = LRTQRK_GetArps(routerId.c_str(), lifId.c_str(), buffer);
    if (status != 0) {
        L3_LOG(kError)
            .tag("errorCode:QEN12104")
            .put("[L3Exporter][%s] Failed to get ARP: portId %s status %d", __func__, lifId.c_str(), status);
    }
    return status == 0;
}

bool L3Exporter::GetArpsv6(const std::string& routerId, const std::string& lifId, char* buffer) {
    int status = LRTQRK_GetArpsv6(routerId.c_str(), lifId.c_str(), buffer);
    if (status != 0) {
        L3_LOG(kError)
            .tag("errorCode:QEN12104")
            .put("[L3Exporter][%s] Failed to get ipv6 ARP: portId %s status %d", __func__, lifId.c_str(), status);
    }
    return status == 0;
}

// Matches the calloc in PopulateArpMsgs; the caller allocates these buffers, not the library.
void L3Exporter::FreeArpBuffer(char* buffer) { std::free(buffer); }

int L3Exporter::GetLifStats(const std::string& routerId, const std::string& lifId, bool cached, void** record) {
    // With cached set, the counters come from an earlier read and not from a fresh query. Either
    // way, a record obtained with status 0 must go back through ReleaseStats.
    int status = cached ? LRTQRK_GetLifStatsCached(routerId.c_str(), lifId.c_str(), record)
                        : LRTQRK_GetLifStats(routerId.c_str(), lifId.c_str(), record);
    if (status != 0) {
        // errno is saved at once, because the logging calls that follow may change it before the
        // text is built.
        int error = errno;
        L3_LOG(kError)
            .tag("errorCode:QEN12104")
            .put("[L3Exporter][%s] LR port stats collection failed for lrt %s lif %s: %s", __func__, routerId.c_str(),
                 lifId.c_str(), std::strerror(error));
    }
    return status;
}

void L3Exporter::ReleaseStats(void* record) { LRTQRK_ReleaseStats(record); }

int L3Exporter::GetConnection(const std::string& switchId, void* record) {
    // Fills a buffer the caller provides, so there is nothing to release. GetInstance below
    // differs: it hands out a record that needs ReleaseInstance.
    return LRTQRK_GetConnection(switchId.c_str(), record);
}

int L3Exporter::GetInstance(const std::string& routerId, void** record) {
    return LRTQRK_GetInstance(routerId.c_str(), record);
}

void L3Exporter::ReleaseInstance(void* record) { LRTQRK_ReleaseInstance(record); }

bool L3Exporter::GetActiveSNList(int kind, const std::string& id, std::list<std::string>& smartNics) {
    using pyr::smartnic::demux::SNDemuxUtil;
    const char* name = nullptr;
    int type = 0;
    // Translates this class's kind into the demux type and a name for the log. An unknown kind
    // returns false and leaves smartNics as it was.
    switch (kind) {
        case kRouter:
            name = "Logical router";
            type = SNDemuxUtil::kLogicalRouter;
            break;
        case kRouterPort:
            name = "Logical router port";
            type = SNDemuxUtil::kLogicalRouterPort;
            break;
        case kHostSwitch:
            name = "Host switch";
            type = SNDemuxUtil::kHostSwitch;
            break;
        default:
            L3_LOG(kVerbose).put("[L3Exporter][%s] unexpected demux type: %d", __func__, kind);
            return false;
    }
    int persona = SNUtil::GetNodePersona();
    // Node personas other than 1 and 2 do not count as hosting anything, and the demux is not
    // asked.
    if (persona != 1 && persona != 2) {
        return false;
    }
    // The list is replaced, not extended. Without a demux it becomes empty, which leads to false
    // on both paths below.
    smartNics = demux_ ? demux_->QueryActiveSmartNICID(type, id) : std::list<std::string>();
    // Persona 1 is satisfied by any active SmartNIC for the object. Persona 2 needs its own id in
    // the list, so being active on a different SmartNIC gives false there.
    if (persona == 1) {
        if (smartNics.empty()) {
            return false;
        }
        L3_LOG(kVerbose).put("[L3Exporter][%s] %s %s is on SN", __func__, name, id.c_str());
        return true;
    }
    std::string self = SNUtil::GetSNUUIDOnSN();
    if (std::find(smartNics.begin(), smartNics.end(), self) == smartNics.end()) {
        return false;
    }
    L3_LOG(kVerbose).put("[L3Exporter][%s] %s %s is on active SN", __func__, name, id.c_str());
    return true;
}

bool L3Exporter::Placed(int kind, const std::string& id) {
    // For callers that need only the yes or no; the list of SmartNICs is dropped.
    std::list<std::string> smartNics;
    return GetActiveSNList(kind, id, smartNics);
}

// ---- Router and LIF lists ----

void L3Exporter::GetLifIdToLrtIdMap(LifToRouterMap& map) {
    // Walks the routers and then the LIFs of each, adding to the map without clearing it first. If
    // the router list cannot be read the map stays as it was, and lookups report the ports as not
    // found.
    std::vector<std::string> routers;
    int status = FetchLrtInstanceList(routers);
    if (status != 0) {
        L3_LOG(kError)
            .tag("errorCode:QEN12003")
            .put("[L3Exporter][%s] failed to get LR list: status %d", __func__, status);
        return;
    }
    for (const std::string& router : routers) {
        std::vector<std::string> lifs;
        // One failing router does not stop the others, but its LIFs will be missing from the map.
        if (FetchLrtLifList(router, lifs) != 0) {
            continue;
        }
        for (const std::string& lif : lifs) {
            // If two routers list the same LIF, the one read later replaces the earlier one.
            map[lif] = router;
        }
    }
}

// ---- ARP tables ----

void L3Exporter::UpdateLogicalRouterPortArpTable(const Targets& targets, Out<l3::LogicalRouterPortArpTableMsg>& out) {
    L3_LOG(kVerbose).put("[L3Exporter][%s] Update ARP", __func__);
    // Built once for the whole batch, since finding the router of a single port means walking the
    // routers anyway. It lives only for this call, so the next request sees ports added or moved
    // since.
    LifToRouterMap map;
    GetLifIdToLrtIdMap(map);
    for (const auto& target : targets) {
        auto table = boost::make_shared<l3::LogicalRouterPortArpTableMsg>();
        const std::string& lif = target->GetId();
        auto it = map.find(lif);
        if (it != map.end()) {
            PopulateArpMsgs(it->second, lif, table);
        } else {
            L3_LOG(kInfo).put("[L3Exporter][%s] Failed to find LR port %s in map", __func__, lif.c_str());
            // A port without a router still gets a message, with an error code in it. The output
            // therefore has one table per target in the same order.
            table->mutable_error()->set_code(kRouteQueryFailed);
        }
        out.push_back(table);
    }
}

void L3Exporter::PopulateArpMsgs(const std::string& routerId, const std::string& lifId,
                                 const boost::shared_ptr<l3::LogicalRouterPortArpTableMsg>& table) {
    L3_LOG(kVerbose).put("[L3Exporter][%s] Populate ARP for VFR %s LIF %s", __func__, routerId.c_str(), lifId.c_str());
    auto* v4 = static_cast<char*>(std::calloc(1, LRTQRK_ARP_BUFFER_SIZE));
    auto* v6 = static_cast<char*>(std::calloc(1, LRTQRK_ARP_BUFFER_SIZE));
    if (v4 == nullptr || v6 == nullptr) {
        L3_LOG(kError).tag("errorCode:QEN12001").put("[L3Exporter][%s] Failed to allocate buffer", __func__);
        // Either pointer may be null here; free accepts that, so one pair of calls covers both
        // cases.
        std::free(v4);
        std::free(v6);
        return;
    }
    // Both queries must succeed before anything is parsed, so the table never holds the entries of
    // just one address family. If the first fails, the second is not made.
    if (GetArps(routerId, lifId, v4) && GetArpsv6(routerId, lifId, v6)) {
        table->set_timestamp(NowSeconds());
        // The parser looks for a NUL, so the last byte is overwritten with one in case the library
        // filled the buffer completely.
        v4[LRTQRK_ARP_BUFFER_SIZE - 1] = 0;
        v6[LRTQRK_ARP_BUFFER_SIZE - 1] = 0;
        // Both families are appended to the same table, the IPv4 entries first.
        ParseArpText(__func__, lifId, v4, table);
        ParseArpText(__func__, lifId, v6, table);
    }
    FreeArpBuffer(v4);
    FreeArpBuffer(v6);
}

// ---- Route tables ----

void L3Exporter::UpdateRouteTable(const Targets& targets, Out<l3::RouteTableMsg>& out) {
    L3_LOG(kVerbose).put("[L3Exporter][%s] Update routes", __func__);
    for (const auto& target : targets) {
        auto table = boost::make_shared<l3::RouteTableMsg>();
        std::vector<std::string> parts = Split(target->GetId(), ';');
        std::string network;
        if (parts.size() > 1) {
            std::vector<std::string> filter = Split(parts[1], '=');
            // A second part that is not exactly network=value is ignored and the full table is
            // returned. Parts after the second are not looked at.
            if (filter.size() == 2 && filter[0] == "network") {
                network = filter[1];
            }
        }
        PopulateRouteMsgs(parts[0], network, table);
        out.push_back(table);
    }
}

void L3Exporter::PopulateRouteMsgs(const std::string& routerId, const std::string& network,
                                   const boost::shared_ptr<l3::RouteTableMsg>& table) {
    int64_t now = NowSeconds();
    L3_LOG(kVerbose).put("[L3Exporter][%s] Populate routes for router %s", __func__, routerId.c_str());
    table->set_timestamp(now);
    SetUuid(__func__, "Router", routerId, [&table] { return table->mutable_logical_router_id(); });
    // IPv4 and IPv6 routes go into the same table. The two queries are independent: if one fails
    // it sets the error code, and the routes of the other are still added, so a table with an
    // error can also hold routes.
    GetIpv4RouteInfo(routerId, network, table);
    GetIpv6RouteInfo(routerId, network, table);
}

void L3Exporter::GetIpv4RouteInfo(const std::string& routerId, const std::string& network,
                                  const boost::shared_ptr<l3::RouteTableMsg>& table) {
    LrtRecordList* routes = nullptr;
    if (!GetIPv4Routes(routerId, &routes)) {
        table->mutable_error()->set_code(kRouteQueryFailed);
        return;
    }
    // A null list or record array counts as no routes, which lets the loop and the release below
    // run without further checks.
    int count = routes && routes->records ? routes->count : 0;
    for (int i = 0; i < count; ++i) {
        const uint8_t* record = routes->records + static_cast<size_t>(i) * LRTQRK_ROUTE_SIZE;
        // Fields used from a route record: destination at byte 0, netmask at 4, flags at 8 and the
        // one-byte next-hop count at 17. The destination is passed to inet_ntop unchanged, so it
        // has to be in network order.
        uint32_t destination = LoadField<uint32_t>(record + 0);
        uint32_t netmask = LoadField<uint32_t>(record + 4);
        uint32_t flags = LoadField<uint32_t>(record + 8);
        uint8_t claimed = record[17];
        L3_LOG(kVerbose).put("[L3Exporter][%s] LR %s: Route 0x%x 0x%x NNH %d flags 0x%x", __func__, routerId.c_str(),
                             destination, netmask, claimed, flags);
        char address[INET_ADDRSTRLEN] = {};
        struct in_addr in {};
        in.s_addr = destination;
        inet_ntop(AF_INET, &in, address, sizeof address);
        std::string text = std::string(address) + "/" + std::to_string(CountSetBits(netmask));
        if (!network.empty() && network != text) {
            continue;
        }
        // A route with several next hops becomes several entries with the same network, and a
        // route with none adds no entry.
        int hops = HeldNextHops(__func__, routerId, claimed);
        for (int h = 0; h < hops; ++h) {
            const uint8_t* hop = record + LRTQRK_ROUTE_HOPS_OFFSET + static_cast<size_t>(h) * LRTQRK_ROUTE_HOP_SIZE;
            uint32_t gateway = LoadField<uint32_t>(hop);
            // The port text takes up the rest of the hop slot, so its width is the slot size less
            // the offset where it starts.
            std::string lrp =
                ReadFixedText(hop + LRTQRK_ROUTE_HOP_LRP_OFFSET, LRTQRK_ROUTE_HOP_SIZE - LRTQRK_ROUTE_HOP_LRP_OFFSET);
            char next[INET_ADDRSTRLEN] = {};
            // The address structure from the destination is reused; text was built before this, so
            // overwriting it is harmless.
            in.s_addr = gateway;
            inet_ntop(AF_INET, &in, next, sizeof next);
            L3_LOG(kVerbose).put("[L3Exporter][%s] Network %s NextHop 0x%x LRP %s", __func__, text.c_str(), gateway,
                                 lrp.c_str());
            AddRoute(__func__, table, KindOf(flags, lrp, true), text, next, lrp);
        }
    }
    // Entries hold their own strings, so the records can go back once the loop has ended.
    ReleaseRoutes(routes);
}

void L3Exporter::GetIpv6RouteInfo(const std::string& routerId, const std::string& network,
                                  const boost::shared_ptr<l3::RouteTableMsg>& table) {
    uint8_t* routes = nullptr;
    int32_t count = 0;
    if (!GetIPv6Routes(routerId, &routes, &count)) {
        table->mutable_error()->set_code(kRouteQueryFailed);
        return;
    }
    for (int32_t i = 0; routes != nullptr && i < count; ++i) {
        const uint8_t* record = routes + static_cast<size_t>(i) * LRTQRK_ROUTE6_SIZE;
        char address[INET6_ADDRSTRLEN] = {};
        // A route whose address cannot be converted is skipped, and the remaining ones are still
        // read.
        if (inet_ntop(AF_INET6, record, address, sizeof address) == nullptr) {
            continue;
        }
        // IPv6 records store a prefix length instead of a mask, so no bits are counted here. The
        // address takes bytes 0 to 15, the prefix 16, the flags 20 and the next-hop count byte 29.
        uint32_t prefix = LoadField<uint32_t>(record + 16);
        uint32_t flags = LoadField<uint32_t>(record + 20);
        char suffix[16];
        snprintf(suffix, sizeof suffix, "/%d", static_cast<int>(prefix));
        std::string text = std::string(address) + suffix;
        // The filter must use the shortened form that inet_ntop writes, such as 2001:db8::/32. An
        // IPv4 filter matches nothing here, so such a request gets no IPv6 routes.
        if (!network.empty() && network != text) {
            continue;
        }
        int hops = HeldNextHops(__func__, routerId, record[29]);
        for (int h = 0; h < hops; ++h) {
            const uint8_t* hop = record + LRTQRK_ROUTE6_HOPS_OFFSET + static_cast<size_t>(h) * LRTQRK_ROUTE6_HOP_SIZE;
            char next[INET6_ADDRSTRLEN] = {};
            // Only this next hop is dropped; the route's other hops are still exported.
            if (inet_ntop(AF_INET6, hop, next, sizeof next) == nullptr) {
                continue;
            }
            std::string lrp = ReadFixedText(hop + LRTQRK_ROUTE6_HOP_LRP_OFFSET,
                                            LRTQRK_ROUTE6_HOP_SIZE - LRTQRK_ROUTE6_HOP_LRP_OFFSET);
            L3_LOG(kVerbose).put("[L3Exporter][%s] Network %s, gateway %s, flags 0x%x", __func__, text.c_str(), next,
                                 flags);
            // The last argument of KindOf is false, so the external VLAN name has no special
            // meaning for IPv6 routes.
            AddRoute(__func__, table, KindOf(flags, lrp, false), text, next, lrp);
        }
    }
    FreeRoutesv6(routes);
}

// ---- Statistics ----

bool L3Exporter::IsValidTarget(const std::string& targetId) {
    // Accepts 1 to 47 characters; 48 is refused. The log gives just the length, so an overlong id
    // is not written out.
    if (targetId.empty() || targetId.size() > 47) {
        L3_LOG(kError)
            .tag("errorCode:QEN12002")
            .put("[L3Exporter][%s] Bad target of length %lu", __func__, static_cast<unsigned long>(targetId.size()));
        return false;
    }
    return true;
}

void L3Exporter::UpdatePollStatistics(PollStatType type, boost::shared_ptr<IStatsStoreFactory> store) {
    L3_LOG(kVerbose).put("[L3Exporter][%s] UpdatePollStatistics statType %d", __func__, static_cast<int>(type));
    // Anything but a SUMMATION poll ends here, before the library is queried.
    if (type != PollStatType::SUMMATION) {
        L3_LOG(kVerbose).put("[L3Exporter][%s] Unsupported stat type %d expected %d", __func__, static_cast<int>(type),
                             static_cast<int>(PollStatType::SUMMATION));
        return;
    }
    std::vector<std::string> routers;
    if (FetchLrtInstanceList(routers) != 0) {
        return;
    }
    for (const std::string& router : routers) {
        std::vector<std::string> lifs;
        if (FetchLrtLifList(router, lifs) != 0) {
            continue;
        }
        // One uncached read per router refreshes the module's cache; the router's other LIFs read from it.
        bool cached = false;
        for (const std::string& lif : lifs) {
            // Type 1 is the same store type that on-demand port requests use, so both paths report
            // the same six values for a LIF. A LIF for which the factory gives no store is passed
            // over.
            boost::shared_ptr<ITargetStatsStore> target = store->GetTargetStatsStore(1, lif, "");
            if (target) {
                SetLrtLifStats(router, lif, target, cached);
                cached = true;
            }
        }
    }
}

int L3Exporter::SetLrtLifStats(const std::string& routerId, const std::string& lifId,
                               const boost::shared_ptr<ITargetStatsStore>& store, bool cached) {
    L3_LOG(kVerbose).put("[L3Exporter][%s] Fetching stats lrt ID %s lif ID %s, cached %d", __func__, routerId.c_str(),
                         lifId.c_str(), cached ? 1 : 0);
    // Checked before the library is asked. A return of 0 therefore means either that values were
    // stored or that the port is not active here; nonzero is the status of a failed read.
    if (!Placed(kRouterPort, lifId)) {
        return 0;
    }
    void* record = nullptr;
    int status = GetLifStats(routerId, lifId, cached, &record);
    if (status != 0) {
        return status;
    }
    const auto* bytes = static_cast<const uint8_t*>(record);
    // RB and RP are each the sum of three counters, and TB and TP of two. The byte offsets lie 8
    // past the matching packet offsets: 36, 116 and 148 against 28, 108 and 140. Counters of 100,
    // 20 and 5 at the first three would give an RB of 125.
    uint64_t rb = Counter(bytes, 36) + Counter(bytes, 116) + Counter(bytes, 148);
    uint64_t rd = Counter(bytes, 164);
    uint64_t rp = Counter(bytes, 28) + Counter(bytes, 108) + Counter(bytes, 140);
    uint64_t tb = Counter(bytes, 68) + Counter(bytes, 132);
    uint64_t td = Counter(bytes, 12);
    uint64_t tp = Counter(bytes, 60) + Counter(bytes, 124);
    // The store gets its values by position: RB, RD, RP, TB, TD, TP. The log line below prints
    // them in a different order, so it is no guide to the positions.
    std::vector<int64_t> values{static_cast<int64_t>(rb), static_cast<int64_t>(rd), static_cast<int64_t>(rp),
                                static_cast<int64_t>(tb), static_cast<int64_t>(td), static_cast<int64_t>(tp)};
    store->AddStats(values, false);
    L3_LOG(kVerbose).put("[L3Exporter][%s] Stats: RP %llu RB %llu TP %llu TB %llu RD %llu TD %llu", __func__,
                         static_cast<unsigned long long>(rp), static_cast<unsigned long long>(rb),
                         static_cast<unsigned long long>(tp), static_cast<unsigned long long>(tb),
                         static_cast<unsigned long long>(rd), static_cast<unsigned long long>(td));
    // bytes points into the record, so the release has to come after the last counter has been
    // read.
    ReleaseStats(record);
    return 0;
}

void L3Exporter::UpdateOnDemandStatistics(const std::vector<boost::shared_ptr<TargetContextNew>>& targets,
                                          boost::shared_ptr<IStatsStoreFactory> store) {
    L3_LOG(kVerbose).put("[L3Exporter][%s] targetIdList size %lu", __func__,
                         static_cast<unsigned long>(targets.size()));
    LifToRouterMap map;
    // The map is costly to build and only type 1 needs it, so it waits for the first such target.
    // The separate flag, instead of a test for an empty map, keeps a failed or empty listing from
    // being repeated for each target.
    bool mapBuilt = false;
    for (const auto& target : targets) {
        // The numbers are also the store types the handlers ask the factory for. Unknown types are
        // logged and skipped, and the rest of the batch goes on.
        switch (target->metaData.statType) {
            case 1:
                if (!mapBuilt) {
                    GetLifIdToLrtIdMap(map);
                    mapBuilt = true;
                }
                LogicalRouterPortStatsHandler(*target, map, store);
                break;
            case 5:
                LRTConnectionHandler(*target, store);
                break;
            case 6:
                LogicalRouterStatsHandler(*target, store);
                break;
            case 7:
                // Needs no map, because the request names the router itself in metaData.parentId.
                LogicalRouterPortDetailedStatsHandler(*target, store);
                break;
            default:
                L3_LOG(kVerbose).put("[L3Exporter][%s] unexpected target type: %d", __func__,
                                     target->metaData.statType);
                break;
        }
    }
}

void L3Exporter::LogicalRouterPortStatsHandler(const TargetContextNew& target, const LifToRouterMap& map,
                                               const boost::shared_ptr<IStatsStoreFactory>& store) {
    // The id is checked before the map lookup, so an empty or overlong one is reported as a bad
    // request and not as an unknown port.
    if (!IsValidTarget(target.targetId)) {
        L3_LOG(kError)
            .tag("errorCode:QEN12002")
            .put("[L3Exporter][%s] Bad target id for logical router port stats query", __func__);
        return;
    }
    auto it = map.find(target.targetId);
    if (it == map.end()) {
        L3_LOG(kInfo).put("[L3Exporter][%s] Failed to find LR port %s in map", __func__, target.targetId.c_str());
        return;
    }
    if (auto lifStore = store->GetTargetStatsStore(1, target.targetId, "")) {
        // Asks for an uncached read: a single request cannot rely on an earlier read of the same
        // router.
        SetLrtLifStats(it->second, target.targetId, lifStore, false);
    }
}

void L3Exporter::LRTConnectionHandler(const TargetContextNew& target,
                                      const boost::shared_ptr<IStatsStoreFactory>& store) {
    const std::string& switchId = target.targetId;
    if (!Placed(kHostSwitch, switchId)) {
        return;
    }
    // The record lives on the stack and starts zeroed, so the early returns below have nothing to
    // release.
    uint8_t record[LRTQRK_CONNECTION_SIZE] = {};
    if (GetConnection(switchId, record) != 0) {
        L3_LOG(kError)
            .tag("errorCode:QEN12104")
            .put("[L3Exporter][%s] Failed to get LRT connection stats for host switch %s", __func__, switchId.c_str());
        return;
    }
    auto switchStore = store->GetTargetStatsStore(5, switchId, "");
    if (!switchStore) {
        return;
    }
    uint64_t values[5];
    for (size_t i = 0; i < 5; ++i) {
        // Five consecutive 8-byte counters at offsets 112, 120, 128, 136 and 144. Their order is
        // also the order in which the store receives them.
        values[i] = Counter(record, 112 + 8 * i);
    }
    switchStore->AddStats(std::vector<int64_t>(values, values + 5), false);
    L3_LOG(kVerbose).put(
        "[L3Exporter][%s] Stats: switch ID %s pktRxErrors %llu pktTxErrors %llu txDispathQueueLen %llu "
        "txDispathQueueMaxUsedLen %llu txDispathQueueOverFlowCnt %llu",
        __func__, switchId.c_str(), static_cast<unsigned long long>(values[0]),
        static_cast<unsigned long long>(values[1]), static_cast<unsigned long long>(values[2]),
        static_cast<unsigned long long>(values[3]), static_cast<unsigned long long>(values[4]));
}

void L3Exporter::LogicalRouterStatsHandler(const TargetContextNew& target,
                                           const boost::shared_ptr<IStatsStoreFactory>& store) {
    const std::string& routerId = target.targetId;
    if (!Placed(kRouter, routerId)) {
        return;
    }
    void* record = nullptr;
    // Once this succeeds the record is held, and both exits below release it.
    if (GetInstance(routerId, &record) != 0) {
        L3_LOG(kError)
            .tag("errorCode:QEN12104")
            .put("[L3Exporter][%s] Failed to get LRT stats for lrt %s", __func__, routerId.c_str());
        return;
    }
    // The store is fetched after the record, so a missing store still has a record to give back.
    auto routerStore = store->GetTargetStatsStore(6, routerId, "");
    if (!routerStore) {
        ReleaseInstance(record);
        return;
    }
    const auto* bytes = static_cast<const uint8_t*>(record);
    // These fields are 2 or 4 bytes wide and packed without padding: 393, 395 and 397 hold two
    // bytes each and 399 holds four. Reading them as 8-byte counters would mix in their
    // neighbours, so each is loaded at its own width and then widened.
    uint64_t values[6] = {LoadField<uint16_t>(bytes + 393), LoadField<uint16_t>(bytes + 395),
                          LoadField<uint16_t>(bytes + 397), LoadField<uint32_t>(bytes + 399),
                          LoadField<uint16_t>(bytes + 412), LoadField<uint32_t>(bytes + 563)};
    routerStore->AddStats(std::vector<int64_t>(values, values + 6), false);
    L3_LOG(kVerbose).put(
        "[L3Exporter][%s] Stats: lrt ID %s Lifs %llu Routes %llu RoutesV6 %llu HoldPkts %llu NextHops %llu Arp "
        "Entries %llu",
        __func__, routerId.c_str(), static_cast<unsigned long long>(values[0]),
        static_cast<unsigned long long>(values[1]), static_cast<unsigned long long>(values[2]),
        static_cast<unsigned long long>(values[3]), static_cast<unsigned long long>(values[4]),
        static_cast<unsigned long long>(values[5]));
    ReleaseInstance(record);
}

void L3Exporter::LogicalRouterPortDetailedStatsHandler(const TargetContextNew& target,
                                                       const boost::shared_ptr<IStatsStoreFactory>& store) {
    const std::string& lifId = target.targetId;
    const std::string& routerId = target.metaData.parentId;
    // Only emptiness is refused here; the length limit of IsValidTarget is not applied to these
    // ids.
    if (lifId.empty() || routerId.empty()) {
        L3_LOG(kError)
            .tag("errorCode:QEN12002")
            .put("[L3Exporter][%s] Invalid request, empty target ID or parent ID", __func__);
        return;
    }
    L3_LOG(kVerbose).put("[L3Exporter][%s] LRP detailed stats, lrt ID: %s, lif ID: %s", __func__, routerId.c_str(),
                         lifId.c_str());
    if (!Placed(kRouterPort, lifId)) {
        return;
    }
    void* record = nullptr;
    // GetLifStats has already logged a failure, so the handler just returns, and there is no
    // record to release.
    if (GetLifStats(routerId, lifId, false, &record) != 0) {
        return;
    }
    // This store is asked for with the router id as third argument, where the other handlers pass
    // an empty text. Without a store the counters are not read, but the record is still released
    // below.
    if (auto lifStore = store->GetTargetStatsStore(7, lifId, routerId)) {
        const auto* bytes = static_cast<const uint8_t*>(record);
        std::vector<int64_t> values;
        values.reserve(102);
        // Values follow the order of kDetailOffsets, so the first comes from byte 28, the second
        // from 36 and the third from 60. They are raw counters, not the sums SetLrtLifStats forms.
        for (size_t offset : kDetailOffsets) {
            values.push_back(static_cast<int64_t>(Counter(bytes, offset)));
        }
        lifStore->AddStats(values, false);
    }
    ReleaseStats(record);
}
