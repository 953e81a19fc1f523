/*
 * Feeds flow records to a real config manager and checks what its profile exports to a UDP socket
 * on loopback. SetUp stores collector 9 and profile 1, and a test then calls Poll, which moves a
 * fake clock on by 10 s, hands over the records, exports and decodes the datagrams received.
 * Results depend on how many polls have run: waiting events leave at the sixth, so tests place
 * flows by counting polls from the start or from AlignToEventExport. EventRecords and Remembered
 * look inside the module where nothing has been sent yet.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "IpfixProfileSupport.h"
#include "LogCapture.h"
#include "base/Logger.h"
#include "ipfix/IpfixClock.h"
#include "ipfix/OpsNetstack.h"
#include "ipfix/TarnIpfixConfigManager.h"

namespace pyr::test {
namespace {

using ipfix::CTarnIpfixConfigManager;

// The clock hook is given a plain function, so the time it returns lives outside the fixture and
// SetUp has to reset it for each test.
time_t clockNow = 1700000000;
time_t TestClock() { return clockNow; }

// One profile (domain 77) on vif "X" with a loopback collector; each Poll is one firewall poll 10 s later.
class IpfixModuleTest : public IpfixTestHost {
protected:
    void SetUp() override {
        IpfixTestHost::SetUp();
        Logger::logLevel = 5;
        clockNow = 1700000000;
        ipfix::SetIpfixClockForTest(TestClock);
        ipfix::SetIpfixPollInterval(10);
        manager_ = std::make_unique<CTarnIpfixConfigManager>();
        ASSERT_TRUE(receiver_.Bound());
        // Type 61 carries the collector set and type 62 the profile that refers to it by id 9. The
        // barrier follows both updates, and the filter list is given after it.
        manager_->monitorCallback(StoreUpdate(61, CollectorValue(9, {receiver_.Port()})));
        manager_->monitorCallback(StoreUpdate(62, ProfileValue(ProfileShape(1).Domain(77).Collector(9).Vifs({"X"}))));
        manager_->barrierCallback();
        std::vector<std::string> vifs{"X"};
        manager_->UpdateFilters(vifs);
        ipfix::OpsNetstackPollPass(manager_->GetCollectorManager());
    }
    void TearDown() override {
        // The manager goes first, while the test clock and the base fixture it was built on are
        // still in place.
        manager_.reset();
        ipfix::SetIpfixClockForTest(nullptr);
        Logger::logLevel = 4;
        IpfixTestHost::TearDown();
    }

    // One poll: the records handed over, the export, and the data records that reached the collector.
    std::vector<DataRecord> Poll(const std::string& records, size_t bytes = SIZE_MAX) {
        clockNow += 10;
        const auto* data = reinterpret_cast<const dfw::TarnFlowRecord*>(records.data());
        // 294 is the size of one flow record in bytes. It is unrelated to template id 294, which
        // DecodeData looks for in the exported messages.
        uint32_t count = static_cast<uint32_t>(records.size() / 294);
        manager_->AddRecords(records.empty() ? nullptr : data, count, bytes == SIZE_MAX ? records.size() : bytes, "X");
        manager_->Export();
        std::vector<DataRecord> out;
        // Drains the socket, so nothing is left over for the next poll. Template messages decode
        // to no records and so add nothing to the result.
        while (!receiver_.Empty()) {
            for (const auto& record : DecodeData(receiver_.Receive())) out.push_back(record);
        }
        return out;
    }
    std::vector<DataRecord> Polls(int n, const std::string& records) {
        std::vector<DataRecord> out;
        for (int i = 0; i < n; ++i) {
            auto got = Poll(records);
            out.insert(out.end(), got.begin(), got.end());
        }
        return out;
    }

    static FlowRecordBuilder Flow(uint64_t id, uint64_t packetsIn = 10, uint64_t packetsOut = 5) {
        // Octets are 100 per packet, so a test can derive one from the other: 60 packets give 6000
        // octets.
        return FlowRecordBuilder::MaliciousTcp(id, "10.0.0.1", "10.0.0.2")
            .Packets(packetsIn, packetsOut)
            .Bytes(packetsIn * 100, packetsOut * 100)
            .Times(1699999000, 0);
    }

    size_t EventRecords() {
        size_t n = 0;
        manager_->GetProfile({1, 0})->WithModule([&](const ipfix::CTarnIpfixModule& module) {
            for (const auto& type : module.EventTable()) n += type.second.size();
        });
        return n;
    }
    // Polls without records until the module's counter is a multiple of 6, so that the next six
    // polls end in an event export. It returns at once if the counter is already there, and also
    // stops after a poll that delivered records.
    void AlignToEventExport() {
        uint32_t counter = 0;
        do {
            manager_->GetProfile({1, 0})->WithModule(
                [&](const ipfix::CTarnIpfixModule& module) { counter = module.PollCounter(); });
        } while (counter % 6 != 0 && Poll("").empty());
    }
    size_t Remembered() {
        size_t n = 0;
        manager_->GetProfile({1, 0})->WithModule(
            [&](const ipfix::CTarnIpfixModule& module) { n = module.RememberedFlows(); });
        return n;
    }

    UdpReceiver receiver_;
    std::unique_ptr<CTarnIpfixConfigManager> manager_;
};

TEST_F(IpfixModuleTest, NewFlowWaitsForTheSixthExportWithItsNewestCounters) {
    // The same flow id arrives with 10, 20 and so on up to 60 packets, yet the table keeps one
    // record, which the newest counters replace rather than add to.
    for (int poll = 1; poll <= 5; ++poll) {
        EXPECT_TRUE(Poll(Records({Flow(1, 10 * poll, 5)})).empty()) << poll;
        EXPECT_EQ(EventRecords(), 1u);
    }
    auto sent = Poll(Records({Flow(1, 60, 5)}));
    ASSERT_EQ(sent.size(), 2u);  // both directions
    for (const auto& record : sent) {
        EXPECT_EQ(record.event, 1);
        EXPECT_EQ(record.domain, 77u);
    }
    EXPECT_EQ(sent[0].packets, 60u);
    EXPECT_EQ(sent[0].octets, 6000u);
    EXPECT_EQ(sent[1].packets, 5u);
    EXPECT_EQ(EventRecords(), 0u);
}

TEST_F(IpfixModuleTest, ExportedActiveFlowSendsDeltasOnceTheTimeoutHasPassed) {
    ASSERT_EQ(Polls(6, Records({Flow(1, 100, 50)})).size(), 2u);
    // Exported at t; polls at t+10 .. t+50 are inside the minute.
    for (int poll = 1; poll <= 5; ++poll) EXPECT_TRUE(Poll(Records({Flow(1, 100 + poll, 50 + poll)})).empty());
    // This poll is 60 s after the export. The five polls before it did not move the baseline: the
    // delta is taken from the exported 100, not from the 105 seen last.
    auto update = Poll(Records({Flow(1, 130, 40)}));
    ASSERT_EQ(update.size(), 2u);
    EXPECT_EQ(update[0].event, 5);
    EXPECT_EQ(update[0].packets, 30u);  // 130 - 100
    EXPECT_EQ(update[1].packets, 40u);  // below the remembered 50: sent raw
}

TEST_F(IpfixModuleTest, DeniedFlowMetTwiceLeavesOnceWithSummedCountsAndTheEarlierStart) {
    auto denied = [](uint32_t start, uint64_t packets) {
        return Flow(4, packets, packets).State(3).RuleAction(0x80).Times(start, start + 5);
    };
    // Four empty polls put the two sightings at polls 5 and 6, so the record is still waiting when
    // the second one is merged into it: 3 + 4 = 7 packets.
    EXPECT_TRUE(Polls(4, "").empty());
    EXPECT_TRUE(Poll(Records({denied(1699990000, 3)})).empty());
    auto sent = Poll(Records({denied(1699995000, 4)}));
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].event, 3);
    EXPECT_EQ(sent[0].packets, 7u);
    EXPECT_EQ(sent[0].flowStart, 1699990000u);
}

TEST_F(IpfixModuleTest, RecordsThatNeverLeave) {
    LogCapture log;
    std::string never = Records({
        Flow(1, 0, 0).Bytes(0, 0),          // no traffic
        Flow(2).RuleId(0),                  // no rule
        Flow(3).Flags(0x02),                // sloppy TCP
        Flow(4).State(3).RuleAction(0x00),  // allow-drop
        Flow(5).Family(7),                  // unsupported family
    });
    EXPECT_TRUE(Polls(6, never).empty());
    EXPECT_EQ(EventRecords(), 0u);
    EXPECT_TRUE(log.Contains("ipfix:Record id (1) has zero pkt/byte. Ignored"));
    EXPECT_TRUE(log.Contains("ipfix:Skipped unsupported type flows: 1, zero rule ID flows: 1"));
    EXPECT_TRUE(log.Contains("ipfix:Skipped sloppy flows: 1"));
    EXPECT_TRUE(log.Contains("ipfix:Skipped allow-drop flows: 1"));
}

TEST_F(IpfixModuleTest, EventTableLeavesEarlyOnlyAboveAThousandRecords) {
    auto many = [](uint64_t n) {
        std::vector<FlowRecordBuilder> flows;
        for (uint64_t id = 1; id <= n; ++id) flows.push_back(Flow(id));
        return Records(flows);
    };
    // The large buffers arrive at polls 3 and 4, well before the sixth, so only the table's size
    // can make it leave.
    EXPECT_TRUE(Polls(2, "").empty());
    EXPECT_TRUE(Poll(many(1000)).empty());
    // Counted by the collector's sequence number: the loopback may drop some of the 223 datagrams.
    Poll(many(1001));
    auto collectors = manager_->GetCollectorManager().GetCollectorConfig({9, 0})->GetCollectors();
    // The 1001 flows give two data records each, 2002 in total. At nine to a message that makes
    // 223 datagrams.
    EXPECT_EQ(collectors.front()->GetSequenceNumber(77), 2002u);
}

TEST_F(IpfixModuleTest, DirectionWithoutPacketsIsSkippedUnlessTheFlowIsNew) {
    auto created = Polls(6, Records({Flow(1, 10, 0)}));
    EXPECT_EQ(created.size(), 2u);
    // Five polls inside the timeout, so the next one falls 60 s after the export and sends an
    // update: 20 - 10 = 10 packets for direction 0, nothing for direction 1.
    Polls(5, Records({Flow(1, 10, 0)}));
    auto update = Poll(Records({Flow(1, 20, 0)}));
    ASSERT_EQ(update.size(), 1u);
    EXPECT_EQ(update[0].event, 5);
    EXPECT_EQ(update[0].packets, 10u);
}

TEST_F(IpfixModuleTest, FlowMissingAtThreePollsAfterItsExportComesBackAsNew) {
    struct Case {
        const char* name;
        std::vector<bool> seen;  // polls after the export
        bool forgotten;
    };
    // Misses add up and a sighting does not reset them, which the second case shows. The lists
    // hold at most four polls, so with the one that brings the flow back there are five, and no
    // sixth-poll export can empty the Event table before it is checked.
    const std::vector<Case> cases = {
        {"three in a row", {false, false, false}, true},
        {"three apart", {false, true, false, false}, true},
        {"two only", {false, false, true, true}, false},
    };
    uint64_t id = 100;
    for (const auto& c : cases) {
        ++id;
        AlignToEventExport();
        auto first = Polls(6, Records({Flow(id)}));
        ASSERT_EQ(first.size(), 2u) << c.name;
        for (bool seen : c.seen) Poll(seen ? Records({Flow(id)}) : "");
        // Back active: a new flow waits in the Event table; a remembered one is inside its timeout or updates.
        Poll(Records({Flow(id)}));
        bool waitsAsNew = EventRecords() == 1;
        EXPECT_EQ(waitsAsNew, c.forgotten) << c.name;
        Polls(6, "");  // empties the tables and forgets the flow
    }
}

TEST_F(IpfixModuleTest, WithoutCollectorConfigurationTablesAndMemoryAreCleared) {
    Polls(6, Records({Flow(1)}));
    Poll(Records({Flow(2)}));
    EXPECT_EQ(EventRecords(), 1u);
    EXPECT_EQ(Remembered(), 1u);
    // At this point flow 1 is remembered from its export and flow 2 is waiting, so both stores
    // have something to clear.
    manager_->monitorCallback(DeleteUpdate(61, CollectorValue(9, {receiver_.Port()})));
    manager_->barrierCallback();
    LogCapture log;
    Poll(Records({Flow(3)}));
    EXPECT_EQ(EventRecords(), 0u);
    EXPECT_EQ(Remembered(), 0u);
    EXPECT_TRUE(log.Contains("ipfix:No collector config found for this profile: "));
}

TEST_F(IpfixModuleTest, MalformedOrTruncatedBufferEndsTheWalkWithOneWarning) {
    struct Case {
        const char* name;
        std::string buffer;
        size_t bytes;
        size_t taken;
    };
    // Fresh flow ids per case: exported flows are remembered and would not wait as new.
    std::string three = Records({Flow(11), Flow(12), Flow(13)});
    std::string shortSecond = Records({Flow(21), Flow(22).Length(100), Flow(23)});
    // Three whole records take 882 bytes. In the first case the walk stops at the second record
    // and never reaches the sound third one; in the second, 881 bytes still hold two whole
    // records.
    const std::vector<Case> cases = {
        {"length 100", shortSecond, shortSecond.size(), 1},
        {"last record cut", three, three.size() - 1, 2},
        {"length 0 strides 294", Records({Flow(31).Length(0), Flow(32).Length(0), Flow(33)}), 3 * 294, 3},
    };
    for (const auto& c : cases) {
        LogCapture log;
        // A heap copy of exactly `bytes`, so ASan sees any read past it.
        std::unique_ptr<char[]> exact(new char[c.bytes]);
        std::memcpy(exact.get(), c.buffer.data(), c.bytes);
        // Goes straight to the profile, without an export, so the table can be counted before
        // anything leaves it.
        manager_->GetProfile({1, 0})->AddRecords(reinterpret_cast<const dfw::TarnFlowRecord*>(exact.get()), 3, c.bytes,
                                                 "X");
        EXPECT_EQ(EventRecords(), c.taken) << c.name;
        EXPECT_EQ(log.Count("ipfix:Malformed flow record"), c.taken == 3 ? 0u : 1u) << c.name;
        AlignToEventExport();
        // If the counter already stood at a multiple of 6, the call above did not poll. This poll
        // moves it off that multiple, so the next call runs on to an event export and the table is
        // empty for the next case.
        Poll("");
        AlignToEventExport();
    }
}

}  // namespace
}  // namespace pyr::test
