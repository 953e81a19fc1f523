/*
 * Gives the firewall-engine tests a common starting point: a simulated host, emptied singletons, a
 * settable clock and two recording peers. Both recorders append text lines to one PeerLog, so a
 * test can check the order of calls across the peers as well as their contents. SetUp installs all
 * of this before each test, and TearDown unregisters the recorders and the clock. Tests describe
 * the simulated module with Filter and SetFilters, run the engine, then compare peers.Events() and
 * the captured log lines.
 */
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "TarnRecordBuilder.h"
#include "dfw/CDFWCollector.h"
#include "dfw/CTarnIpReputationTable.h"
#include "dfw/DfwMetricsStore.h"
#include "dfw/DfwPeers.h"
#include "dfw/DfwPollThread.h"
#include "dfw/FilterTable.h"
#include "platform/sim/SimHost.h"

namespace pyr::dfw::test {

constexpr const char* kVmId = "42 1c 5b 7e 8f 2a 3b 4c-5d 6e 7f 80 91 a2 b3 c4";
constexpr const char* kVmUuid = "421c5b7e-8f2a-3b4c-5d6e-7f8091a2b3c4";

// What the peers were handed, in order.
class PeerLog {
public:
    void Add(std::string event) {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(std::move(event));
    }
    // Returns a copy made under the lock, so the caller can compare it while other calls still add
    // events.
    std::vector<std::string> Events() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> events_;
};

class RecordingIpfix : public IpfixPeer {
public:
    explicit RecordingIpfix(PeerLog& log) : log_(log) {}
    void AddRecords(const TarnFlowRecord* records, uint32_t count, const std::string& vifId) override {
        // The event is logged before throwOnAdd runs, so a call that ends in an exception still
        // shows up in the log. With a count of 0 the records pointer is not dereferenced and the
        // first id reads 0.
        log_.Add("ipfix " + vifId + " " + std::to_string(count) + " first " +
                 std::to_string(count ? records->FlowId() : 0));
        if (throwOnAdd) {
            throwOnAdd();
        }
    }
    void UpdateFilters(const std::vector<std::string>& vifIds) override {
        std::string text = "filters";
        for (const std::string& vif : vifIds) {
            text += " " + vif;
        }
        log_.Add(text);
    }
    void Export() override { log_.Add("export"); }
    void SetPollInterval(uint8_t seconds) override { log_.Add("interval " + std::to_string(seconds)); }

    // Empty by default, which makes AddRecords a plain recorder; a test assigns a function that
    // throws to simulate a failing peer.
    std::function<void()> throwOnAdd;

private:
    PeerLog& log_;
};

class RecordingFlowAnalytics : public FlowAnalyticsPeer {
public:
    explicit RecordingFlowAnalytics(PeerLog& log) : log_(log) {}
    void AddRecords(const TarnFlowRecord*, uint32_t count, const TarnFilterRecord& filter) override {
        // The IP-reputation table is fed after this call: it has seen nothing of this filter yet.
        log_.Add("aggregator " + std::string(filter.VifId()) + " " + std::to_string(count) + " reputation " +
                 std::to_string(CTarnIpReputationTable::GetInstance()->GetRecordCount(nullptr)));
    }
    void StartExportCycle() override { log_.Add("start cycle"); }
    void ExportCycle() override { log_.Add("end cycle"); }

private:
    PeerLog& log_;
};

// A clean firewall engine for every test: empty simulated module, fresh singletons' state, recording peers,
// verbose logging captured.
class DfwTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Simulated host and singletons are process-wide, so they are emptied here as well as in
        // TearDown; a test then doesn't depend on what ran before it.
        pyr::sim::SimHost::Instance().Reset();
        FilterTable::ResetForTest();
        CDFWCollector::GetInstance()->ResetForTest();
        CTarnIpReputationTable::GetInstance()->ResetForTest();
        CTarnIpReputationTable::SetClockForTest(&Clock);
        now = 1700000000000ull;
        DfwMetricsStore::GetInstance().ClearForTest();
        SetDfwStopFlag(0);
        SetDfwSleepForTest(nullptr);
        ipfix = std::make_shared<RecordingIpfix>(peers);
        flowAnalytics = std::make_shared<RecordingFlowAnalytics>(peers);
        DfwPeers::SetIpfix(ipfix);
        DfwPeers::SetFlowAnalytics(flowAnalytics);
        savedLevel_ = pyr::Logger::logLevel;
        pyr::Logger::logLevel = 5;
    }
    void TearDown() override {
        pyr::Logger::logLevel = savedLevel_;
        DfwPeers::SetIpfix(nullptr);
        DfwPeers::SetFlowAnalytics(nullptr);
        CTarnIpReputationTable::SetClockForTest(nullptr);
        CTarnIpReputationTable::GetInstance()->ResetForTest();
        FilterTable::ResetForTest();
        pyr::sim::SimHost::Instance().Reset();
        SetDfwSleepForTest(nullptr);
    }

    static uint64_t Clock() { return now; }

    // A filter of the simulated module with its VIF id, VM id and logical port.
    static pyr::sim::FirewallFilter Filter(const std::string& name, const std::string& vif = "",
                                           const std::string& vm = kVmId) {
        pyr::sim::FirewallFilter filter;
        filter.record = pyr::test::FilterRecord(name, vif.empty() ? "vif-" + name : vif, vm, "lsp-" + name);
        return filter;
    }
    static void SetFilters(std::vector<pyr::sim::FirewallFilter> filters) {
        // Starts from a default FirewallState, so replacing the filters also drops faults injected
        // earlier through UpdateFirewall.
        pyr::sim::FirewallState state;
        state.filters = std::move(filters);
        pyr::sim::SimHost::Instance().SetFirewall(std::move(state));
    }
    // How a tag "errorCode:<code>" shows in a line.
    static std::string ErrorTag(const std::string& code) { return "errorCode=\"" + code + "\""; }
    // The lines whose text contains the fragment.
    size_t Logged(const std::string& fragment) const { return capture.Count(fragment); }

    // Static because the table takes the clock as a plain function pointer, which cannot reach a
    // fixture object. Tests move time by assigning to it.
    static inline uint64_t now = 0;
    // Declared before the recorders, which keep a reference to it.
    PeerLog peers;
    std::shared_ptr<RecordingIpfix> ipfix;
    std::shared_ptr<RecordingFlowAnalytics> flowAnalytics;
    pyr::test::LogCapture capture;

private:
    int savedLevel_ = 4;
};

}  // namespace pyr::dfw::test
