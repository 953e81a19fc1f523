#pragma once

#include <array>
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <list>
#include <string>
#include <vector>

// What the distributed load balancer of the firewall module reports, and the interface through which the
// load-balancer vertical reads it. Every id is a UUID text.

// One load-balancer service: its logical switch ports that this node serves, by state.
struct DlbStatus {
    std::string uuid;
    uint32_t readyCnt = 0;
    uint32_t notReadyCnt = 0;
    uint32_t conflictCnt = 0;
    // The ports behind each count; filled only by a read of this one service.
    std::list<std::string> readyLsps;
    std::list<std::string> notReadyLsps;
    std::list<std::string> conflictLsps;
    // Empty, or "DLB UUID Error", "DLB Not Found", "DLB Has No LSP".
    std::string statusText;
};
using DlbStatusList = std::list<boost::shared_ptr<DlbStatus>>;

// The counters of a record: c0-c11 from the module's statistics block, c12-c14 not reported (0).
using DlbCounters = std::array<int64_t, 15>;

struct DlbServiceStats {
    std::array<int64_t, 8> counters{};  // the module fills the first four
};

struct DlbVirtualServerStats {
    std::string kind = "l4";
    std::string uuid;
    std::string shortText;
    std::string longText;
    std::string protocol;  // "TCP", "UDP" or "unknown"
    DlbCounters counters{};
};

struct DlbPoolMemberStats {
    std::string shortText;
    std::string longText;
    DlbCounters counters{};
};

struct DlbPoolStats {
    std::string kind = "l4";
    std::string uuid;
    DlbCounters counters{};
    std::vector<DlbPoolMemberStats> members;
};

// The result of one statistics query, built once all of its reads succeeded and not changed afterwards.
struct DlbStats {
    DlbStats(std::string id, boost::shared_ptr<DlbServiceStats> service, std::vector<DlbVirtualServerStats> servers,
             std::vector<DlbPoolStats> poolList)
        : lbsId(std::move(id)),
          serviceStats(std::move(service)),
          virtualServers(std::move(servers)),
          pools(std::move(poolList)) {}

    const std::string lbsId;
    const boost::shared_ptr<DlbServiceStats> serviceStats;  // only from GetLbStats
    const std::vector<DlbVirtualServerStats> virtualServers;
    const std::vector<DlbPoolStats> pools;
};

// The load balancer's kernel agent. It keeps no state between calls, so calls may overlap. The statistics
// operations return an empty pointer on any failure.
class DlbAgentIf {
public:
    virtual ~DlbAgentIf() = default;

    // The service's counters with all of its virtual servers and pools.
    virtual boost::shared_ptr<DlbStats> GetLbStats(const std::string& lbsId) = 0;
    virtual boost::shared_ptr<DlbStats> GetVirtualServersStats(const std::string& lbsId) = 0;
    virtual boost::shared_ptr<DlbStats> GetVirtualServerStats(const std::string& lbsId, const std::string& vsId) = 0;
    // Pools come with their members.
    virtual boost::shared_ptr<DlbStats> GetPoolsStats(const std::string& lbsId) = 0;
    virtual boost::shared_ptr<DlbStats> GetPoolStats(const std::string& lbsId, const std::string& poolId) = 0;
    // Appends the status of the service, or of every service when the id is empty.
    virtual void GetLbStatus(const std::string& lbsId, DlbStatusList& list) = 0;
    // Whether this node serves any port of the service.
    virtual bool IsLbServiceActive(const std::string& lbsId) = 0;
};

// The service's status value: 8 when no port is ready but some are not ready or in conflict, 9 when some are ready
// and some are not, 7 otherwise (no port at all, or every port ready).
int ComputeLbServiceStatus(const DlbStatus& status);

// A pool member's name: "<pool>__<short text>", with "__<long text>" when it has one.
std::string DlbMemberId(const DlbPoolStats& pool, const DlbPoolMemberStats& member);

// One-line dumps for verbose records.
std::string DlbStatusToString(const DlbStatus& status);
std::string DlbStatsToString(const DlbStats& stats);
