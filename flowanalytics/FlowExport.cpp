// The aggregator's export: the flow tables and metrics to the Kafka client and to the operator's dump files.
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <ostream>
#include <string>

#include "core/HostPath.h"
#include "core/RegularFile.h"
#include "core/ovs/OvsJson.h"
#include "flowanalytics/CDFWFlowAggregator.h"
#include "flowanalytics/CDFWKafkaClient.h"
#include "flowanalytics/CDFWLumoConfigProfile.h"
#include "flowanalytics/CDFWLumoManager.h"
#include "flowanalytics/LumoClock.h"
#include "flowanalytics/LumoLog.h"
#include "proto/lumo.pb.h"

namespace pyr::lumo {

namespace {

// Sends the flow tables and the traffic counters to the Kafka client, and writes them to files
// while a dump is pending. DumpFlows() either writes the aggregated flows at once or arms a
// pending dump, which the next five runs of Export() carry out and count down. ExportFlowRecords()
// converts and writes the records for exports and for immediate protobuf dumps. ExportMetrics()
// has to follow Export(), since its file number relies on the countdown already made. mutex_
// guards the tables, the counters and the dump state.
constexpr uint8_t kDumpExports = 5;

// A dump file where the operator said, put in place whole when it is finished: a full disk, a failure or a stop
// leaves the file that was there. Anyone may have planted a file there first: only a regular file is replaced,
// never through a link, and nothing opens a FIFO (which would block the command socket or the export).
class DumpFile : public RegularFileWriter {
public:
    // The mode lets the owner read and write, the group read, and gives others no access.
    explicit DumpFile(const std::string& path) : RegularFileWriter(HostPath(path), 0640) {}

    static const char* Text(int error) { return std::strerror(error); }
    // Closes the file; a failed write or close is logged with the text given and the system error text.
    bool Finish(const char* failure) {
        const int error = Close();
        if (error != 0) {
            LUMO_LOG(3).put(failure, Text(error));
            return false;
        }
        return true;
    }
};

constexpr const char* kDumpWriteFailed = "pyrlorix:Dump flows file write failed: %s";

// The dump file at the path, or none when it cannot be opened (logged).
std::unique_ptr<DumpFile> OpenDump(const std::string& path) {
    auto dump = std::make_unique<DumpFile>(path);
    // The constructor does not report a failed open; a null stream does, and Error() then holds
    // the reason.
    if (dump->Stream() == nullptr) {
        LUMO_LOG(3).put("pyrlorix:Dump flows file open failed: %s", DumpFile::Text(dump->Error()));
        return nullptr;
    }
    return dump;
}

// The dump file of a pending dump (path plus suffix), or none: none pending, or it cannot be opened (an export has
// nobody to answer: that is logged).
std::unique_ptr<DumpFile> OpenPendingDump(bool pending, const std::string& path) {
    return pending ? OpenDump(path) : nullptr;
}

// Closes a pending dump's file; its failure is logged.
void FinishPendingDump(const std::unique_ptr<DumpFile>& dump) {
    if (dump) {
        dump->Finish(kDumpWriteFailed);
    }
}

// Writes the totals beside the dump, so a dump at "flows" gets "flows.log". A pending dump uses
// the same log name in each of its exports, so the file ends up with the counts of the latest one.
bool WriteDumpLog(const std::string& path, uint32_t records, uint32_t bytes) {
    DumpFile log(path + ".log");
    std::ostream* out = log.Stream();
    if (out == nullptr) {
        LUMO_LOG(3).put("pyrlorix:Dump flows log file open failed: %s", DumpFile::Text(log.Error()));
        return false;
    }
    *out << "Dumped " << records << " flows\n"
         << "Dumped " << bytes << " bytes\n";
    return log.Finish("pyrlorix:Dump flows log file write failed: %s");
}

// The callers use type 2 with the host's UUID and type 1 with the UUID of an interface.
std::shared_ptr<quorin::pyr::lumo::FlowMetricsRecordMsg> MetricsRecord(const std::string& id, uint32_t type) {
    auto record = std::make_shared<quorin::pyr::lumo::FlowMetricsRecordMsg>();
    record->set_obj_id(id);
    record->set_obj_type(type);
    return record;
}

// The metrics dump's form of one record: the six counters, "obj_type" and "obj_id", written with sorted keys.
struct json* MetricsObject(const std::string& id, uint32_t type, uint64_t activeFlows, uint64_t activeOverflow,
                           uint64_t internalFlows, uint64_t externalFlows, uint64_t internalOverflow,
                           uint64_t externalOverflow) {
    struct json* object = json_object_create();
    auto put = [object](const char* key, uint64_t value) {
        json_object_put(object, key, json_integer_create(static_cast<long long>(value)));
    };
    put("obj_type", type);
    json_object_put_string(object, "obj_id", id.c_str());
    put("terminated_internal_flows", internalFlows);
    put("terminated_external_flows", externalFlows);
    put("terminated_internal_overflow_drop", internalOverflow);
    put("terminated_external_overflow_drop", externalOverflow);
    put("active_flows", activeFlows);
    put("active_overflow_drop", activeOverflow);
    return object;
}

void WriteJsonValue(std::ostream& out, struct json* value) {
    // json_to_string() returns allocated text that belongs to the caller, hence the free() below.
    // The value itself stays with the caller, who destroys it.
    char* text = json_to_string(value, JSSF_SORT);
    out << text;
    free(text);
}

}  // namespace

// Converts each flow of the table, queues the results as one batch and, given a stream, writes
// them there too. The caller holds mutex_. The counts are added to, not reset, so Export() can sum
// two tables in them; they grow only for records written to the stream. The result turns false
// when a conversion or a write fails, but the loop goes on with the next flow.
bool CDFWFlowAggregator::ExportFlowRecords(FlowTable& table, const std::shared_ptr<CDFWKafkaClient>& client,
                                           std::ostream* out, bool json, uint32_t& recordCount, uint32_t& byteCount) {
    bool ok = true;
    FlowRecordBatch batch;
    // No batch is made while collection is off or without a client. The missing batch later also
    // decides that a table stays filled while collection is on.
    if (lorixEnabledFlag_ && client) {
        batch = std::make_shared<FlowRecordBatch::element_type>();
        batch->reserve(table.size());
    }
    if (out != nullptr && json) {
        *out << "[";
    }
    // With collection off, records are still converted for JSON output, whereas a protobuf dump
    // gets none.
    if (lorixEnabledFlag_ || json) {
        bool written = false;
        for (auto& [key, flow] : table) {
            if (!flow->ToFlowRecordMsg(*this, l7AttributeExport_ != 0)) {
                ok = false;
                LUMO_LOG(5).put("pyrlorix:Export conversion failed for key: %lu.", key);
                continue;
            }
            if (batch) {
                batch->push_back(flow->exportMessage);
            }
            if (out == nullptr) {
                continue;
            }
            try {
                uint32_t length;
                if (json) {
                    // Separators go between written records: a record that failed its conversion leaves no
                    // empty place in the array.
                    if (written) {
                        *out << ",";
                    }
                    length = flow->WriteJson(out);
                    written = written || length != 0;
                } else {
                    length = flow->WriteProtobuf(out);
                }
                if (length != 0) {
                    ++recordCount;
                    byteCount += length;
                }
                // The batch took its own reference above, so this releases just the flow's hold on
                // the message.
                flow->exportMessage.reset();
            } catch (const std::exception& e) {
                LUMO_LOG(4).put(
                    json ? "pyrlorix:Dump JSON Caught std exception %s" : "pyrlorix:Dump PB Caught std exception %s",
                    e.what());
                ok = false;
            } catch (...) {
                LUMO_LOG(3).put(json ? "pyrlorix:Dump JSON Caught unknown exception"
                                     : "pyrlorix:Dump PB Caught unknown exception");
                ok = false;
            }
        }
    }
    if (out != nullptr && json) {
        *out << "]";
    }
    // With collection off nothing will be sent later, so the flows are discarded once they had
    // their chance to be dumped.
    if (!lorixEnabledFlag_) {
        table.clear();
        return ok;
    }
    // An empty batch is queued too and serves as the keep-alive message. A refusal by the client
    // is logged without changing the result, and the table is cleared in either case. Without a
    // batch, as in an immediate dump while collection is on, the table keeps its flows.
    if (batch) {
        if (batch->empty()) {
            LUMO_LOG(5).put("pyrlorix:Export keep-alive msg.");
            if (!client->QueueFlows(batch)) {
                LUMO_LOG(5).put("pyrlorix:Export keep-alive msg failed.");
            }
        } else if (!client->QueueFlows(batch)) {
            LUMO_LOG(5).put("pyrlorix:Export flow records failed.");
        }
        table.clear();
    }
    return ok;
}

// Counts one flow for its interface and for the node alike: a dest_ip_mask of 1 makes it external,
// another value internal. Export() calls this in prioritization mode 2, also for the flows of
// bucket 7, which are counted but not sent.
void CDFWFlowAggregator::CountExported(const CDFWFlowDescriptor& flow) {
    LspFlowMetrics& metrics = VifMetrics(flow.vif_id);
    if (flow.dest_ip_mask == 1) {
        ++metrics.terminated_external_flows;
        ++nodeCounters_.terminated_external_flows;
    } else {
        ++metrics.terminated_internal_flows;
        ++nodeCounters_.terminated_internal_flows;
    }
}

// Runs one export under a single hold of mutex_, so no flow can be added between sending and
// clearing. It returns false, with nothing done, if metrics mode, collection and a pending dump
// are all off. The two output parameters are filled in metrics mode; otherwise they keep what the
// caller put there.
bool CDFWFlowAggregator::Export(NodeFlowMetrics& counters, LspMetricsMap& lspMetrics) {
    Locks::ScopedLock lock(mutex_);
    if (!metricsMode_ && !lorixEnabledFlag_ && !dumpPending_) {
        LUMO_LOG(5).put("pyrlorix:LUMO is not enabled. Export request ignored.");
        return false;
    }
    const uint64_t start = LumoNow();
    CDFWLumoManager* manager = CDFWLumoManager::GetInstance();

    if (prioritizationMode_ == 2) {
        int withFlows = 0;
        // The ascending order matters, because emplace() keeps an entry that is already there: a
        // hash found in buckets 1 and 4 is exported with the flow from bucket 1. Bucket 7 is left
        // out on purpose of the loop bound and is handled further down.
        for (uint32_t bucket = 0; bucket <= 6; ++bucket) {
            const std::shared_ptr<FlowTable>& flows = bucketTable_[bucket];
            if (!flows) {
                continue;
            }
            ++withFlows;
            for (const auto& [hash, flow] : *flows) {
                aggregatedTable_.emplace(hash, flow);  // a lower bucket's flow stays
            }
        }
        LUMO_LOG(5).put("pyrlorix:Collected total %u flows from %d buckets for export.",
                        static_cast<unsigned>(aggregatedTable_.size()), withFlows);
    }

    uint32_t records = 0, bytes = 0;
    const std::shared_ptr<CDFWKafkaClient> client = lorixEnabledFlag_ ? manager->GetKafkaClient() : nullptr;
    // The number counts down, so the first file of a pending dump ends in "-5" and the last in
    // "-1". If the file cannot be opened, the export goes on without a stream.
    std::unique_ptr<DumpFile> dump = OpenPendingDump(dumpPending_, dumpPath_ + "-" + std::to_string(dumpRemaining_));
    std::ostream* out = dump ? dump->Stream() : nullptr;
    const bool jsonDump = out != nullptr && dumpJson_;
    if (jsonDump) {
        *out << "{";
    }
    // Remembers whether the active flows were written, as the key for the aggregated flows needs a
    // leading comma only then.
    bool activeKey = false;
    if (!activeTable_.empty()) {
        if (jsonDump) {
            *out << "\"active flows\":";
            activeKey = true;
        }
        // The size is taken beforehand because ExportFlowRecords() may clear the table; the
        // aggregated size below is read early for the same reason.
        const size_t active = activeTable_.size();
        if (ExportFlowRecords(activeTable_, client, out, dumpJson_, records, bytes)) {
            LUMO_LOG(5).put("pyrlorix:Exported %u active flow records.", static_cast<unsigned>(active));
        }
    }
    const size_t aggregated = aggregatedTable_.size();
    if (jsonDump) {
        *out << (activeKey ? ",\"aggregated flows\":" : "\"aggregated flows\":");
    }
    // Remembering and counting must come before the aggregated table is exported, since that call
    // can empty it.
    if (prioritizationMode_ == 2) {
        std::shared_ptr<CDFWLumoConfigProfile> profile = manager->GetLumoProfile();
        // The profile restricts which flows are remembered only if both of its settings are
        // configured. Otherwise, or without a profile, the hash of each aggregated flow goes into
        // the filter.
        const bool portFilter = profile && profile->appliedToTNConfigured && profile->appliedToLSPConfigured;
        for (const auto& [hash, flow] : aggregatedTable_) {
            const bool remembered = !portFilter || profile->IsLspEnabled(flow->lsp_uuid.hi(), flow->lsp_uuid.lo());
            if (remembered && aggregatedFilter_) {
                aggregatedFilter_->insert(&hash, sizeof hash);
            }
            CountExported(*flow);
        }
        auto unexported = bucketTable_.find(7);
        if (unexported != bucketTable_.end() && unexported->second) {
            for (const auto& [hash, flow] : *unexported->second) {
                CountExported(*flow);
            }
        }
    }
    // Called even for an empty table: this yields the empty array in a JSON dump and, with a
    // client, the keep-alive batch.
    if (ExportFlowRecords(aggregatedTable_, client, out, dumpJson_, records, bytes)) {
        LUMO_LOG(5).put("pyrlorix:Exported %u aggregated flow records.", static_cast<unsigned>(aggregated));
    }
    const uint64_t end = LumoNow();
    if (end != start) {
        LUMO_LOG(5).put("pyrlorix:Export took %u seconds.", static_cast<unsigned>(end - start));
    }
    if (jsonDump) {
        *out << "}";
    }
    // An export uses up one of the five turns even if its dump file could not be opened; the log
    // then reports 0 flows and 0 bytes.
    if (dumpPending_) {
        FinishPendingDump(dump);
        WriteDumpLog(dumpPath_, records, bytes);
        if (--dumpRemaining_ == 0) {
            dumpPending_ = false;
        }
    }
    // Resetting the flag limits this message to one address pair per export.
    if (firstPublicPairSeen_) {
        firstPublicPairSeen_ = false;
        LUMO_LOG(5).put("pyrlorix:No private IPs configured for src(%s) and dest(%s)", firstPublicSrc_.c_str(),
                        firstPublicDest_.c_str());
    }
    // Hands the counters over and starts them again from zero, so that the next export reports
    // just what happened since this one.
    if (metricsMode_) {
        counters = nodeCounters_;
        lspMetrics = lspMetrics_;
        nodeCounters_ = NodeFlowMetrics();
        lspMetrics_.clear();
    }
    if (droppedFilter_) {
        droppedFilter_->clear();
    }
    // Drops bucket 7 as well, along with the empty entries that the lookup by index above may have
    // created.
    bucketTable_.clear();
    // The timeout is in minutes and the clock in seconds: a setting of 60 clears the filter once
    // 3600 seconds have passed since the last reset. The check runs only here, so the reset waits
    // for the next export after that moment.
    if (aggregatedFilter_ && end - aggregatedFilterResetTime_ >= 60ULL * lastSeenTimeout_) {
        LUMO_LOG(4).put("pyrlorix:Resetting flow aggregation bloom filter due to timeout of %u minutes",
                        lastSeenTimeout_);
        aggregatedFilter_->clear();
        aggregatedFilterResetTime_ = end;
    }
    return true;
}

// Sends and dumps the counters passed in, not the aggregator's own, which Export() has already
// reset in metrics mode. Exceptions are logged and still give true; false means that metrics mode,
// collection and a pending dump were all off.
bool CDFWFlowAggregator::ExportMetrics(const NodeFlowMetrics& counters, const LspMetricsMap& lspMetrics) {
    Locks::ScopedLock lock(mutex_);
    if (!metricsMode_ && !lorixEnabledFlag_ && !dumpPending_) {
        LUMO_LOG(5).put("pyrlorix:LUMO is not enabled. Export request ignored.");
        return false;
    }
    try {
        const uint64_t start = LumoNow();
        CDFWLumoManager* manager = CDFWLumoManager::GetInstance();
        const std::shared_ptr<CDFWKafkaClient> client = lorixEnabledFlag_ ? manager->GetKafkaClient() : nullptr;
        // Export() has already lowered the counter, so adding 1 gives the number of the matching
        // flow file: after "-5" was written the counter is 4, and this name ends in "-metrics-5".
        std::unique_ptr<DumpFile> dump =
            OpenPendingDump(dumpPending_, dumpPath_ + "-metrics-" + std::to_string(dumpRemaining_ + 1));
        // A protobuf dump leaves the metrics file empty.
        std::ostream* out = dump && dumpJson_ ? dump->Stream() : nullptr;
        FlowMetricsBatch batch;
        const std::string hostUuid = manager->GetHostUuid();
        if (lorixEnabledFlag_ && client) {
            batch = std::make_shared<FlowMetricsBatch::element_type>();
            auto node = MetricsRecord(hostUuid, 2);
            node->set_terminated_internal_flows(static_cast<uint32_t>(counters.terminated_internal_flows));
            node->set_terminated_external_flows(static_cast<uint32_t>(counters.terminated_external_flows));
            node->set_terminated_internal_overflow_drop(
                static_cast<uint32_t>(counters.terminated_internal_overflow_drop));
            node->set_terminated_external_overflow_drop(
                static_cast<uint32_t>(counters.terminated_external_overflow_drop));
            node->set_active_flows(static_cast<uint32_t>(counters.active_flows));
            node->set_active_overflow_drop(static_cast<uint32_t>(counters.active_overflow_drop));
            batch->push_back(std::move(node));
        }
        struct json* interfaces = nullptr;
        // The outer braces and keys are written as plain text around two JSON values, the node
        // object and the interface array. The array is built during the loop below, so that one
        // pass serves both the batch and the file.
        if (out != nullptr) {
            *out << "{\"tn_metrics\":";
            struct json* node =
                MetricsObject(hostUuid, 2, counters.active_flows, counters.active_overflow_drop,
                              counters.terminated_internal_flows, counters.terminated_external_flows,
                              counters.terminated_internal_overflow_drop, counters.terminated_external_overflow_drop);
            WriteJsonValue(*out, node);
            json_destroy(node);
            *out << ",\"lsp_metrics\":";
            interfaces = json_array_create_empty();
        }
        for (const auto& [vifId, metrics] : lspMetrics) {
            if (batch) {
                auto record = MetricsRecord(metrics.lsp_uuid, 1);
                record->set_terminated_internal_flows(metrics.terminated_internal_flows);
                record->set_terminated_external_flows(metrics.terminated_external_flows);
                record->set_terminated_internal_overflow_drop(metrics.terminated_internal_overflow_drop);
                record->set_terminated_external_overflow_drop(metrics.terminated_external_overflow_drop);
                record->set_active_flows(metrics.active_flows);
                record->set_active_overflow_drop(metrics.active_overflow_drop);
                batch->push_back(std::move(record));
            }
            if (interfaces != nullptr) {
                // The array takes over the new object, so destroying the array after the loop
                // frees the interface objects with it.
                json_array_add(interfaces,
                               MetricsObject(metrics.lsp_uuid, 1, metrics.active_flows, metrics.active_overflow_drop,
                                             metrics.terminated_internal_flows, metrics.terminated_external_flows,
                                             metrics.terminated_internal_overflow_drop,
                                             metrics.terminated_external_overflow_drop));
            }
        }
        if (interfaces != nullptr) {
            WriteJsonValue(*out, interfaces);
            json_destroy(interfaces);
            *out << "}";
        }
        FinishPendingDump(dump);
        // A batch exists only if there is a client, so testing the batch also covers the client
        // pointer.
        if (lorixEnabledFlag_ && batch && !batch->empty() && !client->QueueMetrics(batch)) {
            LUMO_LOG(5).put("pyrlorix:Export metrics failed.");
        }
        const uint64_t end = LumoNow();
        if (end != start) {
            LUMO_LOG(5).put("pyrlorix:Export metrics took %u seconds.", static_cast<unsigned>(end - start));
        }
    } catch (const std::exception& e) {
        LUMO_LOG(4).put("pyrlorix:Export metrics caught std exception %s", e.what());
    } catch (...) {
        LUMO_LOG(3).put("pyrlorix:Export metrics caught unknown exception");
    }
    return true;
}

// Writes a dump at once, or checks that the path can be written and arms a dump for the coming
// exports. A request made while another is pending replaces its path and format and starts again
// at five.
bool CDFWFlowAggregator::DumpFlows(bool now, bool json, const std::string& path) {
    try {
        if (now) {
            Locks::ScopedLock lock(mutex_);
            return DumpFlowsToFile(json, path);
        }
        {
            // The file is left empty; a file system that cannot take a byte fails the request now, not the
            // exports that would write it later.
            std::unique_ptr<DumpFile> probe = OpenDump(path);
            if (!probe) {
                return false;
            }
            // The probe file is finished before mutex_ is taken, so a slow file system does not
            // hold up other users of the lock.
            probe->Probe();
            if (!probe->Finish(kDumpWriteFailed)) {
                return false;
            }
        }
        Locks::ScopedLock lock(mutex_);
        // These four fields are set under one lock, because Export() reads them together.
        dumpRemaining_ = kDumpExports;
        dumpPending_ = true;
        dumpJson_ = json;
        dumpPath_ = path;
        return true;
    } catch (const std::exception& e) {
        LUMO_LOG(4).put("pyrlorix:Dump flows Caught std exception %s", e.what());
    } catch (...) {
        LUMO_LOG(3).put("pyrlorix:Dump flows Caught unknown exception");
    }
    return false;
}

// Writes the aggregated table alone, without active or bucketed flows. DumpFlows() calls it with
// mutex_ held.
bool CDFWFlowAggregator::DumpFlowsToFile(bool json, const std::string& path) {
    try {
        // The request's test write goes to the file that will hold the dump: the one at the path stays whole
        // until the dump replaces it.
        std::unique_ptr<DumpFile> file = OpenDump(path);
        if (!file) {
            return false;
        }
        if (file->Probe() != 0) {
            return file->Finish(kDumpWriteFailed);
        }
        std::ostream* out = file->Stream();
        uint32_t records = 0, bytes = 0;
        bool result = true;
        if (!json) {
            // The null client means that nothing is queued, so with collection on this call leaves
            // the table untouched.
            result = ExportFlowRecords(aggregatedTable_, nullptr, out, false, records, bytes);
            if (result) {
                LUMO_LOG(5).put("pyrlorix:Dumped %u aggregated flow records.", records);
            }
        } else {
            *out << "{\"aggregated flows\":[";
            for (const auto& [hash, flow] : aggregatedTable_) {
                // The comma depends on records already written: if the first flow yields length 0,
                // the count stays 0 and the next one starts without a comma.
                if (records != 0) {
                    *out << ",";
                }
                const uint32_t length = flow->WriteJson(out);
                if (length != 0) {
                    ++records;
                    bytes += length;
                }
            }
            *out << "]}";
        }
        // A failure here does not skip the log, which is still written with the counts reached;
        // either failure makes the result false.
        if (!file->Finish(kDumpWriteFailed)) {
            result = false;
        }
        if (!WriteDumpLog(path, records, bytes)) {
            result = false;
        }
        return result;
    } catch (const std::exception& e) {
        LUMO_LOG(4).put("pyrlorix:Dump flows to file Caught std exception %s", e.what());
    } catch (...) {
        LUMO_LOG(3).put("pyrlorix:Dump flows to file Caught unknown exception");
    }
    return false;
}

}  // namespace pyr::lumo
