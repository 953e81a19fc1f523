/*
 * Mirrors the firewall module's filter list in one process-wide table and does the per-filter work
 * of a poll cycle on it. UpdateFilters has to run first, since the flow, rule and interface passes
 * walk the entries it leaves in filters_. Flows go straight on to their consumers, while rule
 * counters are kept per entry from one poll to the next, so that absolute device counts become
 * growth since the first poll. The operations lock dataMutex, except GetFlows, which CollectFlows
 * calls with the lock already held; creationMutex guards the instance pointer.
 */
#include "dfw/FilterTable.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <new>

#include "core/Locks.h"
#include "dfw/CDFWCollector.h"
#include "dfw/CTarnIpReputationTable.h"
#include "dfw/DfwLog.h"
#include "dfw/DfwMetricsStore.h"
#include "dfw/DfwPeers.h"
#include "platform/tarnfw/TarnFWException.h"

namespace pyr::dfw {
namespace {

Locks::Mutex creationMutex;
Locks::Mutex dataMutex;  // taken before any lock of the components the table calls
FilterTable* instance = nullptr;

// Logs the exception being handled as the per-filter loops do; true for a standard exception.
bool LogFilterException(const char* stdPrefix) {
    try {
        // A bare throw rethrows the exception now being handled, so this must be called from
        // inside a catch block; with none active the process ends in std::terminate.
        throw;
    } catch (const TarnFirewall::CTarnFWException& e) {
        DFW_LOG(dfw_log::kWarning).put("TARN error %u: %s", static_cast<unsigned>(e.retcode()), e.what());
    } catch (const std::exception& e) {
        DFW_LOG(dfw_log::kInfo).put("%sCaught std exception %s", stdPrefix, e.what());
        return true;
    } catch (...) {
        DFW_LOG(dfw_log::kWarning).put("Caught unknown exception");
    }
    return false;
}

void ReleaseTransferBuffer(ITarnFlowIoctl* flowIoctl) {
    if (auto* device = dynamic_cast<TarnIoctl*>(flowIoctl)) {
        device->ReleaseBuffer();
    }
}

// The rule's counters minus a baseline.
RuleStatsEntry Minus(const RuleStatsEntry& a, const RuleStatsEntry& b) {
    // Copying a first keeps its ruleType. No counter of b may exceed a's: UpdateRuleStats checks
    // this with NoneBelow for poll deltas, and a rule's cumulative counts start at its first-poll
    // counts and just grow.
    RuleStatsEntry d = a;
    d.packets -= b.packets;
    d.bytes -= b.bytes;
    d.sessions -= b.sessions;
    d.hits -= b.hits;
    return d;
}

// One lower counter is enough to treat the rule as restarted: going from 10 packets and 900 bytes
// to 12 packets and 300 bytes gives false, although the packets grew.
bool NoneBelow(const RuleStatsEntry& current, const RuleStatsEntry& previous) {
    return current.packets >= previous.packets && current.bytes >= previous.bytes &&
           current.sessions >= previous.sessions && current.hits >= previous.hits;
}

}  // namespace

FilterTable::FilterTable(ITarnFlowIoctl* flowIoctl)
    : flowIoctl_(flowIoctl != nullptr ? flowIoctl : new CTarnFlowIoctlHYV()) {}

// The interface matters just on the call that creates the table; later calls neither use nor
// delete what they are passed.
FilterTable* FilterTable::GetInstance(ITarnFlowIoctl* flowIoctl) {
    Locks::ScopedLock lock(creationMutex);
    if (instance == nullptr) {
        instance = new FilterTable(flowIoctl);
    }
    return instance;
}

FilterTable* FilterTable::GetInstance(bool create) {
    if (create) {
        // The cast selects the pointer overload, which takes creationMutex itself, so this branch
        // must come before the lock below.
        return GetInstance(static_cast<ITarnFlowIoctl*>(nullptr));
    }
    Locks::ScopedLock lock(creationMutex);
    return instance;
}

// Pointers from earlier GetInstance calls dangle after this, so no thread may still be using the
// table.
void FilterTable::ResetForTest() {
    Locks::ScopedLock lock(creationMutex);
    delete instance;
    instance = nullptr;
}

int FilterTable::SetFlowEnabled(bool enabled) {
    Locks::ScopedLock lock(dataMutex);
    FlowEnabled = enabled ? 1 : 0;
    return 0;
}

int FilterTable::UpdateFilters() {
    Locks::ScopedLock lock(dataMutex);
    TarnFilterRecord* records = nullptr;
    uint32_t count = 0;
    // A failed read returns before anything is marked, so the known filters and their baselines
    // stay.
    if (int rc = flowIoctl_->GetFilters(&records, &count)) {
        return rc;
    }
    // Mark and sweep: an entry counts as gone until the list names it again, and those still
    // marked after the loop are erased. An empty list therefore removes every filter.
    for (auto& [name, entry] : filters_) {
        entry->stale = 1;
    }
    for (uint32_t i = 0; i < count && records != nullptr; ++i) {
        const TarnFilterRecord& record = records[i];
        // The key is cut to 127 characters so that it fits the zero-filled name array with its
        // terminator. Names that agree in their first 127 characters share one entry.
        std::string key(record.Name().substr(0, sizeof(FilterEntry::name) - 1));
        // This skip comes before the stale mark is cleared, so a known filter that now arrives
        // without a VIF id is removed by the sweep.
        if (record.VifId().empty()) {
            DFW_LOG(dfw_log::kVerbose).put("Ignored filter with no vifId: %s.", key.c_str());
            DFW_LOG(dfw_log::kVerbose).put("Failed to update filter.\n");
            continue;
        }
        auto existing = filters_.find(key);
        if (existing != filters_.end()) {
            // The entry keeps its rule baselines; replacing it would turn its next rule poll into
            // a first poll.
            existing->second->stale = 0;
            continue;
        }
        std::unique_ptr<FilterEntry> entry;
        try {
            entry = std::make_unique<FilterEntry>();
        } catch (...) {
            LogFilterException("");
            continue;
        }
        try {
            entry->handle = std::make_unique<FilterEngineHandle>(CDFWCollector::GetInstance());
            entry->record = record;
            std::memcpy(entry->name, key.data(), key.size());
            entry->IsFirstPoll = 1;
            filters_.emplace(key, std::move(entry));
        } catch (const std::bad_alloc&) {
            DFW_LOG_ERROR("QEN11008").put("Out of memory");
            DFW_LOG(dfw_log::kVerbose).put("Failed to update filter.\n");
            continue;
        }
        DFW_LOG(dfw_log::kVerbose).put("Added new filter %s, rc=%d", key.c_str(), 1);
    }
    int removed = 0;
    for (auto it = filters_.begin(); it != filters_.end();) {
        if (it->second->stale) {
            it = filters_.erase(it);
            ++removed;
        } else {
            ++it;
        }
    }
    if (removed > 0) {
        DFW_LOG(dfw_log::kVerbose).put("Cleaned up %d staled filters.\n", removed);
    }
    DFW_LOG(dfw_log::kVerbose).put("Updated %u filters.\n", count);
    return 0;
}

int FilterTable::CollectFlows() {
    Locks::ScopedLock lock(dataMutex);
    int result = 0;
    for (auto& [name, entry] : filters_) {
        DFW_LOG(dfw_log::kVerbose).put("Collecting for filter: %s\n", entry->name);
        try {
            result = GetFlows(entry->handle.get(), flowIoctl_.get(), &entry->record);
            if (result != 0) {
                DFW_LOG_ERROR("QEN11006").put("Unable to collect flows for filter %s, rc=%d ", entry->name, result);
            }
        } catch (const TarnFirewall::CTarnFWException&) {
            LogFilterException("");
        } catch (const std::exception& e) {
            // A large read may have failed half-way: the next cycle starts with a small buffer.
            ReleaseTransferBuffer(flowIoctl_.get());
            DFW_LOG(dfw_log::kInfo).put("Caught std exception %s", e.what());
            DFW_LOG(dfw_log::kInfo).put("Cleaned up active table for filter: %s\n", entry->name);
        } catch (...) {
            LogFilterException("");
        }
    }
    return result;
}

int FilterTable::GetFlows(FilterEngineHandle*, ITarnFlowIoctl* flowIoctl, const TarnFilterRecord* filter) {
    if (flowIoctl == nullptr || filter == nullptr) {
        return tarn_result::kNullArgument;
    }
    TarnFlowRecord* records = nullptr;
    uint32_t count = 0;
    if (int rc = flowIoctl->GetFlows(filter, kMaxFlows, &records, &count)) {
        DFW_LOG(dfw_log::kWarning).put("Failed to get flow records: rc = %d\n", rc);
        return rc;
    }
    DFW_LOG(dfw_log::kVerbose).put("GetFlows: Received %u flows.", count);
    if (records == nullptr || count == 0) {
        return 0;
    }
    // With 40000 flows, IPFIX and flow analytics receive all 40000 and the IP-reputation table the
    // first 10000.
    uint32_t n = std::min(count, kMaxFlows);
    std::string vifId(filter->VifId().substr(0, 64));
    DfwPeers::Ipfix()->AddRecords(records, n, vifId);
    DfwPeers::FlowAnalytics()->AddRecords(records, n, *filter);
    // An exception here is logged and the call still returns 0, whereas one from IPFIX or flow
    // analytics above leaves GetFlows and skips the consumers after it.
    try {
        std::string vm(filter->VmUuid().substr(0, 64));
        CTarnIpReputationTable::GetInstance()->AddRecords(
            records, static_cast<int32_t>(std::min(count, kMaxIpReputationFlows)), vm.c_str());
    } catch (...) {
        LogFilterException("CTarnIpReputationTable AddRecords: ");
    }
    // A read that reached the limit gives its large buffer back instead of keeping it for the next
    // cycle. This has to wait until the consumers are done with records.
    if (count >= kMaxFlows) {
        ReleaseTransferBuffer(flowIoctl);
    }
    return 0;
}

int FilterTable::UpdateRuleStats() {
    Locks::ScopedLock lock(dataMutex);
    // Sums each rule over the filters: growth of 30 packets on one and 12 on another gives 42. A
    // filter whose read fails, or that is polled for the first time, adds nothing in this cycle.
    RuleStatsMap result;
    int rc = 0;
    for (auto& [name, entry] : filters_) {
        DFW_LOG(dfw_log::kVerbose).put("RuleStats: Updating rule stats for filter: %s\n", entry->name);
        RuleStatsMap current;
        rc = flowIoctl_->GetRuleStats(&entry->record, current);
        if (rc != 0) {
            DFW_LOG_ERROR("QEN11006").put("Unable to Updating rule IDs for filter %s", entry->name);
            continue;
        }
        // The first poll just sets the baseline, so traffic counted before the table knew the
        // filter is not reported as growth. cumulativeSum starts at the same counts, which makes
        // the growth begin at 0.
        if (entry->IsFirstPoll) {
            entry->FirstPollData = current;
            entry->prevSum = current;
            entry->cumulativeSum = current;
            entry->IsFirstPoll = 0;
            DFW_LOG(dfw_log::kInfo).put("RuleStats: First poll rule stats saved for filter: %s\n", entry->name);
            continue;
        }
        for (const auto& [ruleId, counters] : current) {
            auto previous = entry->prevSum.find(ruleId);
            // The full counters are the delta for a rule that is new or has restarted. Example: a
            // first poll of 100 packets, then 130, gives delta 30 and cumulative 130; a restart at
            // 5 then gives delta 5 and cumulative 135, so 35 are reported since the first poll.
            RuleStatsEntry delta = counters;
            if (previous != entry->prevSum.end() && NoneBelow(counters, previous->second)) {
                delta = Minus(counters, previous->second);
            } else if (previous != entry->prevSum.end()) {
                DFW_LOG(dfw_log::kVerbose).put("RuleStats: Rule (%u) had changed; rule stats had reset.\n", ruleId);
            }
            DFW_LOG(dfw_log::kVerbose)
                .put("RuleStats: Rule (%u) polled delta pkt(%u), byte(%u), sess(%u), hits(%u).\n", ruleId,
                     static_cast<uint32_t>(delta.packets), static_cast<uint32_t>(delta.bytes),
                     static_cast<uint32_t>(delta.sessions), static_cast<uint32_t>(delta.hits));
            AddRuleCounters(entry->cumulativeSum, ruleId, delta);
        }
        // A rule that left the filter loses its cumulative and first-poll counts together. If the
        // old baseline stayed, a returning rule would start again from 0 and subtracting that
        // baseline would go below zero.
        for (auto it = entry->cumulativeSum.begin(); it != entry->cumulativeSum.end();) {
            if (current.count(it->first) == 0) {
                entry->FirstPollData.erase(it->first);
                it = entry->cumulativeSum.erase(it);
            } else {
                ++it;
            }
        }
        uint64_t hits = 0, bytes = 0;
        for (const auto& [ruleId, cumulative] : entry->cumulativeSum) {
            auto first = entry->FirstPollData.find(ruleId);
            RuleStatsEntry since = first != entry->FirstPollData.end() ? Minus(cumulative, first->second) : cumulative;
            since.ruleType = cumulative.ruleType;
            AddRuleCounters(result, ruleId, since);
            DFW_LOG(dfw_log::kVerbose)
                .put("RuleStats: Rule (%u) delta pkt(%u), byte(%u), sess(%u), hits(%u).\n", ruleId,
                     static_cast<uint32_t>(since.packets), static_cast<uint32_t>(since.bytes),
                     static_cast<uint32_t>(since.sessions), static_cast<uint32_t>(since.hits));
            hits += cumulative.hits;
            bytes += cumulative.bytes;
        }
        // These two sums include the first-poll counts, unlike the figures gathered in result.
        DfwMetricsStore::GetInstance().AddRuleStats(std::string(entry->record.VifId()), hits, bytes);
        // Reached just after a successful read. When a read fails, the older counts stay and the
        // next delta covers both intervals.
        entry->prevSum = current;
    }
    CDFWCollector::GetInstance()->SetStats(result);
    DFW_LOG(dfw_log::kVerbose).put("Updated DFW stats table with %u rules", static_cast<uint32_t>(result.size()));
    return rc;
}

int FilterTable::UpdateKifStats() {
    Locks::ScopedLock lock(dataMutex);
    int result = 0;
    unsigned char block[tarn_kif::kSize];
    for (auto& [name, entry] : filters_) {
        // Cleared per filter, so that bytes a read leaves unwritten cannot carry over from the
        // previous filter.
        std::memset(block, 0, sizeof block);
        DFW_LOG(dfw_log::kVerbose).put("Collecting stats for filter: %s\n", entry->name);
        try {
            result = flowIoctl_->GetFilterStats(&entry->record, block);
            if (result != 0) {
                DFW_LOG_ERROR("QEN11006").put("Unable to collect stats for filter %s, rc=%d ", entry->name, result);
            } else {
                DfwMetricsStore::GetInstance().AddKifStats(entry->record, block);
            }
        } catch (...) {
            LogFilterException("");
        }
    }
    return result;
}

int FilterTable::SetSamplingMode(uint8_t mode) {
    Locks::ScopedLock lock(dataMutex);
    int rc = flowIoctl_->SetSamplingConfig(mode);
    if (rc != 0) {
        DFW_LOG_ERROR("QEN11006").put("Unable to configure sampling mode (%d), rc=%d", mode, rc);
    }
    return rc;
}

void FilterTable::GetFilterKeys(std::vector<std::string>& keys) {
    Locks::ScopedLock lock(dataMutex);
    for (const auto& [name, entry] : filters_) {
        keys.push_back(name);
    }
}

int FilterTable::GetFilterNames(std::vector<std::string>& names) {
    Locks::ScopedLock lock(dataMutex);
    for (const auto& [name, entry] : filters_) {
        names.emplace_back(entry->record.VifId());
    }
    return 0;
}

void FilterTable::GetFilterVifSet(std::set<std::string>& vifs) {
    Locks::ScopedLock lock(dataMutex);
    for (const auto& [name, entry] : filters_) {
        // Filters that share a VIF id give one element here, whereas GetFilterNames appends the id
        // once per filter.
        vifs.emplace(entry->record.VifId());
    }
}

void FilterTable::GetVifForLsp(const std::string& lspId, std::string& vifId) {
    vifId.clear();
    Locks::ScopedLock lock(dataMutex);
    // The walk is in key order and stops at the first match; vifId stays empty when no filter has
    // the id.
    for (const auto& [name, entry] : filters_) {
        if (entry->record.LspId() == lspId) {
            vifId = std::string(entry->record.VifId());
            return;
        }
    }
}

void FilterTable::AddFirstPollData(RuleStatsMap& stats) {
    Locks::ScopedLock lock(dataMutex);
    for (const auto& [name, entry] : filters_) {
        // Puts the baseline back onto growth figures: 35 packets since the first poll plus a
        // baseline of 100 gives the cumulative 135.
        AddRuleCounters(stats, entry->FirstPollData);
    }
}

void FilterTable::Dump() {
    Locks::ScopedLock lock(dataMutex);
    DFW_LOG(dfw_log::kInfo)
        .put("FilterTable::Dump(): FlowEnabled(%d), FilterMap size(%u)", FlowEnabled,
             static_cast<uint32_t>(filters_.size()));
    if (auto* device = dynamic_cast<CTarnFlowIoctlHYV*>(flowIoctl_.get())) {
        device->Dump();
    }
    // The lines below are info messages, so the walk over the filters is skipped when the level is
    // lower.
    if (pyr::Logger::logLevel < dfw_log::kInfo) {
        return;
    }
    int index = 0;
    for (const auto& [name, entry] : filters_) {
        DFW_LOG(dfw_log::kInfo)
            .put(
                "Dump(): %d. Name(%s), IsFirstPoll(%d), FirstPollDat size(%u), prevSum size(%u), cumulativeSum "
                "size(%u)",
                ++index, entry->name, entry->IsFirstPoll, static_cast<uint32_t>(entry->FirstPollData.size()),
                static_cast<uint32_t>(entry->prevSum.size()), static_cast<uint32_t>(entry->cumulativeSum.size()));
    }
}

}  // namespace pyr::dfw
