/*
 * Drives the periodic flow collection and holds the current table of rule counters. CollectFlows
 * refreshes the filters, passes their names to the IPFIX peer, collects and exports; every sixth
 * cycle it also updates rule statistics and clears an IP reputation table that has been idle too
 * long. SetStats replaces the counter table as a whole and GetStats hands out copies of it. Once
 * the stopping flag is set, collecting, kif updates and GetStats return false without doing their
 * work.
 */
#include "dfw/CDFWCollector.h"

#include "core/Locks.h"
#include "dfw/CTarnIpReputationTable.h"
#include "dfw/DfwLog.h"
#include "dfw/DfwPeers.h"
#include "dfw/FilterTable.h"

namespace pyr::dfw {
namespace {

Locks::Mutex creationMutex;
Locks::Mutex tableMutex;  // taken after the filter table's data mutex, never before it
CDFWCollector* instance = nullptr;

}  // namespace

CDFWCollector* CDFWCollector::GetInstance() {
    Locks::ScopedLock lock(creationMutex);
    if (instance == nullptr) {
        instance = new CDFWCollector();
    }
    return instance;
}

// The singleton is never deleted, so it is reset in place; with the count back at 0, the next
// rule-statistics step comes on the sixth cycle again.
void CDFWCollector::ResetForTest() {
    Locks::ScopedLock lock(tableMutex);
    table_.clear();
    pollCount_ = 0;
    stopping_ = 0;
}

bool CDFWCollector::ConfigFlow() {
    FilterTable::GetInstance()->SetFlowEnabled(true);
    DfwPeers::Ipfix()->SetPollInterval(kIpfixPollSeconds);
    return true;
}

bool CDFWCollector::CollectFlows() {
    if (IsStopping()) {
        DFW_LOG(dfw_log::kWarning).put("Process is stopped. Unable to collect flows.");
        return false;
    }
    uint32_t cycle = ++pollCount_;
    bool ok = true;
    FilterTable* table = FilterTable::GetInstance();
    if (table->UpdateFilters() == 0) {
        std::vector<std::string> names;
        table->GetFilterNames(names);
        DfwPeers::Ipfix()->UpdateFilters(names);
        if (int rc = table->CollectFlows()) {
            DFW_LOG(dfw_log::kWarning).put("CollectFlows failed, rc=%d", rc);
            ok = false;
        }
    } else {
        // Without refreshed filters nothing is collected, yet the export and the rule-statistics
        // step below still run.
        ok = false;
    }
    DfwPeers::Ipfix()->Export();
    // The count was raised before this test, so the step runs on cycles 6, 12 and 18, not on the
    // first.
    if (cycle % kRuleStatsCycles == 0) {
        if (int rc = table->UpdateRuleStats()) {
            ok = false;
            DFW_LOG(dfw_log::kWarning).put("UpdateRuleStats failed, rc=%d", rc);
        }
        CTarnIpReputationTable* reputation = CTarnIpReputationTable::GetInstance();
        // A value of 0 means there is nothing to age. The limit itself still counts as young: with
        // last at 1,000 the table survives now at 86,401,000 and is cleared at 86,401,001.
        uint64_t last = reputation->LastAdditionTime();
        uint64_t now = CTarnIpReputationTable::NowMs();
        // A clock set back makes the table younger, never a day older.
        if (last != 0 && now > last && now - last > kIpReputationIdleMs) {
            reputation->ClearIpReputationRecords();
        }
    }
    return ok;
}

bool CDFWCollector::UpdateKifStats() {
    if (IsStopping()) {
        DFW_LOG(dfw_log::kWarning).put("Process is stopped. Unable to update kif stats.");
        return false;
    }
    if (int rc = FilterTable::GetInstance()->UpdateKifStats()) {
        DFW_LOG(dfw_log::kWarning).put("UpdateKifStats failed, rc=%d", rc);
        return false;
    }
    return true;
}

bool CDFWCollector::GetStats(RuleStatsMap& out, bool withBaseline) {
    if (IsStopping()) {
        DFW_LOG(dfw_log::kWarning).put("Process is stopped. Unable to get stats.");
        return false;
    }
    if (!withBaseline) {
        Locks::ScopedLock lock(tableMutex);
        out = table_;
        return true;
    }
    // The filter table is asked before tableMutex is taken, because its data mutex comes first in
    // the lock order. The counters are then copied under the lock and added to out after its
    // release.
    FilterTable::GetInstance()->AddFirstPollData(out);
    RuleStatsMap copy;
    {
        Locks::ScopedLock lock(tableMutex);
        copy = table_;
    }
    AddRuleCounters(out, copy);
    return true;
}

void CDFWCollector::SetStats(const RuleStatsMap& stats) {
    Locks::ScopedLock lock(tableMutex);
    table_ = stats;
}

void CDFWCollector::GetFilters(std::vector<std::string>& filters) {
    FilterTable::GetInstance()->GetFilterKeys(filters);
}

int CDFWCollector::GetFilterNames(std::vector<std::string>& names) {
    FilterTable::GetInstance()->GetFilterNames(names);
    return 0;
}

void CDFWCollector::DumpFilterTable() { FilterTable::GetInstance()->Dump(); }

}  // namespace pyr::dfw
