#pragma once

#include <array>
#include <boost/optional.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/recursive_mutex.hpp>
#include <boost/unordered_map.hpp>
#include <cstdint>
#include <iosfwd>
#include <iterator>
#include <list>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "keeldb/KeelDbClientExporter.h"
#include "platform/base/KeyHash.h"
#include "platform/host/SNDemuxUtil.h"
#include "platform/obsrv/ObsrvQrkCounters.h"
#include "platform/ovl2/Ovl2QrkL2Tables.h"
#include "proto/keeldb.pb.h"
#include "verticals/framework/BaseL2Vertical.h"
#include "verticals/logical/LogicalExporterUtil.h"

class TransportNodeStatusReporter;

// What the host configuration agent reports of one logical port.
struct LogicalPortStatusRecord {
    bool up = false;
    std::string dvsId;  // 15 blank-separated tokens joined by single blanks; empty unless asked for
    std::string third;  // carried along, never filled here
};

// Logical-port uuid text (as the agent prints it) -> its record.
using LogicalPortStatusMap = std::map<std::string, LogicalPortStatusRecord>;
// (DVS id, DVS port id) -> logical-port uuid text.
using DvsPortKey = std::pair<std::string, std::string>;
using DvsPortMap = boost::unordered_map<DvsPortKey, std::string, pyr::TextPairHash>;
// The entry of the pair (DVS id, DVS port id), found by views of the two ids so that no key is built, or end().
DvsPortMap::const_iterator FindDvsPort(const DvsPortMap& dvsPorts, std::string_view dvsId, std::string_view dvsPortId);

// The 36 counters of a logical port, counter n at index n - 1.
using PortStatistics = std::array<uint64_t, 36>;
using PortStatisticsMap = std::map<std::string, PortStatistics>;

// The layer-2 switching vertical ("AggSvc-L2-Switching"): the host's logical ports and segments as the
// configuration database (module 2, object types 1 and 2) and the host configuration agent know them; their
// status, 36 counters per port from four data-path sources, the counters of each segment selected by
// "/etc/quorin/pyr-exporter/SegmentStatsList.json", and the MAC, VTEP and logical-port MAC tables. Only what sits
// on a SmartNIC this node stands for is reported.
//
// Every platform call goes through one of the virtual wrappers below, so that all of them can be replaced.
//
// Threads: the channel and monitor callbacks run on the configuration-database client's thread with its lock held
// (lock order: that lock, then mutex_); the pull, poll and on-demand handlers on the aggregation-service client's
// threads; the status getter on the status source's. mutex_ guards the segment VNI map, the port attachment map
// and the full-sync flag; the agent, device, library and SmartNIC calls run without it. The batch buffer and the
// segment-counter map belong to the handler thread that serves statistics requests, one at a time.
class L2Exporter : public BaseL2Vertical {
public:
    static constexpr const char* kCounterListPath = "/etc/quorin/pyr-exporter/SegmentStatsList.json";
    static constexpr const char* kTqdPath = "/dev/tqd";
    static constexpr const char* kVswitchPath = "/dev/vswitch";
    static constexpr uint32_t kModuleId = 2;
    static constexpr uint16_t kVdbId = 1;
    static constexpr size_t kBatchRecordSize = 552;
    static constexpr size_t kBatchRecords = 16;
    static constexpr size_t kMacTableEntries = 4097;
    static constexpr size_t kMacTableReplySize = 352350;
    static constexpr int kControlConnectionDown = -5000;

    // One 552-byte record of the control-path and switch-security batch.
    struct BatchRecord {
        uint8_t bytes[kBatchRecordSize];
    };

    L2Exporter(const boost::shared_ptr<pyr::keeldb::KeelDbClientExporter>& holder,
               const boost::shared_ptr<TransportNodeStatusReporter>& reporter,
               const boost::shared_ptr<pyr::smartnic::demux::SNDemuxUtil>& demux);
    ~L2Exporter() override;

    // Configuration-database callbacks.
    void ChannelStatusCallback(bool up);
    void MonitorCallback(const quorin::pyr::keeldb::MonitorUpdateMsg& update);
    void MonitorBarrierCallback();

    // Statistics (the TargetContext form answers nothing).
    void UpdateOnDemandStatistics(const std::vector<boost::shared_ptr<TargetContext>>& targets,
                                  boost::shared_ptr<IStatsStoreFactory> store) override;
    void UpdateOnDemandStatistics(const std::vector<boost::shared_ptr<TargetContextNew>>& targets,
                                  boost::shared_ptr<IStatsStoreFactory> store) override;
    void UpdatePollStatistics(PollStatType type, boost::shared_ptr<IStatsStoreFactory> store) override;

    // Pull handlers and the runtime status.
    void UpdateLogicalPortStatus(
        const Targets& targets,
        std::vector<boost::shared_ptr<quorin::pyr::agg_service::l2::HostLogicalPortStatusMsg>>& out) override;
    boost::optional<StatusPtr> GetLogicalPortStateGenericRuntimeMsg() override;
    void UpdateLogicalPortMacTable(
        const Targets& targets,
        std::vector<boost::shared_ptr<quorin::pyr::agg_service::l2::LogicalPortMacTableMsg>>& out) override;
    void UpdateMacTable(const Targets& targets,
                        std::vector<boost::shared_ptr<quorin::pyr::agg_service::l2::MacTableMsg>>& out) override;
    void UpdateVtepTable(const Targets& targets,
                         std::vector<boost::shared_ptr<quorin::pyr::agg_service::l2::VtepTableMsg>>& out) override;

    virtual void PopulateMacTable(std::string id, boost::shared_ptr<quorin::pyr::agg_service::l2::MacTableMsg>& msg);
    virtual void PopulateVtepTable(std::string id, boost::shared_ptr<quorin::pyr::agg_service::l2::VtepTableMsg>& msg);
    virtual void PopulateLogicalPortMacTable(
        std::string id, boost::shared_ptr<quorin::pyr::agg_service::l2::LogicalPortMacTableMsg>& msg);

    // The platform wrappers.
    virtual bool GetControlConnectionStatus(bool* isUp);
    virtual int MonitorGetAllCounters(uint32_t vni, ObsrvCounterList** out);
    virtual void FreeMonitorCountersList(ObsrvCounterList* list);
    virtual int GetVTEPTable(Ovl2SwitchList* switches, uint32_t vni, Ovl2Table** out);
    virtual void ReleaseVTEPTable(Ovl2Table* table);
    virtual int GetSwitches(Ovl2SwitchList** out);
    virtual void ReleaseSwitches(Ovl2SwitchList* list);
    virtual int GetBridgeTable(Ovl2SwitchList* switches, uint32_t vni, Ovl2Table** out);
    virtual void ReleaseBridgeTable(Ovl2Table* table);
    virtual bool GetLogicalPortStatusFromMerrow(std::string* reply);
    virtual int Open(const char* path, int flags);
    virtual int Close(int fd);
    virtual int Ioctl(int fd, int request, void* argument);
    virtual int GetSwSecExportStats(void* records, uint32_t count, void* error);
    virtual bool GetSNListForLogicalPort(const std::string& id, std::list<std::string>* smartNics);
    virtual bool GetSNListForLogicalSwitch(const std::string& id, std::list<std::string>* smartNics);

    // One agent query: fills the status map and, when given, the DVS-port map.
    bool GetLogicalPortMap(LogicalPortStatusMap* ports, DvsPortMap* dvsPorts, bool withDvsId);
    // GetLogicalPortMap without the ports the configuration database does not know.
    bool GetDvsLogicalPortMap(LogicalPortStatusMap* ports, DvsPortMap* dvsPorts, bool withDvsId);
    bool IsValidTarget(const std::string& id);
    bool FileExists(const std::string& path);
    // 0 with the segment's VNI, 1 for a segment the configuration database has not reported.
    int GetLswitchVNI(const std::string& id, uint32_t* vni);

    // Reads the agent's reply (its first line skipped) into the maps, as GetLogicalPortMap does.
    static void ReadLogicalPortLines(const std::string& reply, LogicalPortStatusMap* ports, DvsPortMap* dvsPorts,
                                     bool withDvsId);
    // Reads the counter-list file's "modules" and "counter_lists" into the two trees, logging as the constructor
    // does; a tree read before a failure stays.
    static void ReadCounterList(std::istream& in, const std::string& path, boost::property_tree::ptree& modules,
                                boost::property_tree::ptree& counterLists);

    // Statistics stages, on one batch of the port list.
    using PortIterator = LogicalPortStatusMap::const_iterator;
    void UpdateStatistics(const LogicalPortStatusMap& ports, const DvsPortMap& dvsPorts,
                          const boost::shared_ptr<IStatsStoreFactory>& store);
    void UpdateDfwDropStats(PortIterator first, size_t count, const boost::shared_ptr<IStatsStoreFactory>& store,
                            PortStatisticsMap* stats);
    void UpdateTQDStats(PortIterator first, size_t count, const boost::shared_ptr<IStatsStoreFactory>& store,
                        PortStatisticsMap* stats, const DvsPortMap& dvsPorts);
    void UpdateSwSecStats(PortIterator first, size_t count, const boost::shared_ptr<IStatsStoreFactory>& store,
                          PortStatisticsMap* stats, const DvsPortMap& dvsPorts);
    void UpdateMacLearningStats(PortIterator first, size_t count, const boost::shared_ptr<IStatsStoreFactory>& store,
                                PortStatisticsMap* stats);
    void UpdatePortStatistics(PortStatisticsMap* stats, const boost::shared_ptr<IStatsStoreFactory>& store);
    void SegmentDPStatsHandler(const boost::shared_ptr<TargetContextNew>& target,
                               const boost::shared_ptr<IStatsStoreFactory>& store);

    // Copies a counter list of the observability library into the segment-counter map, then builds the vector
    // of the counters the counter-list file selects, in its order (0 for a counter not there) and empties the
    // map.
    std::vector<int64_t> SegmentCounterValues(const ObsrvCounterList* list);
    // The entries of a logical-port MAC-table reply of `size` bytes into the message.
    static void ReadLogicalPortMacReply(const uint8_t* reply, size_t size, const std::string& portId,
                                        quorin::pyr::agg_service::l2::LogicalPortMacTableMsg& msg);
    static void ReadBridgeTable(const Ovl2Table& table, quorin::pyr::agg_service::l2::MacTableMsg& msg);
    static void ReadVtepTable(const Ovl2Table& table, quorin::pyr::agg_service::l2::VtepTableMsg& msg);

    const std::vector<BatchRecord>& BatchBufferForTest() const { return statsBuffer_; }
    const boost::property_tree::ptree& ModulesForTest() const { return modules_; }
    const boost::property_tree::ptree& CounterListsForTest() const { return counterLists_; }

private:
    // The attachment key of a known port; false for a port the configuration database has not reported.
    bool AttachmentKey(const std::string& portId, std::string* key);
    bool ControlConnectionUp(const char* operation);
    int PortState(const LogicalPortStatusRecord& record, bool controlUp);
    template <typename Msg>
    bool SegmentTables(const char* operation, const std::string& id, Msg& msg, Ovl2SwitchList** switches,
                       uint32_t* vni);
    void CloseVswitch(int fd, const char* operation);

    LogicalExporterUtil agentClient_;
    std::vector<BatchRecord> statsBuffer_;
    // Per batch slot, whether the port's attachment key is its own id, read with the batch's attachment keys
    // so that the MAC-learning stage need not look each port up again; owned as the batch buffer.
    std::array<bool, kBatchRecords> macLearningSlots_{};
    boost::shared_ptr<pyr::keeldb::KeelDbClientExporter> holder_;
    boost::shared_ptr<TransportNodeStatusReporter> reporter_;
    boost::recursive_mutex mutex_;
    boost::unordered_map<std::string, uint32_t> segmentVnis_;
    bool fullSync_ = false;
    boost::unordered_map<std::string, std::string, pyr::TextHash> portAttachments_;
    std::string counterListPath_;
    boost::property_tree::ptree modules_;
    boost::property_tree::ptree counterLists_;
    boost::unordered_map<std::string, boost::unordered_map<std::string, uint64_t>> segmentCounters_;
    boost::shared_ptr<pyr::smartnic::demux::SNDemuxUtil> demux_;
};

// The uuid text of two halves, each most significant byte first.
std::string UuidHalvesToString(uint64_t left, uint64_t right);
// Joins the next 15 tokens with single blanks into *out; false (with what was appended, each token followed by a
// blank) when fewer are left.
bool JoinStreamTokens(std::istream_iterator<std::string>& tokens, std::string* out);
