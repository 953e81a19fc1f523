#pragma once

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "verticals/logical/DlbAgentIf.h"

namespace pyr::smartnic::demux {
class SNDemuxUtil;
}

// The load balancer's kernel agent over command 44 of the firewall library: status passes of sub-command 12,
// statistics in two steps (sub-command 6 sizes the reply, 7 reads it). Buffers are per call.
class DlbIoCtlAgent : public DlbAgentIf {
public:
    explicit DlbIoCtlAgent(boost::shared_ptr<pyr::smartnic::demux::SNDemuxUtil> demux);
    ~DlbIoCtlAgent() override;

    boost::shared_ptr<DlbStats> GetLbStats(const std::string& lbsId) override;
    boost::shared_ptr<DlbStats> GetVirtualServersStats(const std::string& lbsId) override;
    boost::shared_ptr<DlbStats> GetVirtualServerStats(const std::string& lbsId, const std::string& vsId) override;
    boost::shared_ptr<DlbStats> GetPoolsStats(const std::string& lbsId) override;
    boost::shared_ptr<DlbStats> GetPoolStats(const std::string& lbsId, const std::string& poolId) override;
    void GetLbStatus(const std::string& lbsId, DlbStatusList& list) override;
    bool IsLbServiceActive(const std::string& lbsId) override;

    // One status reply (the payload of sub-command 12): true when the passes end.
    bool ProcessStatusSummary(const uint8_t* reply, DlbStatusList& list);
    bool ProcessStatusDetail(const std::string& lbsId, const uint8_t* reply, DlbStatusList& list);
    // Whether this node serves the logical switch port, by node persona.
    bool IsLogicalPortActive(const std::string& lspId);

private:
    boost::shared_ptr<DlbStats> ReadStats(const std::string& lbsId, bool isVirtualServer, bool isPool,
                                          const std::string* objectId);

    boost::shared_ptr<pyr::smartnic::demux::SNDemuxUtil> demux_;
};

// A variable statistics part above this many bytes is refused as an allocation that cannot be made: the counts
// come from the kernel, and 4 GiB of records per query is no load balancer's.
constexpr uint64_t kDlbMaxStatsBytes = 256ull << 20;

// One statistics read of a service: the service's counters (neither flag), its virtual servers or its pools,
// all of them or the one objectId names (which may be null). 1 on success, 0 on any failure.
int GetDLBStats(const char* lbsId, bool isVirtualServer, bool isPool, const char* objectId,
                DlbServiceStats& serviceStats, std::vector<DlbVirtualServerStats>& virtualServers,
                std::vector<DlbPoolStats>& pools);
