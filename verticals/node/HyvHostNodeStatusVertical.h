#pragma once

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "proto/metrics_agent.pb.h"
#include "verticals/framework/HostNodeStatusVertical.h"
#include "verticals/node/HostNodeOutput.h"

// The node itself: CPU, load, memory, uptime, clock, ramdisks, interfaces, remote logging, the firewall's heaps
// and the DPU it runs as, gathered anew from the host's tools on each call; and the host's interface counters.
class HyvHostNodeStatusVertical : public HostNodeStatusVertical {
public:
    using NodeStatus = quorin::pyr::agg_service::node::NodeStatusPropertiesMsg;

    explicit HyvHostNodeStatusVertical(const std::string& name);
    ~HyvHostNodeStatusVertical() override;

    // Learns the SN id and DPU alias from the alarms provider; throws when its client cannot be set up.
    void Init();

    void GetNodeStatusProperties(const std::vector<boost::shared_ptr<PullTarget>>& targets,
                                 std::vector<boost::shared_ptr<NodeStatus>>& out) override;
    boost::optional<StatusPtr> GetRuntimeStatus() override;
    bool CompareRuntimeStatus(const StatusPtr& previous, const StatusPtr& current) override;
    boost::optional<RuntimeStatus> GetRuntimeStatusWithMetrics(const RuntimeStatusOptionsGet& options) override;
    bool CompareRuntimeStatusWithMetrics(const StatusPtr& previous, const StatusPtr& current,
                                         RuntimeStatus& status) override;
    void GetHostNodeInterfaceStatistics(PollStatType type, StorePtr store) override;
    void GetOnDemandHostNodeInterfaceStatistics(const std::vector<boost::shared_ptr<TargetContext>>& targets,
                                                StorePtr store) override;
    void GetOnDemandHostNodeInterfaceStatistics(const std::vector<boost::shared_ptr<TargetContextNew>>& targets,
                                                StorePtr store) override;
    virtual int GetStatCount();
    virtual void InitStatIndexMap();
    virtual boost::shared_ptr<MetricsAgentMessage> GetMetricsAgentMessage(const StatusPtr& status);

    void PopulateNodeStatus(NodeStatus& status);
    void SetCpuCount(NodeStatus& status);
    void SetLoadAverage(NodeStatus& status);
    uint32_t GetMemInfo(const char* command);
    void SetMemoryInfo(NodeStatus& status);
    void SetUptime(NodeStatus& status);
    void SetSystemTime(NodeStatus& status);
    void SetFileSystemInfo(NodeStatus& status);
    void SetInterfaceInfo(NodeStatus& status);
    void SetRemoteLoggingServerInfo(NodeStatus& status);
    void SetHeapStatus(NodeStatus& status);
    void SetDpuInfo(NodeStatus& status);
    static void AddMetricKeyValue(MetricsAgentMessage& metrics, const std::string& objectId, const std::string& key,
                                  const std::string& value);

    // Interface inventory and counters.
    void GetHwnicNames(std::vector<std::string>& names);
    void RefreshNetstackMap(std::vector<std::string>* names);
    void GetInterfaceStatistics(const std::vector<std::string>& names, hostnode::CounterTexts& counters);
    void GetHwnicStatistics(const std::string& name, hostnode::CounterTexts& counters);
    void GetQrkStatistics(const std::string& name, hostnode::CounterTexts& counters);
    void SetInterfaceStatistics(const StorePtr& store, const std::vector<std::string>& names,
                                const hostnode::CounterTexts& counters, const std::string& alias);
    void Add_stat(const std::string& name, const std::string& text, const boost::shared_ptr<ITargetStatsStore>& store);
    void Add_stat(const std::string& name, const std::string& text, std::vector<int64_t>& values);

    // Interface properties.
    void GetHwnicInterfaces(hostnode::HwnicRows& rows);
    void GetQrkInterfaces(hostnode::QrkRows& rows);
    int GetDVSList(std::vector<std::string>& switches);
    void GetQrknicStateMap(std::map<std::string, int32_t>& states);

    const std::string& GetSnId() const { return snId_; }
    const std::string& GetDpuAlias() const { return dpuAlias_; }
    const std::map<std::string, std::string>& GetNetstackMap() const { return netstack_; }
    // Tests: the identity Init learns from the alarms provider.
    void SetHostInfoForTest(const std::string& snId, const std::string& alias) {
        snId_ = snId;
        dpuAlias_ = alias;
    }

    // Tests: where the online processor count comes from (null: sysconf).
    static void SetProcessorCountForTest(long (*count)()) { processorCount_ = count; }

private:
    static inline std::atomic<long (*)()> processorCount_{nullptr};

    template <typename Target>
    void CollectOnDemand(const std::vector<boost::shared_ptr<Target>>& targets, const StorePtr& store,
                         bool logEveryTarget);

    std::atomic<int> cpuCount_{-1};
    std::map<std::string, std::string> netstack_;
    std::map<std::string, int> statIndex_;
    std::string snId_;
    std::string dpuAlias_;
};
