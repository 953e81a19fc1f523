// The layer-2 exporter's statistics: the summation poll and on-demand requests, the four per-port sources read in
// batches of 16 ports, and the selected counters of each segment.
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <tuple>

#include "dfw/DfwMetricsStore.h"
#include "platform/base/RecordBytes.h"
#include "platform/swsec/SwSecStats.h"
#include "verticals/logical/L2Exporter.h"
#include "verticals/logical/L2ExporterLog.h"

namespace {

// These two values select the branch for a target's statType in the on-demand handler and also
// name the kind of store asked of the factory, so one number has to serve both uses.
constexpr int kPortStatType = 1;
constexpr int kSegmentStatType = 2;
constexpr int kTqdPortStats = 1;
constexpr int kVswitchMacLearning = 4124;
// The length of a full batch, 16 records of 552 bytes, which is 8832 bytes.
constexpr uint32_t kTqdBufferLength = L2Exporter::kBatchRecords * L2Exporter::kBatchRecordSize;
constexpr uint32_t kMacLearningInputSize = 268;
constexpr uint32_t kMacLearningOutputSize = 52;

// Reads an unsigned 64-bit value at a byte offset. Offsets such as 116 and 124 are not multiples
// of 8, so the value is loaded through LoadField and not through a cast pointer.
uint64_t Field(const uint8_t* record, size_t offset) { return pyr::LoadField<uint64_t>(record + offset); }

// The status word follows the two id texts (48 + 64 = 112) and the counters start right behind it
// at 116. The stages take 0 as a usable record and any other value as a failure of that one port.
uint32_t Status(const uint8_t* record) { return pyr::LoadField<uint32_t>(record + 112); }

// Both views point into the batch record and copy nothing, so they hold only until the batch
// buffer is written or assigned again.
std::string_view DvsPortIdOf(const uint8_t* record) { return pyr::FixedTextView(record, 48); }
std::string_view DvsIdOf(const uint8_t* record) { return pyr::FixedTextView(record + 48, 64); }

// Equal to a DvsPortKey exactly when its two texts are; the map's hasher gives a pair of views the hash of the
// pair of strings with the same texts.
using DvsPortKeyView = std::pair<std::string_view, std::string_view>;
struct DvsPortKeyViewEqual {
    bool operator()(const DvsPortKeyView& view, const DvsPortKey& key) const {
        return view.first == key.first && view.second == key.second;
    }
};

// Writes counters 1 to 12 in two groups of six built alike. The third of each group is its first
// plus one more field, and the sixth is its fourth and fifth plus one more: with 5 at offset 124,
// 2 at 140 and 1 at 156, c[0] is 3 and c[2] is 8. Values are assigned, not added, so a second
// record for the same port replaces the first.
void SetControlPathCounters(PortStatisticsMap& stats, const std::string& port, const uint8_t* r) {
    PortStatistics& c = stats[port];
    c[0] = Field(r, 140) + Field(r, 156);
    // This source gives nothing for counters 2 and 8. They stay in place as 0, because a counter
    // is known only by its position.
    c[1] = 0;
    c[2] = Field(r, 124) + Field(r, 140) + Field(r, 156);
    c[3] = Field(r, 132) + Field(r, 148);
    c[4] = Field(r, 212) + Field(r, 228);
    c[5] = Field(r, 116) + Field(r, 132) + Field(r, 148) + Field(r, 212) + Field(r, 228);
    c[6] = Field(r, 188) + Field(r, 204);
    c[7] = 0;
    c[8] = Field(r, 172) + Field(r, 188) + Field(r, 204);
    c[9] = Field(r, 180) + Field(r, 196);
    c[10] = Field(r, 220) + Field(r, 236);
    c[11] = Field(r, 164) + Field(r, 180) + Field(r, 196) + Field(r, 220) + Field(r, 236);
}

// Writes counters 13 to 22 and 28 to 36. The gap, counters 23 to 27, belongs to the MAC-learning
// stage (23 to 25) and the firewall stage (26 and 27). No two sources write the same index, so
// they can all fill one shared entry for a port.
void SetSwitchSecurityCounters(PortStatisticsMap& stats, const std::string& port, const uint8_t* r) {
    PortStatistics& c = stats[port];
    static const size_t kOffsets13To22[] = {260, 204, 212, 220, 228, 116, 124, 132, 140, 148};
    // The table holds the offsets in counter order, not in record order: i = 0 puts offset 260
    // into counter 13 (index 12), and i = 9 puts offset 148 into counter 22 (index 21).
    for (size_t i = 0; i < 10; ++i) {
        c[12 + i] = Field(r, kOffsets13To22[i]);
    }
    // Eight adjacent fields: counter 28 (index 27) comes from offset 456 and counter 35 (index 34)
    // from offset 512.
    for (size_t i = 0; i < 8; ++i) {
        c[27 + i] = Field(r, 456 + 8 * i);
    }
    // The last counter sums the three fields just before that run and the two just after it.
    c[35] = Field(r, 432) + Field(r, 440) + Field(r, 448) + Field(r, 520) + Field(r, 528);
}

// Guard shared by the stages: a null map is logged under the calling stage's name, and the stage
// then returns before it opens a device or calls a library.
bool StatsMapGiven(PortStatisticsMap* stats, const char* operation) {
    if (stats == nullptr) {
        L2_LOG(kError, "QEN12002").put("[L2Exporter][%s] Should provide lport stats map", operation);
        return false;
    }
    return true;
}

}  // namespace

// The DVS id comes first and the port id second, as in DvsPortKey; swapped arguments would simply
// find nothing. Compare the result with end() of the same map.
DvsPortMap::const_iterator FindDvsPort(const DvsPortMap& dvsPorts, std::string_view dvsId, std::string_view dvsPortId) {
    return dvsPorts.find(DvsPortKeyView(dvsId, dvsPortId), pyr::TextPairHash(), DvsPortKeyViewEqual());
}

void L2Exporter::UpdateOnDemandStatistics(const std::vector<boost::shared_ptr<TargetContext>>&,
                                          boost::shared_ptr<IStatsStoreFactory>) {}

// Serves the periodic request for all ports. It reads the port maps once, drops the ports
// GetSNListForLogicalPort refuses and passes the rest to UpdateStatistics. Segments are not
// covered here, only by the on-demand form.
void L2Exporter::UpdatePollStatistics(PollStatType type, boost::shared_ptr<IStatsStoreFactory> store) {
    static const char* const kOp = "UpdatePollStatistics";
    L2_LOG(kVerbose, nullptr)
        .put("[L2Exporter][%s] L2 exporter: UpdatePollStatistics statType %d", kOp, static_cast<int>(type));
    if (type != PollStatType::SUMMATION) {
        L2_LOG(kVerbose, nullptr)
            .put("[L2Exporter][%s] Unsupported stat type %d expected %d", kOp, static_cast<int>(type), 1);
        return;
    }
    LogicalPortStatusMap ports;
    DvsPortMap dvsPorts;
    // The last argument asks for the DVS ids too. UpdateStatistics writes them into the batch
    // records, and they are half of the key that leads from a record back to its port.
    if (!GetDvsLogicalPortMap(&ports, &dvsPorts, true)) {
        return;
    }
    std::list<std::string> smartNics;
    for (auto it = ports.begin(); it != ports.end();) {
        // Only the returned bool matters here, the list itself is not read. erase() hands back the
        // following element, so the iterator stays valid whether the port is kept or dropped.
        it = GetSNListForLogicalPort(it->first, &smartNics) ? std::next(it) : ports.erase(it);
    }
    UpdateStatistics(ports, dvsPorts, store);
}

// Segment targets are answered one by one inside the loop, while port targets are only collected
// and then read together, so that they share batches. Null targets are skipped, and an unknown
// type is logged without ending the request.
void L2Exporter::UpdateOnDemandStatistics(const std::vector<boost::shared_ptr<TargetContextNew>>& targets,
                                          boost::shared_ptr<IStatsStoreFactory> store) {
    static const char* const kOp = "UpdateOnDemandStatistics";
    if (targets.empty()) {
        L2_LOG(kVerbose, nullptr).put("[L2Exporter][%s] targetIdList is empty", kOp);
        return;
    }
    L2_LOG(kVerbose, nullptr)
        .put("[L2Exporter][%s] targetIdListNew size %lu", kOp, static_cast<unsigned long>(targets.size()));
    LogicalPortStatusMap ports;
    DvsPortMap dvsPorts;
    bool portsRead = false;
    LogicalPortStatusMap selection;
    std::list<std::string> smartNics;
    for (const boost::shared_ptr<TargetContextNew>& target : targets) {
        if (!target) {
            continue;
        }
        const int type = target->metaData.statType;
        if (type == kPortStatType) {
            // The agent is asked at the first port target and at most once per successful request,
            // so a request for segments alone costs no agent query. If the query fails the whole
            // request ends: segments earlier in the list have been answered, later ones are not.
            if (!portsRead) {
                if (!GetDvsLogicalPortMap(&ports, &dvsPorts, true)) {
                    return;
                }
                portsRead = true;
            }
            auto it = ports.find(target->targetId);
            if (it != ports.end() && GetSNListForLogicalPort(it->first, &smartNics)) {
                // The selection is keyed by port id, so a port named twice in the request is read
                // and reported once.
                selection.insert(*it);
            }
        } else if (type == kSegmentStatType) {
            SegmentDPStatsHandler(target, store);
        } else {
            L2_LOG(kInfo, nullptr).put("[L2Exporter][%s] Unsupported stat type: %d", kOp, type);
        }
    }
    if (!selection.empty()) {
        UpdateStatistics(selection, dvsPorts, store);
    }
}

// Runs the sources over the ports in batches and hands over each batch's counters before starting
// the next. The batch buffer and the slot flags are reused from batch to batch, so a batch must be
// finished before the next one is prepared.
void L2Exporter::UpdateStatistics(const LogicalPortStatusMap& ports, const DvsPortMap& dvsPorts,
                                  const boost::shared_ptr<IStatsStoreFactory>& store) {
    static const char* const kOp = "UpdateStatistics";
    L2_LOG(kVerbose, nullptr)
        .put("[L2Exporter][%s] L2 exporter: Update statistics numtargets %lu", kOp,
             static_cast<unsigned long>(ports.size()));
    if (ports.empty()) {
        return;
    }
    auto first = ports.begin();
    for (size_t index = 0; index < ports.size(); index += kBatchRecords) {
        // The last batch may be short: 40 ports give batches of 16, 16 and 8.
        const size_t count = std::min(kBatchRecords, ports.size() - index);
        // Every slot is zeroed whole, status included: a stage that reads the status of a record the earlier
        // stages did not fill must not see an older batch's.
        statsBuffer_.assign(count, BatchRecord{});
        // This copy walks through the batch while `first` keeps pointing at its start for the
        // stages below. After the loop it stands on the next batch's first port and becomes the
        // new `first`.
        auto port = first;
        {
            // The lock covers only the lookups in the attachment map. It is released before the
            // stages run, since they make device and library calls.
            boost::recursive_mutex::scoped_lock lock(mutex_);
            for (size_t slot = 0; slot < count; ++slot, ++port) {
                // The flags outlive a batch, so each is reset before the empty-id check can skip
                // the slot; otherwise it would keep the previous batch's answer.
                macLearningSlots_[slot] = false;
                if (port->first.empty()) {
                    continue;
                }
                uint8_t* record = statsBuffer_[slot].bytes;
                auto attachment = portAttachments_.find(port->first);
                const bool known = attachment != portAttachments_.end();
                pyr::WriteFixedText(record, 48, known ? attachment->second : "");
                pyr::WriteFixedText(record + 48, 64, port->second.dvsId);
                // True only when the attachment key equals the port's own id. This is what lets
                // the MAC-learning stage put the port id into its request where a DVS port id
                // belongs.
                macLearningSlots_[slot] = known && attachment->second == port->first;
            }
        }
        L2_LOG(kVerbose, nullptr)
            .put("[L2Exporter][%s] Getting stats for %u ports, idx %lu", kOp, static_cast<unsigned>(count),
                 static_cast<unsigned long>(index));
        PortStatisticsMap stats;
        // The order matters. The control-path and switch-security stages use the same records one
        // after the other, the MAC-learning stage checks the status they leave behind, and the
        // hand-over comes last, when the port entries are complete. Without DVS-port entries no
        // record could be matched to a port, so those two stages are left out.
        UpdateDfwDropStats(first, count, store, &stats);
        if (!dvsPorts.empty()) {
            UpdateTQDStats(first, count, store, &stats, dvsPorts);
            UpdateSwSecStats(first, count, store, &stats, dvsPorts);
        }
        UpdateMacLearningStats(first, count, store, &stats);
        UpdatePortStatistics(&stats, store);
        first = port;
    }
    L2_LOG(kVerbose, nullptr)
        .put("[L2Exporter][%s] Done with %lu stats", kOp, static_cast<unsigned long>(ports.size()));
}

// Asks the firewall metrics by port id and does not touch the batch buffer. A port with no metrics
// gets no entry from this stage.
void L2Exporter::UpdateDfwDropStats(PortIterator first, size_t count, const boost::shared_ptr<IStatsStoreFactory>&,
                                    PortStatisticsMap* stats) {
    static const char* const kOp = "UpdateDfwDropStats";
    if (!StatsMapGiven(stats, kOp)) {
        return;
    }
    for (size_t i = 0; i < count; ++i, ++first) {
        uint64_t rxDrops = 0;
        uint64_t txDrops = 0;
        if (!pyr::dfw::GetLspDfwDropStats(first->first, rxDrops, txDrops)) {
            continue;
        }
        // The port's record, created with all 36 counters at 0 the first time a source writes one.
        PortStatistics& counters = (*stats)[first->first];
        // Transmit comes before receive here: counter 26 is txDrops and counter 27 is rxDrops, the
        // reverse of the argument order in the call above.
        counters[25] = txDrops;
        counters[26] = rxDrops;
        L2_LOG(kVerbose, nullptr)
            .put("[L2Exporter][%s] DFW packet drop stats for lspId %s: rxPktDropDfw(%lu), txPktDropDfw(%lu)", kOp,
                 first->first.c_str(), static_cast<unsigned long>(rxDrops), static_cast<unsigned long>(txDrops));
    }
}

// The device fills the batch records in place, then each record is matched to its port by the two
// ids it carries. The slot number is not used for that, so the port iterator is not needed.
void L2Exporter::UpdateTQDStats(PortIterator, size_t count, const boost::shared_ptr<IStatsStoreFactory>& store,
                                PortStatisticsMap* stats, const DvsPortMap& dvsPorts) {
    static const char* const kOp = "UpdateTQDStats";
    if (!StatsMapGiven(stats, kOp)) {
        return;
    }
    int fd = Open(kTqdPath, O_RDWR);
    if (fd < 0) {
        L2_LOG(kError, "QEN12103").put("[L2Exporter][%s] Failed to open chardev: %s", kOp, strerror(errno));
        return;
    }
    // Asked once for the batch; the answer is then applied to each matched port in the loop.
    const bool controlUp = ControlConnectionUp(kOp);
    // Request layout: the record count at 0, the buffer length at 4 and the buffer address at 8.
    // The address is taken from the vector, so the buffer must not be resized between here and the
    // ioctl.
    uint8_t request[16] = {};
    pyr::StoreField<uint32_t>(request, static_cast<uint32_t>(count));
    pyr::StoreField<uint32_t>(request + 4, kTqdBufferLength);
    pyr::StoreField<uint64_t>(request + 8, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(statsBuffer_.data())));
    if (Ioctl(fd, kTqdPortStats, request) == -1) {
        // Logged before Close, because closing may change errno.
        L2_LOG(kError, "QEN12104").put("[L2Exporter][%s] ioctl error status: %s", kOp, strerror(errno));
        Close(fd);
        return;
    }
    L2_LOG(kVerbose, nullptr).put("[L2Exporter][%s] Got dvport stats for %u ports", kOp, static_cast<unsigned>(count));
    for (size_t slot = 0; slot < count; ++slot) {
        const uint8_t* record = statsBuffer_[slot].bytes;
        const std::string_view dvsPortId = DvsPortIdOf(record);
        const int dvsPortIdSize = static_cast<int>(dvsPortId.size());
        L2_LOG(kVerbose, nullptr)
            .put("[L2Exporter][%s] Running for port %u %.*s", kOp, static_cast<unsigned>(slot), dvsPortIdSize,
                 dvsPortId.data());
        auto found = FindDvsPort(dvsPorts, DvsIdOf(record), dvsPortId);
        if (found == dvsPorts.end()) {
            L2_LOG(kVerbose, nullptr)
                .put("[L2Exporter][%s] Unable to find lsp id by dvport id [%.*s]", kOp, dvsPortIdSize,
                     dvsPortId.data());
            continue;
        }
        const std::string& portId = found->second;
        L2_LOG(kVerbose, nullptr).put("[L2Exporter][%s] Filling stats for targetId: %s", kOp, portId.c_str());
        // The store is fetched here for the error below, not for the counters, which go into the
        // map and reach the store in UpdatePortStatistics. A port without a store is skipped.
        boost::shared_ptr<ITargetStatsStore> target = store->GetTargetStatsStore(kPortStatType, portId, "");
        if (!target) {
            L2_LOG(kError, "QEN12002")
                .put("[L2Exporter][%s] targetId %s Got null statistics store ptr", kOp, portId.c_str());
            continue;
        }
        if (uint32_t status = Status(record)) {
            L2_LOG(kError, "QEN12104")
                .put("[L2Exporter][%s] ioctl returned status 0x%x for LPID %s\n", kOp, status, portId.c_str());
        } else {
            SetControlPathCounters(*stats, portId, record);
        }
        // A lost control connection adds an error to the port but does not discard the counters
        // just taken.
        if (!controlUp) {
            L2_LOG(kWarning, nullptr).put("[L2Exporter][%s] Control connection for %s is down", kOp, portId.c_str());
            target->AddError(kControlConnectionDown);
        }
    }
    if (Close(fd) == -1) {
        L2_LOG(kError, "QEN12002").put("[L2Exporter][%s] Error closing chardev status %s", kOp, strerror(errno));
    }
}

// Passes the same records to the switch-security library. Both stages read some of the same
// offsets, 116 to 148 among them, for different counters, so the control-path values must already
// be copied into the map when this runs.
void L2Exporter::UpdateSwSecStats(PortIterator, size_t count, const boost::shared_ptr<IStatsStoreFactory>&,
                                  PortStatisticsMap* stats, const DvsPortMap& dvsPorts) {
    static const char* const kOp = "UpdateSwSecStats";
    if (!StatsMapGiven(stats, kOp)) {
        return;
    }
    char error[SWSEC_ERROR_SIZE] = {};
    // A nonzero result gives up this source for the whole batch, while a nonzero status in a
    // record, checked below, costs only that port.
    if (int result = GetSwSecExportStats(statsBuffer_.data(), static_cast<uint32_t>(count), error)) {
        L2_LOG(kError, "QEN12003")
            .put("[L2Exporter][%s] Failed to get Switch security stats, err = %s (%d)", kOp,
                 pyr::ReadFixedText(error, sizeof error).c_str(), result);
        return;
    }
    for (size_t slot = 0; slot < count; ++slot) {
        const uint8_t* record = statsBuffer_[slot].bytes;
        auto found = FindDvsPort(dvsPorts, DvsIdOf(record), DvsPortIdOf(record));
        if (found == dvsPorts.end()) {
            continue;
        }
        const std::string& portId = found->second;
        L2_LOG(kVerbose, nullptr).put("[L2Exporter][%s] Filling stats for targetId: %s\n", kOp, portId.c_str());
        if (uint32_t status = Status(record)) {
            L2_LOG(kError, "QEN12003")
                .put("[L2Exporter][%s] Failed to get stats for port %s, status 0x%x", kOp, portId.c_str(), status);
            continue;
        }
        SetSwitchSecurityCounters(*stats, portId, record);
    }
}

// Makes one ioctl per port, with buffers of its own. Slots and ports advance together, since the
// flag and the batch record are found by slot and the ids by port.
void L2Exporter::UpdateMacLearningStats(PortIterator first, size_t count, const boost::shared_ptr<IStatsStoreFactory>&,
                                        PortStatisticsMap* stats) {
    static const char* const kOp = "UpdateMacLearningStats";
    if (!StatsMapGiven(stats, kOp)) {
        return;
    }
    int fd = Open(kVswitchPath, O_RDONLY);
    if (fd < 0) {
        L2_LOG(kError, "QEN12104").put("[L2Exporter][%s] Failed to open chardev: %s", kOp, strerror(errno));
        return;
    }
    for (size_t slot = 0; slot < count; ++slot, ++first) {
        const std::string& portId = first->first;
        if (portId.empty()) {
            continue;
        }
        if (!macLearningSlots_[slot]) {
            L2_LOG(kVerbose, nullptr).put("[L2Exporter][%s] DVPort does not support mac learning.", kOp);
            continue;
        }
        // Both buffers are fresh and zeroed for each port, so nothing is carried over from the one
        // before. The DVS id takes the first 64 bytes and the port id 48 bytes from offset 128;
        // the rest stays 0.
        uint8_t input[kMacLearningInputSize] = {};
        uint8_t output[kMacLearningOutputSize] = {};
        pyr::WriteFixedText(input, 64, first->second.dvsId);
        pyr::WriteFixedText(input + 128, 48, portId);
        // The block passed to the ioctl holds the two sizes at 0 and 4 and the two buffer
        // addresses at 8 and 16, 24 bytes in all.
        uint8_t block[24] = {};
        pyr::StoreField<uint32_t>(block, kMacLearningInputSize);
        pyr::StoreField<uint32_t>(block + 4, kMacLearningOutputSize);
        pyr::StoreField<uint64_t>(block + 8, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(input)));
        pyr::StoreField<uint64_t>(block + 16, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(output)));
        // A failed call ends the stage for the rest of the batch. Ports already handled keep their
        // counters.
        if (Ioctl(fd, kVswitchMacLearning, block) == -1) {
            L2_LOG(kError, "QEN12104")
                .put("[L2Exporter][%s] ioctl error for %s: %s", kOp, portId.c_str(), strerror(errno));
            Close(fd);
            return;
        }
        // This is the status in the batch record, left by the earlier stages, not one from the
        // reply just received. If it is nonzero, the reply is dropped.
        if (uint32_t status = Status(statsBuffer_[slot].bytes)) {
            L2_LOG(kError, "QEN12104")
                .put("[L2Exporter][%s] statsRequestBuf status 0x%x for LPID %s", kOp, status, portId.c_str());
            continue;
        }
        PortStatistics& counters = (*stats)[portId];
        counters[22] = pyr::LoadField<uint64_t>(output + 20);
        counters[23] = pyr::LoadField<uint64_t>(output + 12);
        // Counter 25 is only 32 bits wide in the reply and is widened here; the two before it are
        // read as 64 bits.
        counters[24] = pyr::LoadField<uint32_t>(output + 8);
    }
    if (Close(fd) == -1) {
        L2_LOG(kError, "QEN12002").put("[L2Exporter][%s] Error closing chardev status: %s", kOp, strerror(errno));
    }
}

// Hands each port's 36 values to its store by position. Only ports for which some stage made an
// entry appear, and a counter whose source failed or was skipped goes out as 0.
void L2Exporter::UpdatePortStatistics(PortStatisticsMap* stats, const boost::shared_ptr<IStatsStoreFactory>& store) {
    static const char* const kOp = "UpdatePortStatistics";
    if (!StatsMapGiven(stats, kOp)) {
        return;
    }
    L2_LOG(kVerbose, nullptr)
        .put("[L2Exporter][%s] L2 exporter: Update port statistics numtargets %lu", kOp,
             static_cast<unsigned long>(stats->size()));
    // One vector's room for every entry: the store copies what it keeps.
    std::vector<int64_t> values;
    values.reserve(std::tuple_size<PortStatistics>::value);
    for (const auto& entry : *stats) {
        const std::string& portId = entry.first;
        const PortStatistics& counters = entry.second;
        boost::shared_ptr<ITargetStatsStore> target = store->GetTargetStatsStore(kPortStatType, portId, "");
        if (!target) {
            continue;
        }
        values.assign(counters.begin(), counters.end());
        target->AddStats(values, false);
        // Leaves before the lines below are put together when verbose logging is off.
        if (pyr::Logger::logLevel < aggsvc_log::kVerbose) {
            continue;
        }
        // Takes the counter number, which starts at 1, so c(36) reads index 35.
        auto c = [&counters](int n) { return static_cast<unsigned long>(counters[n - 1]); };
        L2_LOG(kVerbose, nullptr).put("[L2Exporter][%s] L2 exporter: UpdatePortStatistics %s\n", kOp, portId.c_str());
        L2_LOG(kVerbose, nullptr)
            .put("[L2Exporter][%s] 1-%lu, 2-%lu, 3-%lu, 4-%lu, 5-%lu\n", kOp, c(1), c(2), c(3), c(4), c(5));
        L2_LOG(kVerbose, nullptr)
            .put("[L2Exporter][%s] 6-%lu, 7-%lu, 8-%lu, 9-%lu, 10-%lu\n", kOp, c(6), c(7), c(8), c(9), c(10));
        L2_LOG(kVerbose, nullptr)
            .put("[L2Exporter][%s] 11-%lu, 12-%lu, 13-%lu, 14-%lu, 15-%lu\n", kOp, c(11), c(12), c(13), c(14), c(15));
        L2_LOG(kVerbose, nullptr)
            .put("[L2Exporter][%s] 16-%lu, 17-%lu, 18-%lu, 19-%lu, 20-%lu\n", kOp, c(16), c(17), c(18), c(19), c(20));
        L2_LOG(kVerbose, nullptr)
            .put("[L2Exporter][%s] 21-%lu, 22-%lu, 23-%lu, 24-%lu, 25-%lu\n", kOp, c(21), c(22), c(23), c(24), c(25));
        L2_LOG(kVerbose, nullptr).put("[L2Exporter][%s] 26-%lu, 27-%lu\n", kOp, c(26), c(27));
        L2_LOG(kVerbose, nullptr)
            .put("[L2Exporter][%s] 28-%lu, 29-%lu, 30-%lu, 31-%lu, 32-%lu\n", kOp, c(28), c(29), c(30), c(31), c(32));
        L2_LOG(kVerbose, nullptr)
            .put("[L2Exporter][%s] 33-%lu, 34-%lu, 35-%lu, 36-%lu\n", kOp, c(33), c(34), c(35), c(36));
    }
}

// On a miss *vni is left as it was, so callers must check the result before using it.
int L2Exporter::GetLswitchVNI(const std::string& id, uint32_t* vni) {
    boost::recursive_mutex::scoped_lock lock(mutex_);
    auto it = segmentVnis_.find(id);
    if (it == segmentVnis_.end()) {
        return 1;
    }
    *vni = it->second;
    L2_LOG(kVerbose, nullptr).put("[L2Exporter][%s] Get vni for LS %s: %u", "GetLswitchVNI", id.c_str(), *vni);
    return 0;
}

// Answers one segment: its VNI, then the SmartNIC check, then the library's counters for that VNI.
// The cheap refusals come first, so a segment that is not reported here never causes a counter
// list to be fetched.
void L2Exporter::SegmentDPStatsHandler(const boost::shared_ptr<TargetContextNew>& target,
                                       const boost::shared_ptr<IStatsStoreFactory>& store) {
    static const char* const kOp = "SegmentDPStatsHandler";
    const std::string& id = target->targetId;
    uint32_t vni = 0;
    if (GetLswitchVNI(id, &vni) != 0) {
        L2_LOG(kError, "QEN12003").put("[L2Exporter][%s] Failed to get VNI for LS %s", kOp, id.c_str());
        return;
    }
    std::list<std::string> smartNics;
    if (!GetSNListForLogicalSwitch(id, &smartNics)) {
        return;
    }
    ObsrvCounterList* list = nullptr;
    if (MonitorGetAllCounters(vni, &list) != 0) {
        L2_LOG(kError, "QEN12104").put("[L2Exporter][%s] Failed to get LS stats for VNI %u", kOp, vni);
        return;
    }
    // From here on the list is held and has to be released on both ways out, with a store or
    // without.
    boost::shared_ptr<ITargetStatsStore> segmentStore = store->GetTargetStatsStore(kSegmentStatType, id, "");
    if (!segmentStore) {
        FreeMonitorCountersList(list);
        return;
    }
    // The values are copied out of the list before it is freed in the next step.
    segmentStore->AddStats(SegmentCounterValues(list), false);
    FreeMonitorCountersList(list);
}

std::vector<int64_t> L2Exporter::SegmentCounterValues(const ObsrvCounterList* list) {
    static const char* const kOp = "SegmentDPStatsHandler";
    const auto* block = reinterpret_cast<const uint8_t*>(list);
    // A null list counts as having no modules. The result then still has a 0 for each selected
    // counter, so its length does not depend on what the library returned.
    const uint32_t modules = block == nullptr ? 0 : pyr::LoadField<uint32_t>(block);
    for (uint32_t m = 0; m < modules; ++m) {
        // The list is a 4-byte module count followed by the module blocks without gaps. A block
        // has its name at 0, its counter count at 64 and the address of a separate counter array
        // at 72.
        const uint8_t* module = block + 4 + m * OBSRVQRK_MODULE_SIZE;
        const std::string moduleName = pyr::ReadFixedText(module, OBSRVQRK_NAME_SIZE);
        const uint32_t counters = pyr::LoadField<uint32_t>(module + 64);
        const auto* array =
            reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(pyr::LoadField<uint64_t>(module + 72)));
        auto& table = segmentCounters_[moduleName];
        for (uint32_t c = 0; c < counters && array != nullptr; ++c) {
            const uint8_t* counter = array + c * OBSRVQRK_COUNTER_SIZE;
            const std::string name = pyr::ReadFixedText(counter, OBSRVQRK_NAME_SIZE);
            const uint64_t value = pyr::LoadField<uint64_t>(counter + 64);
            // If a name occurs twice within a module, the later value wins.
            table[name] = value;
            L2_LOG(kVerbose, nullptr)
                .put("[L2Exporter][%s] Map entry [%s]-%s: [%llu]", kOp, moduleName.c_str(), name.c_str(),
                     static_cast<unsigned long long>(value));
        }
    }
    std::vector<int64_t> values;
    // The configured order, not the library's, decides the positions. With module A selecting x
    // and y, and B selecting z, a list holding only y = 7 and z = 9 gives 0, 7, 9.
    for (const auto& entry : modules_) {
        const std::string moduleName = entry.second.data();
        auto names = counterLists_.get_child_optional(boost::property_tree::ptree::path_type(moduleName, '.'));
        if (!names) {
            // A module without a counter list adds nothing, not even zeros, so the values of the
            // modules after it move up.
            L2_LOG(kWarning, nullptr).put("[L2Exporter][%s] Module %s has no counter list", kOp, moduleName.c_str());
            continue;
        }
        auto module = segmentCounters_.find(moduleName);
        for (const auto& name : *names) {
            const std::string counterName = name.second.data();
            if (module != segmentCounters_.end()) {
                auto counter = module->second.find(counterName);
                if (counter != module->second.end()) {
                    L2_LOG(kVerbose, nullptr)
                        .put("[L2Exporter][%s] Pushed counter [%s]-%s: [%llu]", kOp, moduleName.c_str(),
                             counterName.c_str(), static_cast<unsigned long long>(counter->second));
                    values.push_back(static_cast<int64_t>(counter->second));
                    continue;
                }
            }
            L2_LOG(kVerbose, nullptr)
                .put("[L2Exporter][%s] Counter [%s]-%s, not found", kOp, moduleName.c_str(), counterName.c_str());
            // The 0 holds the place of the missing counter and keeps those after it at their
            // positions.
            values.push_back(0);
        }
    }
    // Emptied for the next segment, which would otherwise report this one's value for a counter
    // missing from its own list.
    segmentCounters_.clear();
    return values;
}
