/*
 * Checks how interface counters are read through probectl and stored, both for the periodic poll
 * and for on-demand targets. The fixture sets up hwnic0, a foreign NIC and qrk0 in netstack ops;
 * Poll and OnDemand run the vertical against a fresh store and return its content as StoredStats
 * lines. Reading a qrk-NIC needs its netstack, which the vertical learns from the instance
 * listings and keeps in a map. Some tests therefore compare the recorded commands, in order,
 * besides the counters.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "HostNodeTestSupport.h"
#include "platform/host/QrkuserCompat.h"
#include "platform/host/QrkuserPOpen.h"
#include "verticals/node/ExporterTools.h"

namespace pyr::test {
namespace {

// The hwnic reader drops the first two lines whatever they hold, so this helper supplies exactly
// two; a bare body would lose its first two counters.
std::string HwnicStats(const std::string& body) { return "NIC statistics {\n   Packets:\n" + body; }
std::string QrkStats(const std::string& body) { return "stats {\n" + body; }

const std::string kHwnic0 = HwnicStats(
    "   Rx Packets:10\n   Rx Bytes: 1500 \n   Rx Errors:1\n   Rx Dropped:2\n   Tx Packets:20\n   Tx Bytes:3000\n"
    "   Tx Errors:3\n   Tx Dropped:4\n   Tx Carrier Errors:5\n}\n");
// The text says discards where the stored counter is called dropped, and it has no carrier line.
const std::string kQrk0 = QrkStats(
    "   rx pkts:11\n   rx bytes:1100\n   rx errors:0\n   rx discards:1\n   tx pkts:12\n   tx bytes:1200\n"
    "   tx errors:0\n   tx discards:2\n");
const std::string kHwnic0Named =
    "dpu-1:hwnic0|rx_bytes=1500 rx_dropped=2 rx_errors=1 rx_packets=10 tx_bytes=3000 tx_carrier=5 tx_dropped=4 "
    "tx_errors=3 tx_packets=20";
const std::string kQrk0Named =
    "dpu-1:qrk0|rx_bytes=1100 rx_dropped=1 rx_errors=0 rx_packets=11 tx_bytes=1200 tx_dropped=2 tx_errors=0 "
    "tx_packets=12";

class InterfaceStatsTest : public HostNodeTest {
protected:
    void SetUp() override {
        HostNodeTest::SetUp();
        vertical_.SetHostInfoForTest("c0ffee00-0000-4000-8000-0000000000c0", "dpu-1");
        // vmnic9 is listed but gets no stats text, since no get command is expected for a name of
        // that kind.
        Output("probectl", "-e ls /net/pNics", "hwnic0/\nvmnic9/\n");
        Output("probectl", "-e ls /net/tcpip/instances", "ops/\n");
        Output("probectl", "-e ls /net/tcpip/instances/ops/vNics", "qrk0/\n");
        Output("probectl", "-e get /net/pNics/hwnic0/stats", kHwnic0);
        Output("probectl", "-e get /net/tcpip/instances/ops/vNics/qrk0/stats", kQrk0);
    }
    // The injected failure is set through a free function, not on the fixture, so it is cleared
    // here before the next test.
    void TearDown() override {
        QrkuserCompat_SetPOpenFailureForTest("", 0);
        HostNodeTest::TearDown();
    }
    std::vector<std::string> Poll(PollStatType type = PollStatType::OVERWRITE) {
        auto store = boost::make_shared<ProtoStoreFactoryImpl>();
        vertical_.GetHostNodeInterfaceStatistics(type, store);
        return StoredStats(*store);
    }
    template <typename Target = TargetContext>
    std::vector<std::string> OnDemand(const std::vector<std::string>& ids) {
        std::vector<boost::shared_ptr<Target>> targets;
        for (const std::string& id : ids) {
            // The two target types take different constructor arguments. A plain if would have to
            // compile both calls for either type, which fails.
            if constexpr (std::is_same_v<Target, TargetContext>) {
                targets.push_back(boost::make_shared<TargetContext>(id, "node_interface", "", ""));
            } else {
                targets.push_back(boost::make_shared<TargetContextNew>(id, 0, ""));
            }
        }
        auto store = boost::make_shared<ProtoStoreFactoryImpl>();
        vertical_.GetOnDemandHostNodeInterfaceStatistics(targets, store);
        return StoredStats(*store);
    }
    HyvHostNodeStatusVertical vertical_{"HostNodeStatusVertical"};
};

// A poll lists first and reads afterwards: hwnic names, netstacks, their vNics, then one get per
// interface. The comparison fixes that order too.
TEST_F(InterfaceStatsTest, OverwritePollReadsEveryInterface) {
    EXPECT_EQ(Poll(), (std::vector<std::string>{kHwnic0Named, kQrk0Named}));
    EXPECT_EQ(Calls(), (std::vector<std::string>{"probectl -e ls /net/pNics", "probectl -e ls /net/tcpip/instances",
                                                 "probectl -e ls /net/tcpip/instances/ops/vNics",
                                                 "probectl -e get /net/pNics/hwnic0/stats",
                                                 "probectl -e get /net/tcpip/instances/ops/vNics/qrk0/stats"}));
    EXPECT_EQ(vertical_.GetNetstackMap().at("qrk0"), "ops");
    EXPECT_TRUE(
        log_.Contains("[HyvHostNodeStatusVertical][GetHostNodeInterfaceStatistics] Collecting all overwrite "
                      "interface statistics"));
}

// These polls are turned away before any command runs, which the one check of Calls after the loop
// shows for all three.
TEST_F(InterfaceStatsTest, PollsThatRecordNothing) {
    struct Case {
        PollStatType type;
        std::string alias;
        const char* line;
    } cases[] = {
        {PollStatType::SUMMATION, "dpu-1",
         "[HyvHostNodeStatusVertical][GetHostNodeInterfaceStatistics] Got Interface STatistics PULL request for "
         "SUMMATION StatType"},
        {static_cast<PollStatType>(7), "dpu-1",
         "[HyvHostNodeStatusVertical][GetHostNodeInterfaceStatistics] Got Pull Request for unknown PollStatType"},
        {PollStatType::OVERWRITE, "", "Skip collecting periodic Interface stats, DPU alias cannot be empty"},
    };
    for (const Case& c : cases) {
        vertical_.SetHostInfoForTest("", c.alias);
        log_.Clear();
        EXPECT_TRUE(Poll(c.type).empty());
        EXPECT_TRUE(log_.Contains(c.line)) << c.line;
    }
    EXPECT_TRUE(Calls().empty());
}

// A minor version of 4 is enough for the indexed form even with major 1, and major 3 takes it at
// minor 0; 2.3 still gets names.
TEST_F(InterfaceStatsTest, ManagementPlaneVersionChoosesTheForm) {
    struct Case {
        uint32_t major;
        uint32_t minor;
        bool indexed;
    } cases[] = {{0, 0, false}, {2, 3, false}, {1, 4, true}, {2, 4, true}, {3, 0, true}};
    for (const Case& c : cases) {
        vertical_.mpMajorVersion = c.major;
        vertical_.mpMinorVersion = c.minor;
        std::vector<std::string> stats = Poll();
        // The index order is rx bytes, packets, errors, dropped, frame, then tx bytes, packets,
        // errors, dropped, colls, carrier.
        if (c.indexed) {
            // rx_frame and tx_colls stay -1; the qrk-NIC has no tx_carrier, never the hwnic's 5.
            EXPECT_EQ(stats, (std::vector<std::string>{"dpu-1:hwnic0|1500 10 1 2 -1 3000 20 3 4 -1 5",
                                                       "dpu-1:qrk0|1100 11 0 1 -1 1200 12 0 2 -1 -1"}))
                << c.major << "." << c.minor;
        } else {
            EXPECT_EQ(stats, (std::vector<std::string>{kHwnic0Named, kQrk0Named})) << c.major << "." << c.minor;
        }
    }
}

// A value converts by its leading digits, so 12abc counts as 12, while "many" has none. The named
// form leaves the failed counter out; the indexed form holds its place with -1, as later values
// would otherwise move to a wrong index.
TEST_F(InterfaceStatsTest, CounterThatIsNotANumber) {
    Output("probectl", "-e get /net/pNics/hwnic0/stats", HwnicStats("   Rx Packets:many\n   Rx Bytes:12abc\n"));
    EXPECT_EQ(OnDemand({"dpu-1:hwnic0"}), std::vector<std::string>{"dpu-1:hwnic0|rx_bytes=12"});
    EXPECT_TRUE(log_.Contains("[HyvHostNodeStatusVertical][string_to_int] Error Converting string to integer"));
    EXPECT_TRUE(log_.Contains("[HyvHostNodeStatusVertical][Add_stat] rx_packets value not found for key"));
    EXPECT_TRUE(log_.Contains("[HyvHostNodeStatusVertical][Add_stat] Failed to add stat rx_packets"));
    vertical_.mpMinorVersion = 4;
    EXPECT_EQ(OnDemand({"dpu-1:hwnic0"}), std::vector<std::string>{"dpu-1:hwnic0|12 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1"});
    EXPECT_TRUE(log_.Contains("[HyvHostNodeStatusVertical][Add_stat] Failed to add stat for key rx_packets"));
}

// A missing colon or another alias voids the whole request, even the good targets before it. An
// unknown interface only gets error -5002 for itself, and the others are still read.
TEST_F(InterfaceStatsTest, OnDemandTargets) {
    struct Case {
        std::vector<std::string> targets;
        std::vector<std::string> stats;
    } cases[] = {
        {{"dpu-1:hwnic0", "dpu-1:qrk0"}, {kHwnic0Named, kQrk0Named}},
        {{"dpu-1:hwnic0", "dpu-1:qrk0", "hwnic0"}, {}},  // a target without ":" ends the request
        {{"dpu-1:hwnic0", "dpu-2:hwnic0"}, {}},          // so does another alias
        {{"dpu-1:eth0", "dpu-1:hwnic0"}, {"dpu-1:eth0|error -5002", kHwnic0Named}},
        {{"dpu-1:qrk7"}, {"dpu-1:qrk7|error -5002"}},  // no netstack
        {{}, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(OnDemand(c.targets), c.stats) << c.targets.size();
        EXPECT_EQ(OnDemand<TargetContextNew>(c.targets), c.stats) << c.targets.size();
    }
    EXPECT_TRUE(
        log_.Contains("[HyvHostNodeStatusVertical][GetOnDemandHostNodeInterfaceStatistics] Skip processing "
                      "onDemand stats, DPU interface hwnic0 does not have dpuAlias"));
    EXPECT_TRUE(
        log_.Contains("[HyvHostNodeStatusVertical][GetOnDemandHostNodeInterfaceStatistics] Skip processing "
                      "onDemand stats, DPU interface dpu-2:hwnic0 does not match with DPU dpu-1"));
    EXPECT_TRUE(log_.Contains("[HyvHostNodeStatusVertical][GetQrkStatistics] Unable to find netstack for intf qrk7"));
    EXPECT_TRUE(
        log_.Contains("[HyvHostNodeStatusVertical][SetInterfaceStatistics] Unable to set stats for intf: "
                      "dpu-1:eth0"));
    EXPECT_TRUE(log_.Contains("Collecting on-demand interface statistics using new method."));
}

// The netstack listings run only when a request holds a qrk-NIC, and then once for the request,
// not once per target. A target given twice is still read twice.
TEST_F(InterfaceStatsTest, OnDemandRefreshesTheNetstacksOnceAndOnlyForQrkNics) {
    OnDemand({"dpu-1:hwnic0"});
    EXPECT_EQ(Calls(), std::vector<std::string>{"probectl -e get /net/pNics/hwnic0/stats"});
    ClearHostToolCalls(root_);
    OnDemand({"dpu-1:qrk0", "dpu-1:qrk0"});
    EXPECT_EQ(Calls(), (std::vector<std::string>{"probectl -e ls /net/tcpip/instances",
                                                 "probectl -e ls /net/tcpip/instances/ops/vNics",
                                                 "probectl -e get /net/tcpip/instances/ops/vNics/qrk0/stats",
                                                 "probectl -e get /net/tcpip/instances/ops/vNics/qrk0/stats"}));
}

// The part before the colon is compared with the alias, and empty equals empty. The periodic poll
// differs: it skips collecting when the alias is empty.
TEST_F(InterfaceStatsTest, EmptyAliasTakesATargetThatBeginsWithTheColon) {
    vertical_.SetHostInfoForTest("", "");
    std::vector<std::string> stats = OnDemand({":hwnic0"});
    ASSERT_EQ(stats.size(), 1u);
    EXPECT_EQ(stats[0].substr(0, 8), ":hwnic0|");
}

// Interface names become part of a probectl path, so names with shell characters, a dot-dot or a
// leading dash get an error and reach no command. The good target at the end shows that they do
// not stop the request.
TEST_F(InterfaceStatsTest, NamesThatMayNotReachACommandLine) {
    const std::vector<std::string> bad = {"dpu-1:hwnic0;touch x", "dpu-1:$(id)", "dpu-1:../x", "dpu-1:qrk0`id`",
                                          "dpu-1:-hwnic0"};
    std::vector<std::string> targets = bad;
    targets.push_back("dpu-1:hwnic0");
    std::vector<std::string> expected;
    for (const std::string& id : bad) expected.push_back(id + "|error -5002");
    expected.push_back(kHwnic0Named);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(OnDemand(targets), expected);
    for (const std::string& call : Calls()) {
        EXPECT_EQ(call.find("touch"), std::string::npos) << call;
        EXPECT_EQ(call.find("id"), std::string::npos) << call;
        EXPECT_EQ(call.find(".."), std::string::npos) << call;
    }
    EXPECT_FALSE(std::filesystem::exists("x"));
    EXPECT_FALSE(std::filesystem::exists(root_ + "/x"));
    EXPECT_TRUE(
        log_.Contains("[HyvHostNodeStatusVertical][GetHwnicStatistics] Not reading intf hwnic0;touch x: not "
                      "a valid interface name"));
    // Three are refused (the others name no NIC kind and run nothing); all five end without counters.
    EXPECT_EQ(log_.Count("errorCode=\"QEN12003\""), 3u + bad.size());
    // Listed names are held to the same rule.
    Output("probectl", "-e ls /net/pNics", "hwnic0/\nhwnic1;id/\n");
    Output("probectl", "-e ls /net/tcpip/instances", "ops/\n$(id)/\n");
    // The odd names now come from listings, not targets; they are skipped without an error line in
    // the store.
    EXPECT_EQ(Poll(), (std::vector<std::string>{kHwnic0Named, kQrk0Named}));
    EXPECT_TRUE(
        log_.Contains("[HyvHostNodeStatusVertical][GetHwnicNames] Skipping pNic \"hwnic1;id\": not a valid "
                      "name"));
}

// Covers two limits, 127 characters for a line and 1,023 for the output, then the label rules.
// Reading ends at a line that is too long, but counters found before it stay. The text before the
// sevens has 11 characters, so 117 of them make 128 and 116 make 127.
TEST_F(InterfaceStatsTest, QrkNicOutputs) {
    std::string filler;
    // Makes 92 lines of 11 characters, 1,012 in all. With the 8 of the header that is 1,020, so
    // only "rx " of the next label lies within 1,023 and no counter is found. The case with
    // substr(22) drops two lines, ends at 1,008 and is read whole.
    for (int i = 0; i < 92; ++i) filler += std::string(10, ' ') + "\n";
    struct Case {
        std::string output;
        std::string stats;
    } cases[] = {
        // The third line has 128 characters: only the second line's counter is read.
        {QrkStats("   rx pkts:5\n   tx pkts:" + std::string(117, '7') + "\n   rx bytes:9\n"),
         "dpu-1:qrk0|rx_packets=5"},
        // 127 fit; the number does not convert.
        {QrkStats("   rx pkts:5\n   tx pkts:" + std::string(116, '7') + "\n   rx bytes:9\n"),
         "dpu-1:qrk0|rx_bytes=9 rx_packets=5"},
        // Past its 1,023rd character the output is not read.
        {QrkStats(filler + "rx pkts:5\n"), "dpu-1:qrk0|error -5002"},
        {QrkStats(filler.substr(22) + "rx pkts:5\n"), "dpu-1:qrk0|rx_packets=5"},
        // The last occurrence of a label wins; a line counts for the table's first label it holds.
        {QrkStats("rx pkts:1\nrx pkts:2\ntx bytes:8 rx bytes:7\n"), "dpu-1:qrk0|rx_bytes=8 rx_packets=2"},
    };
    // In the last case the label comes from the table but the number from behind the line's first
    // colon, so "tx bytes:8 rx bytes:7" gives rx_bytes=8.
    for (const Case& c : cases) {
        Output("probectl", "-e get /net/tcpip/instances/ops/vNics/qrk0/stats", c.output);
        EXPECT_EQ(OnDemand({"dpu-1:qrk0"}), std::vector<std::string>{c.stats}) << c.output.size();
    }
    EXPECT_TRUE(
        log_.Contains("[HyvHostNodeStatusVertical][GetQrkStatistics] Could not get qrkstats with line    tx "
                      "pkts:777"));
}

// A line without a colon gives no counter, and blanks, tabs and the carriage return around a value
// are cut, so Rx Errors is 4. The line with two labels counts as rx_packets and, being the last of
// these, replaces 2 by 3.
TEST_F(InterfaceStatsTest, HwnicLabels) {
    Output(
        "probectl", "-e get /net/pNics/hwnic0/stats",
        HwnicStats(
            "   Rx Packets:1\n   Rx Packets:2\n   Tx Carrier Errors Rx Packets:3\nTx Bytes\n  Rx Errors  \t:\t 4\r\n"));
    EXPECT_EQ(OnDemand({"dpu-1:hwnic0"}), std::vector<std::string>{"dpu-1:hwnic0|rx_errors=4 rx_packets=3"});
    // Only the two header lines go: an output that is all header gives nothing.
    Output("probectl", "-e get /net/pNics/hwnic0/stats", "   Rx Packets:1\n   Rx Bytes:2\n");
    EXPECT_EQ(OnDemand({"dpu-1:hwnic0"}), std::vector<std::string>{"dpu-1:hwnic0|error -5002"});
}

// One stack's vNic listing fails: one that cannot start ends the refresh there, one refused for its size drops
// that stack's vNics alone, the rows before the bound included.
TEST_F(InterfaceStatsTest, OneStacksVnicListingThatFails) {
    std::string oversized = "qrk2/\n";
    const std::string filler = std::string(4095, 'x') + "\n";
    while (oversized.size() + filler.size() <= ExporterTools::kMaxLinesOutputBytes) oversized += filler;
    // Pads to one byte over the limit. For 67108864 the loop stops at 6 + 16383 * 4096 = 67104774,
    // and 4091 more give 67108865. The loop never passes the limit, so the subtraction cannot
    // wrap.
    oversized.append(ExporterTools::kMaxLinesOutputBytes + 1 - oversized.size(), 'x');
    struct Case {
        const char* name;
        bool cannotStart;  // else: refused for its size
        std::vector<std::string> names;
        const char* logged;
    };
    const std::vector<Case> cases = {
        {"cannot start", true, {"qrk1"}, "[HyvHostNodeStatusVertical][RefreshNetstackMap] Pipe open failed with error"},
        {"refused for its size",
         false,
         {"qrk1", "qrk3"},
         "[HyvHostNodeStatusVertical][RefreshNetstackMap] Output of probectl -e ls /net/tcpip/instances/b/vNics "
         "exceeds 67108864 bytes, refused"},
    };
    Output("probectl", "-e ls /net/tcpip/instances", "a/\nb/\nc/\n");
    Output("probectl", "-e ls /net/tcpip/instances/a/vNics", "qrk1/\n");
    Output("probectl", "-e ls /net/tcpip/instances/c/vNics", "qrk3/\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Output("probectl", "-e ls /net/tcpip/instances/b/vNics", c.cannotStart ? "qrk2/\n" : oversized);
        // The failure is tied to the path of stack b, so the listing of a still starts.
        QrkuserCompat_SetPOpenFailureForTest(c.cannotStart ? "/instances/b/vNics" : "",
                                             c.cannotStart ? QRKUSER_STATUS_FAILURE : 0);
        // The map keeps what earlier refreshes learned, so the exact comparison below needs a new
        // vertical for each case.
        HyvHostNodeStatusVertical vertical("HostNodeStatusVertical");
        std::vector<std::string> names;
        vertical.RefreshNetstackMap(&names);
        EXPECT_EQ(names, c.names);
        std::map<std::string, std::string> expected;
        for (const std::string& name : c.names) expected[name] = name == "qrk1" ? "a" : "c";
        EXPECT_EQ(vertical.GetNetstackMap(), expected);
        EXPECT_TRUE(log_.Contains(c.logged));
    }
}

// A qrk-NIC that has gone keeps its stack, also past a listing that failed.
TEST_F(InterfaceStatsTest, TheNetstackMapOnlyGrows) {
    Output("probectl", "-e ls /net/tcpip/instances", "a/\nb/\nc/\n");
    Output("probectl", "-e ls /net/tcpip/instances/a/vNics", "qrk1/\n");
    Output("probectl", "-e ls /net/tcpip/instances/c/vNics", "qrk3/\n");
    // Ends the first refresh at b: qrk1 is learned, c is not reached, and qrk3 has to come from
    // the second refresh.
    QrkuserCompat_SetPOpenFailureForTest("/instances/b/vNics", QRKUSER_STATUS_FAILURE);
    vertical_.RefreshNetstackMap(nullptr);
    QrkuserCompat_SetPOpenFailureForTest("", 0);
    // Stack a is no longer listed, yet qrk1 must still be found; if a refresh rebuilt the map, at
    // would throw below.
    Output("probectl", "-e ls /net/tcpip/instances", "c/\n");
    vertical_.RefreshNetstackMap(nullptr);
    EXPECT_EQ(vertical_.GetNetstackMap().at("qrk1"), "a");
    EXPECT_EQ(vertical_.GetNetstackMap().at("qrk3"), "c");
}

}  // namespace
}  // namespace pyr::test
