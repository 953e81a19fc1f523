/*
 * Checks how VigClientWrapper drives the VIG client by reading back the recorded calls, their
 * order and their arguments. Results for sends are scripted in advance, and a counting status
 * source shows whether a refusal led to a full sync. The call record and the log level are shared
 * by all tests, so the fixture resets the first and restores the second.
 */
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include "LogCapture.h"
#include "monitoring/StatusSource.h"
#include "monitoring/VigClientWrapper.h"
#include "platform/vig/VigPmClientControl.h"

namespace pyr::AggSvc {
namespace {

// Only full sync requests leave a trace; the other calls do nothing and report success where they
// return a value.
class CountingStatusSource : public pyr::StatusSource::StatusSource {
public:
    bool RegisterStatusCallback(const std::string&, const std::string&, const pyr::StatusSource::StatusGetter&,
                                const pyr::StatusSource::StatusComparer&) override {
        return true;
    }
    bool OnVigFullSyncRequest() override { return true; }
    void RequestFullSync() override { ++fullSyncs; }
    void Start() override {}
    void Stop() override {}
    bool IsProviderAlive() override { return true; }
    int fullSyncs = 0;
};

class VigClientWrapperTest : public ::testing::Test {
protected:
    void SetUp() override {
        pyr::vig::ResetVigStandIn();
        // Level 5 lets the send messages through to the capture; TearDown sets 4 again because the
        // level is static.
        Logger::logLevel = 5;
    }
    void TearDown() override { Logger::logLevel = 4; }
    pyr::test::LogCapture capture_;
};

TEST_F(VigClientWrapperTest, NamesTheProcessAndStaysDisabled) {
    auto wrapper = boost::make_shared<VigClientWrapper>();
    EXPECT_FALSE(wrapper->IsEnabled());
    auto calls = pyr::vig::RecordedVigCalls();
    // Stops here on a wrong count, since the lines below index both entries.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].operation, "VigPmClient");
    EXPECT_EQ(calls[0].argument, "aggsvc-framework");
    EXPECT_EQ(calls[1].operation, "SetProcessName");
    EXPECT_EQ(calls[1].argument, "pyr-exporter");
    EXPECT_TRUE(pyr::vig::RecordedVigCalls("Start").empty());
    wrapper->SendMetric("cpu", boost::make_shared<MetricsAgentMessage>());
    EXPECT_FALSE(wrapper->IsEnabled());
}

// Result 0 is accepted quietly. Result 7 logs one warning and requests one full sync, but without
// a status source only the warning remains.
TEST_F(VigClientWrapperTest, SendsUnderTheTsdbPrefixAndAsksForAFullSyncWhenRefused) {
    struct Case {
        int result;
        bool withSource;
        int fullSyncs;
        size_t warnings;
    } cases[] = {{0, true, 0, 0}, {7, true, 1, 1}, {7, false, 0, 1}};
    for (const Case& c : cases) {
        // Each row builds its own wrapper, so without this reset the second row would find two
        // sends.
        pyr::vig::ResetVigStandIn();
        capture_.Clear();
        auto source = boost::make_shared<CountingStatusSource>();
        auto wrapper = boost::make_shared<VigClientWrapper>();
        if (c.withSource) {
            wrapper->SetStatusSource(source);
        }
        pyr::vig::ScriptSendMetricResults({c.result});
        auto metrics = boost::make_shared<MetricsAgentMessage>();
        // The return value is 1 even for the refused sends.
        EXPECT_EQ(wrapper->SendMetric("cpu", metrics), 1);
        auto sends = pyr::vig::RecordedVigCalls("SendMetric");
        ASSERT_EQ(sends.size(), 1u);
        EXPECT_EQ(sends[0].argument, "tsdb.cpu");
        EXPECT_EQ(sends[0].metrics, metrics);
        EXPECT_EQ(source->fullSyncs, c.fullSyncs);
        EXPECT_EQ(capture_.Count("VIG send metric failed, fullSync needed"), c.warnings);
        EXPECT_EQ(capture_.Count("Sending message to vigClient key[tsdb.cpu], Value[]"), 1u);
    }
}

// The heartbeat must stop after the client does and before the client is destroyed.
TEST_F(VigClientWrapperTest, DestructionStopsTheClient) {
    { VigClientWrapper wrapper; }
    std::vector<std::string> operations;
    for (const auto& call : pyr::vig::RecordedVigCalls()) {
        operations.push_back(call.operation);
    }
    EXPECT_EQ(operations, (std::vector<std::string>{"VigPmClient", "SetProcessName", "Stop", "StopProcessHeartbeat",
                                                    "~VigPmClient"}));
    auto texts = capture_.Texts();
    auto stop = std::find(texts.begin(), texts.end(), "VigPmClient STOP, aggsvc-framework");
    ASSERT_NE(stop, texts.end());
    // Keeps the dereference below inside the vector if the STOP line is the last one.
    ASSERT_NE(stop + 1, texts.end());
    EXPECT_EQ(*(stop + 1), "StopProcessHeartbeat");
}

}  // namespace
}  // namespace pyr::AggSvc
