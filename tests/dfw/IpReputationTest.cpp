/*
 * Checks the IP-reputation table: how flow records become entries per address and VM, how reading
 * marks them as reported, and how Purge and ClearIpReputationRecords remove them. Add builds raw
 * records and feeds them to the singleton; TableLines renders a copy as text without changing the
 * marks, so it can be called between steps. Time comes from the fixture's clock. The last test
 * runs a real client against a simulated configuration database and decodes the published record
 * with protoc, which must be on the path.
 */
#include <arpa/inet.h>

#include <boost/make_shared.hpp>
#include <cstdio>
#include <fstream>
#include <thread>

#include "DfwFixture.h"
#include "ShellCommand.h"
#include "TempPaths.h"
#include "keeldb/KeelDbClientExporter.h"
#include "sim/keeldb/KeelDbServer.h"

namespace pyr::dfw::test {
namespace {

using pyr::test::FlowRecordBuilder;

// The address is kept in network byte order, which is what inet_ntop expects, so no conversion
// takes place.
std::string Address(uint32_t stored) {
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &stored, text, sizeof text);
    return text;
}

// The table as lines "<address> <flow id>: allowed A blocked B state S tcp T reported R mask M".
std::vector<std::string> Lines(const IpReputationMap& map) {
    // Lines follow the map order, by key and then by flow id, so expected lists have to be written
    // in that order and not in the order of insertion.
    std::vector<std::string> lines;
    for (const auto& [key, flows] : map) {
        for (const auto& [id, f] : flows) {
            char line[200];
            snprintf(line, sizeof line, "%s %lu: allowed %lu blocked %lu state %u tcp %u reported %u mask %u",
                     Address(key.address).c_str(), static_cast<unsigned long>(id),
                     static_cast<unsigned long>(f.allowedPackets), static_cast<unsigned long>(f.blockedPackets),
                     f.state, f.tcp, f.reported, f.threatMask);
            lines.push_back(line);
        }
    }
    return lines;
}

std::vector<std::string> TableLines() {
    IpReputationMap copy;
    CTarnIpReputationTable::GetInstance()->GetRecords(copy, 0);  // a maximum of 0 copies without marking
    return Lines(copy);
}

// Joins the built records into one contiguous buffer, since AddRecords takes a pointer to an array
// and a count. A negative count stands for the number of builders. The buffer is freed on return,
// so the table must not keep pointers into it.
void Add(const std::vector<FlowRecordBuilder>& builders, const char* vm = kVmId, int count = -1) {
    std::string bytes;
    for (const FlowRecordBuilder& builder : builders) {
        bytes += builder.Build();
    }
    CTarnIpReputationTable::GetInstance()->AddRecords(reinterpret_cast<const TarnFlowRecord*>(bytes.data()),
                                                      count < 0 ? static_cast<int>(builders.size()) : count, vm);
}

FlowRecordBuilder Flow(uint64_t id, const std::string& src, const std::string& dst = "192.168.0.1") {
    return FlowRecordBuilder::MaliciousTcp(id, src, dst);
}

class IpReputationTest : public DfwTest {
protected:
    // Bound when the fixture is constructed, before SetUp runs, so ResetForTest must empty this
    // object and not replace it.
    CTarnIpReputationTable& table = *CTarnIpReputationTable::GetInstance();
};

// The separators of the input don't matter as long as enough digits are there: both spellings give
// the same 8-4-4-4-12 form. Too few digits, an empty string or the first half alone throw.
TEST_F(IpReputationTest, FormatVmUuid) {
    EXPECT_EQ(FormatVmUuid("42 1c 5b 7e 8f 2a 3b 4c-5d 6e 7f 80 91 a2 b3 c4"), "421c5b7e-8f2a-3b4c-5d6e-7f8091a2b3c4");
    EXPECT_EQ(FormatVmUuid("421c5b7e8f2a3b4c-5d6e-7f8091a2b3c4"), "421c5b7e-8f2a-3b4c-5d6e-7f8091a2b3c4");
    for (const char* bad : {"42 1c-5d", "421c5b7e8f2a-5d6", "", "421c5b7e8f2a3b4c"}) {
        EXPECT_THROW(FormatVmUuid(bad), std::out_of_range) << bad;
    }
}

// Each case adds its batches in order and shows the table after them.
TEST_F(IpReputationTest, RecordsMakeEntriesPerAddressAndVm) {
    // Every batch is one Add call. The publications count the records that were taken, including
    // one that left the table unchanged, and each of the texts must be logged exactly once.
    struct Case {
        const char* name;
        std::vector<std::vector<FlowRecordBuilder>> batches;
        std::vector<std::string> table;
        size_t publications;
        std::vector<std::string> texts;
    } cases[] = {
        {"a second flow of the same address and VM changes nothing but publishes",
         {{Flow(1, "10.0.0.1"), Flow(2, "10.0.0.1")}},
         {"10.0.0.1 1: allowed 15 blocked 0 state 1 tcp 1 reported 0 mask 4"},
         2,
         {}},
        {"both flags: the source is taken",
         {{Flow(1, "10.0.0.1").Malicious(3).DstThreat(9, 1, 1)}},
         {"10.0.0.1 1: allowed 15 blocked 0 state 1 tcp 1 reported 0 mask 4"},
         1,
         {"reputation_score=1action:allow1 drop0 stateAction 0 actionflag 0 malicious dst",
          "reputation_score=80action:allow1 drop0 stateAction 0 actionflag 0 malicious src"}},
        {"destination flag only",
         {{Flow(1, "10.0.0.1").Malicious(2).DstThreat(9, 1, 1)}},
         {"192.168.0.1 1: allowed 15 blocked 0 state 1 tcp 1 reported 0 mask 9"},
         1,
         {}},
        {"neither flag: skipped, the next is still examined",
         {{Flow(1, "10.0.0.1").Malicious(0), Flow(2, "10.0.0.2")}},
         {"10.0.0.2 2: allowed 15 blocked 0 state 1 tcp 1 reported 0 mask 4"},
         1,
         {}},
        {"a flow id of 0 ends the batch",
         {{Flow(1, "10.0.0.1"), Flow(2, "10.0.0.2"), Flow(0, "10.0.0.3"), Flow(4, "10.0.0.4"), Flow(5, "10.0.0.5")}},
         {"10.0.0.1 1: allowed 15 blocked 0 state 1 tcp 1 reported 0 mask 4",
          "10.0.0.2 2: allowed 15 blocked 0 state 1 tcp 1 reported 0 mask 4"},
         2,
         {"Returning ipFlowRecord curr count: 2 total flow count 5"}},
        {"rule id 0 and state 9 end it too",
         {{Flow(1, "10.0.0.1").RuleId(0)}, {Flow(2, "10.0.0.2").State(9)}, {Flow(3, "10.0.0.3").State(8)}},
         {"10.0.0.3 3: allowed 15 blocked 0 state 8 tcp 1 reported 0 mask 4"},
         1,
         {}},
        {"an ended update keeps the larger allowed count or mirrors a smaller one",
         {{Flow(1, "10.0.0.1").Packets(100, 0), Flow(2, "10.0.0.2").Packets(100, 0)},
          {Flow(1, "10.0.0.1").Packets(150, 0).State(2), Flow(2, "10.0.0.2").Packets(80, 0).State(2)}},
         {"10.0.0.1 1: allowed 150 blocked 0 state 2 tcp 1 reported 0 mask 4",
          "10.0.0.2 2: allowed 120 blocked 0 state 2 tcp 1 reported 0 mask 4"},
         4,
         {}},
        {"an active update replaces allowed, adds blocked; state stays",
         {{Flow(1, "10.0.0.1").Packets(100, 0)},
          {Flow(1, "10.0.0.1").Packets(40, 0).Flags(1)},
          {Flow(1, "10.0.0.1").Packets(7, 0).Flags(1).State(1)}},
         {"10.0.0.1 1: allowed 0 blocked 47 state 1 tcp 1 reported 0 mask 4"},
         3,
         {}},
        {"states and actions decide allowed and dropped",
         {{Flow(1, "10.0.0.1").State(3), Flow(2, "10.0.0.2").State(4).RuleAction(1).StateAction(2),
           Flow(3, "10.0.0.3").State(4).RuleAction(1).StateAction(1), Flow(4, "10.0.0.4").State(4).RuleAction(0x80),
           Flow(5, "10.0.0.5").State(4).StateAction(1), Flow(6, "10.0.0.6").State(4).StateAction(0),
           Flow(7, "10.0.0.7").State(4).StateAction(2).Protocol(17)}},
         {"10.0.0.1 1: allowed 0 blocked 15 state 3 tcp 1 reported 0 mask 4",
          "10.0.0.2 2: allowed 0 blocked 15 state 4 tcp 1 reported 0 mask 4",
          "10.0.0.3 3: allowed 15 blocked 0 state 4 tcp 1 reported 0 mask 4",
          "10.0.0.4 4: allowed 0 blocked 15 state 4 tcp 1 reported 0 mask 4",
          "10.0.0.5 5: allowed 0 blocked 15 state 4 tcp 1 reported 0 mask 4",
          "10.0.0.6 6: allowed 15 blocked 0 state 4 tcp 1 reported 0 mask 4",
          "10.0.0.7 7: allowed 0 blocked 0 state 4 tcp 0 reported 0 mask 4"},
         7,
         {}},
    };
    // Builder defaults show up as 15 packets. In the ended update, 80 after 100 gives 120, that is
    // 100 plus the shortfall of 20, while 150 simply replaces 100. In the active update, dropped
    // counts of 40 and 7 add up to 47 blocked, and allowed goes from 100 to 0.
    for (const Case& c : cases) {
        // Cases reuse the same addresses and flow ids, so a leftover entry would turn a first
        // record into an update and change its counts.
        table.ResetForTest();
        capture.Clear();
        for (const auto& batch : c.batches) {
            Add(batch);
        }
        EXPECT_EQ(TableLines(), c.table) << c.name;
        // A record that is skipped or ends the batch publishes nothing: with flow id 0 in third
        // place, two publications are left and the two records behind it are not examined.
        EXPECT_EQ(Logged("updating ip reputation event in keeldb"), c.publications) << c.name;
        for (const std::string& text : c.texts) {
            EXPECT_EQ(Logged(text), 1u) << c.name << ": " << text;
        }
    }
}

TEST_F(IpReputationTest, KeysOrderByTheStoredAddressThenTheVm) {
    Add({Flow(1, "10.0.0.2")});
    Add({Flow(2, "10.0.0.1")}, "42 1c 5b 7e 8f 2a 3b 4c-5d 6e 7f 80 91 a2 b3 c5");
    Add({Flow(3, "10.0.0.1")});
    Add({Flow(4, "11.0.0.0")});
    IpReputationMap copy;
    table.GetRecords(copy, 0);
    std::vector<std::string> keys;
    for (const auto& [key, flows] : copy) {
        // The formatted VM id has 36 characters, so this keeps the last six, where the two VMs
        // differ.
        keys.push_back(Address(key.address) + " " + key.vm.substr(30));
    }
    // 11.0.0.0 is 0x0000000b as stored on a little-endian host, below 10.0.0.x (0x0x00000a).
    EXPECT_EQ(keys,
              (std::vector<std::string>{"11.0.0.0 a2b3c4", "10.0.0.1 a2b3c4", "10.0.0.1 a2b3c5", "10.0.0.2 a2b3c4"}));
}

TEST_F(IpReputationTest, AnEmptyVmChangesNothingAndAShortOneThrowsBeforeAnyRecord) {
    Add({Flow(1, "10.0.0.1")}, "");
    EXPECT_TRUE(TableLines().empty());
    EXPECT_EQ(Logged("updating ip reputation event"), 0u);
    // The id is formatted before the records are examined, so a bad one leaves neither an entry
    // nor an addition time behind. An empty id returns quietly instead of throwing.
    EXPECT_THROW(Add({Flow(1, "10.0.0.1")}, "42 1c-5d"), std::out_of_range);
    EXPECT_TRUE(TableLines().empty());
    EXPECT_EQ(table.LastAdditionTime(), 0u);
}

TEST_F(IpReputationTest, GetRecordsMarksOnlyWhenAskedForMoreThanItHolds) {
    Add({Flow(1, "10.0.0.1").Flags(1), Flow(2, "10.0.0.2")});
    // The table holds two entries, so a maximum of 0, 1 or 2 is not more than it holds. Both
    // entries are copied whatever the maximum, and none is marked.
    for (uint32_t max : {0u, 1u, 2u}) {
        IpReputationMap out;
        table.GetRecords(out, max);
        EXPECT_EQ(out.size(), 2u) << max;
        EXPECT_EQ(TableLines()[0], "10.0.0.1 1: allowed 0 blocked 15 state 1 tcp 1 reported 0 mask 4") << max;
    }
    IpReputationMap out;
    // Three is more than the two held, so this call marks. Marking sets reported to 1 and zeroes
    // the blocked count, while allowed keeps its 15.
    table.GetRecords(out, 3);
    EXPECT_EQ(Lines(out)[0], "10.0.0.1 1: allowed 0 blocked 15 state 1 tcp 1 reported 0 mask 4")
        << "the copies carry the values from before the marking";
    EXPECT_EQ(TableLines(), (std::vector<std::string>{
                                "10.0.0.1 1: allowed 0 blocked 0 state 1 tcp 1 reported 1 mask 4",
                                "10.0.0.2 2: allowed 15 blocked 0 state 1 tcp 1 reported 1 mask 4",
                            }));
}

TEST_F(IpReputationTest, PurgeRemovesReportedFlowsByStateAndAge) {
    // One flow for each way to expire: state 2, active TCP, another protocol, and state 3.
    Add({Flow(1, "10.0.0.1").State(2), Flow(2, "10.0.0.2"), Flow(3, "10.0.0.3").Protocol(17),
         Flow(4, "10.0.0.4").State(3)});
    table.Purge();
    EXPECT_EQ(TableLines().size(), 4u) << "nothing reported yet";
    IpReputationMap out;
    // The maximum of 100 exceeds the four entries, so all of them are marked as reported; without
    // that, Purge would keep them.
    table.GetRecords(out, 100);
    Add({Flow(5, "10.0.0.5")});  // taken after the marking: never reported
    // Ages at which Purge runs and the flows that survive. States 2 and 3 go at once, the non-TCP
    // flow once its age passes 120, and the active TCP flow once it passes 43200. Both limits
    // still keep the flow at exactly that age. Flow 5 was not reported and outlasts them all.
    struct Step {
        uint64_t age;
        std::vector<std::string> left;
    } steps[] = {
        {0, {"10.0.0.2 2", "10.0.0.3 3", "10.0.0.5 5"}},
        {120, {"10.0.0.2 2", "10.0.0.3 3", "10.0.0.5 5"}},
        {121, {"10.0.0.2 2", "10.0.0.5 5"}},
        {43200, {"10.0.0.2 2", "10.0.0.5 5"}},
        {43201, {"10.0.0.5 5"}},
    };
    uint64_t start = now;
    for (const Step& step : steps) {
        // Set from the fixed start, so each age is absolute and not added to the one before.
        now = start + step.age;
        table.Purge();
        std::vector<std::string> left;
        for (const std::string& line : TableLines()) {
            left.push_back(line.substr(0, line.find(':')));
        }
        EXPECT_EQ(left, step.left) << step.age;
    }
    uint64_t last = 0;
    EXPECT_EQ(table.GetRecordCount(&last), 1);
    // Purging leaves the time of the last addition as it was, even though the clock has moved on.
    EXPECT_EQ(last, start);
}

TEST_F(IpReputationTest, ClearingAnEmptyTablePublishesNothing) {
    table.ClearIpReputationRecords();
    EXPECT_EQ(Logged("updating ip reputation event"), 0u);
    Add({Flow(1, "10.0.0.1")});
    uint64_t last = 0;
    table.GetRecordCount(&last);
    EXPECT_EQ(last, now);
    table.ClearIpReputationRecords();
    // Clearing, unlike purging, also sets the last addition time back to 0.
    EXPECT_EQ(table.GetRecordCount(&last), 0);
    EXPECT_EQ(last, 0u);
    // The empty table at the start published nothing, so this single line belongs to the second
    // clear.
    EXPECT_EQ(Logged("updating ip reputation event in keeldb: records: 0"), 1u);
}

// The count records as the configuration database receives them from the client.
TEST_F(IpReputationTest, EachTakenRecordPublishesTheCount) {
    sim::KeelDbServer server;
    ASSERT_TRUE(server.Start());
    auto holder = boost::make_shared<keeldb::KeelDbClientExporter>(false, true);
    // Replaces the holder's client by one that connects to the simulated server. The provider is
    // started and the table gets its client before any record is added.
    holder->client_.reset(new keeldb::KeelDbClient("stats-exporter", net::Endpoint(server.Endpoint()),
                                                   *holder->provider_, nullptr, true, true, false));
    holder->provider_->RunAsync(1);
    table.SetKeeldbClient(holder);
    holder->client_->Start();

    // Three records but only two addresses: the third publishes again without raising the count,
    // so the last value must carry 2.
    Add({Flow(1, "10.0.0.1"), Flow(2, "10.0.0.2"), Flow(3, "10.0.0.2")});
    // Collects the stored values in order of arrival, limited to the object type checked here. It
    // rescans all batches on each call, which lets the loop below poll it.
    auto puts = [&server] {
        std::vector<std::string> values;
        for (const auto& batch : server.ModifyBatches()) {
            for (const auto& request : batch) {
                for (const auto& modify : request.modifies()) {
                    if (modify.put().object().object_type() == 222) {
                        values.push_back(modify.put().object().value());
                    }
                }
            }
        }
        return values;
    };
    // Publishing reaches the server asynchronously, so this waits up to 500 times 10 ms, about
    // five seconds, and stops early once three values have arrived.
    for (int i = 0; i < 500 && puts().size() < 3; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::vector<std::string> values = puts();
    ASSERT_EQ(values.size(), 3u);

    std::string id = table.RecordId();
    ASSERT_EQ(id.size(), 36u);
    // Without its four hyphens the id has 32 hex digits, which split into two 64-bit halves.
    std::string hex;
    for (char c : id) {
        if (c != '-') {
            hex += c;
        }
    }
    // protoc prints fixed64 fields as 0x followed by 16 hex digits.
    std::string expected = "1 {\n  1: 0x" + hex.substr(16) + "\n  2: 0x" + hex.substr(0, 16) + "\n}\n2: 2\n";
    const pyr::test::TempFile encoded("pyr-iprep", values.back());
    ASSERT_FALSE(encoded.path().empty());
    // Raw decoding works without the message definition, so this pins the field numbers and wire
    // types themselves.
    pyr::test::ShellResult decoded = pyr::test::RunShell("protoc --decode_raw < " + encoded.path());
    EXPECT_EQ(decoded.status, 0);
    EXPECT_EQ(decoded.out, expected);

    table.ResetForTest();
    // The client was built on the provider, so it is destroyed first, and the provider is stopped
    // last.
    holder->client_.reset();
    server.Stop();
    holder->provider_->StopAndWait(true);
}

}  // namespace
}  // namespace pyr::dfw::test
