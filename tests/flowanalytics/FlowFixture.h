#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "TarnRecordBuilder.h"
#include "flowanalytics/CDFWFlowAggregator.h"
#include "flowanalytics/CDFWKafkaClient.h"
#include "flowanalytics/CDFWLumoConfigProfile.h"
#include "flowanalytics/CDFWLumoManager.h"
#include "flowanalytics/LumoClock.h"
#include "proto/keeldb.pb.h"

namespace pyr::lumo::test {

using pyr::test::FlowRecordBuilder;

// The clock the tests read: seconds, moved by hand.
inline uint64_t& TestNow() {
    static uint64_t now = 1700000000;
    return now;
}
inline uint64_t ReadTestNow() { return TestNow(); }

inline const dfw::TarnFlowRecord* AsRecord(const std::string& bytes) {
    return reinterpret_cast<const dfw::TarnFlowRecord*>(bytes.data());
}

// A terminated IPv4 TCP flow of rule 1001 between two private hosts, seen with its session flag.
inline FlowRecordBuilder EndedTcp(uint64_t flowId, const std::string& src = "10.0.0.1",
                                  const std::string& dst = "10.0.0.2", uint16_t srcPort = 40000,
                                  uint16_t dstPort = 443) {
    FlowRecordBuilder builder;
    builder.FlowId(flowId).State(2).Protocol(6).RuleId(1001).Ipv4(src, dst).Ports(srcPort, dstPort);
    builder.Times(1699999000, 1699999900, 0).Direction(1).Flags(0x04).Packets(10, 5).Bytes(1000, 500);
    return builder;
}

inline std::string Concat(const std::vector<std::string>& records) {
    std::string all;
    for (const std::string& record : records) {
        all += record;
    }
    return all;
}

// An aggregator installed in the manager (with a Lumo profile and, as after the manager's start-up, an
// unconfigured Kafka client that takes the exported batches) and a test clock, all undone afterwards.
class AggregatorTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetLumoClockForTest(&ReadTestNow);
        TestNow() = 1700000000;
        aggregator = std::make_shared<CDFWFlowAggregator>();
        profile = std::make_shared<CDFWLumoConfigProfile>();
        CDFWLumoManager::GetInstance()->SetAggregator(aggregator);
        CDFWLumoManager::GetInstance()->SetLumoProfile(profile);
        CDFWLumoManager::GetInstance()->SetKafkaClient(std::make_shared<CDFWKafkaClient>());
        CDFWLumoManager::GetInstance()->SetHostType(LUMO_HOST_NONE, "");
        filter = pyr::test::FilterRecord("nic-1", "vif-1", "42 1a 2b 3c 4d 5e 6f 70-81 92 a3 b4 c5 d6 e7 f8",
                                         "00000000-0000-0000-0000-0000000000a1");
    }
    void TearDown() override {
        CDFWLumoManager::GetInstance()->SetAggregator(nullptr);
        CDFWLumoManager::GetInstance()->SetLumoProfile(nullptr);
        CDFWLumoManager::GetInstance()->SetKafkaClient(nullptr);
        CDFWLumoManager::GetInstance()->SetExportInterval(0);
        SetLumoClockForTest(nullptr);
    }

    // Collection on with the given table limits and mode, the default mask; filters built.
    void Enable(uint32_t maxAggregated = 1000, uint32_t maxActive = 1000, uint32_t mode = 0) {
        quorin::pyr::keeldb::LumoHostConfigMsg config;
        config.set_enabled(true);
        config.set_max_aggregated_flows(maxAggregated);
        config.set_max_active_flows(maxActive);
        config.mutable_prioritization()->set_mode(mode);
        aggregator->Configure(config);
        aggregator->SetAggregationConfig(CDFWFlowAggregator::kDefaultAggregationMask);
    }

    const dfw::TarnFilterRecord& Filter() const {
        return *reinterpret_cast<const dfw::TarnFilterRecord*>(filter.data());
    }

    void Add(const std::vector<std::string>& records) {
        const std::string all = Concat(records);
        aggregator->AddRecords(AsRecord(all), all.size(), static_cast<uint32_t>(records.size()), Filter());
    }

    // One record through the descriptor's preprocessing, as the aggregator would run it.
    std::shared_ptr<CDFWFlowDescriptor> Preprocessed(const std::string& record, bool* kept = nullptr) {
        auto flow = std::make_shared<CDFWFlowDescriptor>("vif-1", "vm", quorin::pyr::UuidMsg(), AsRecord(record),
                                                         static_cast<uint32_t>(record.size()));
        const bool result = flow->Preprocess(*aggregator);
        if (kept != nullptr) {
            *kept = result;
        }
        return flow;
    }

    std::shared_ptr<CDFWFlowAggregator> aggregator;
    std::shared_ptr<CDFWLumoConfigProfile> profile;
    std::string filter;
};

// The same with verbose records captured.
class VerboseAggregatorTest : public AggregatorTest {
protected:
    void SetUp() override {
        AggregatorTest::SetUp();
        Logger::logLevel = 5;
    }
    void TearDown() override {
        Logger::logLevel = 4;
        CDFWLumoManager::GetInstance()->SetHostType(LUMO_HOST_NONE, "");
        AggregatorTest::TearDown();
    }
    pyr::test::LogCapture log;
};

}  // namespace pyr::lumo::test
