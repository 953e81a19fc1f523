// The flow-analytics commands on flow analytics as the firewall side's start-up leaves it.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "Eventually.h"
#include "LumoCliFixture.h"
#include "core/ovs/OvsLibrary.h"
#include "flowanalytics/CDFWLumoConfigProfile.h"
#include "platform/kpr/KPRService.h"
#include "proto/keeldb.pb.h"
#include "proto/lumo.pb.h"

namespace pyr::cli::test {
namespace {

using lumo::CDFWFlowAggregator;

struct Command {
    CliServer::Handler handler;
    // Starts with the command's name, as Run expects.
    std::vector<std::string> argv;
};

// The operator's paths are host paths: below the host root here.
constexpr const char* kDumpPath = "/lorix-dump.json";
// The suite's set-up has to set the variable before this is called, because a std::string cannot
// be built from the null that getenv would return.
std::string HostPathOf(const std::string& path) { return std::string(getenv("PYR_HOST_ROOT")) + path; }

bool Exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// The 19 commands, each with arguments that would change something where the command changes anything.
std::vector<Command> AllCommands() {
    // The order matters: the test for missing components picks entries by index. A command
    // inserted in the middle shifts the ones behind it, and that test's table has to follow.
    return {
        {&CliServer::GetLumoConfig, {"get/lorixcfg"}},
        {&CliServer::SetLumoConfig, {"set/lorixcfg", "l7", "off"}},
        {&CliServer::GetLumoMasks, {"get/lorixmasks"}},
        {&CliServer::SetLumoMasks, {"set/lorixmasks", "si,sp"}},
        {&CliServer::SetLumoDump, {"set/lorixdump", "now", "json", kDumpPath}},
        {&CliServer::GetLumoFlows, {"get/lorixflows"}},
        {&CliServer::GetLumoStats, {"get/lorixstats"}},
        {&CliServer::GetLumoKafkaCfg, {"get/lorixkafkacfg"}},
        {&CliServer::ClearLumoStats, {"clr/lorixstats"}},
        {&CliServer::SetMetricsMode, {"set/metricsmode", "true"}},
        {&CliServer::GetMetricsMode, {"get/metricsmode"}},
        {&CliServer::SetLumoTableMax, {"set/lorixtablemax", "active", "7"}},
        {&CliServer::GetTnLumoMetrics, {"get/tnlorixmetrics"}},
        {&CliServer::GetLumoBrokerStats, {"get/lorixbrokerstats"}},
        {&CliServer::GetLumoPriMode, {"get/lorixprimode"}},
        {&CliServer::SetLumoPriMode, {"set/lorixprimode", "2"}},
        {&CliServer::GetLumoLastSeenTo, {"get/lorixlastseento"}},
        {&CliServer::SetLumoLastSeenTo, {"set/lorixlastseento", "30"}},
        {&CliServer::GetLumoBfStats, {"get/lorixbfstats"}},
    };
}

// Everything the commands can change, as one text.
std::string ChangeableState() {
    // Blanks keep neighbouring numbers apart; without them 1 and 23 would read the same as 12 and
    // 3.
    std::ostringstream out;
    const CDFWFlowAggregator::Settings s = lumo::CDFWLumoManager::GetInstance()->GetAggregator()->GetSettings();
    out << std::hex << s.aggregationMask << std::dec << ' ' << s.maxActiveFlows << ' ' << s.maxAggregatedFlows << ' '
        << s.prioritizationMode << ' ' << s.lastSeenTimeout << ' ' << int(s.l7AttributeExport) << ' '
        << int(s.l7CopyMode) << ' ' << s.lorixEnabledFlag << ' ' << s.activeFlows << ' ' << s.aggregatedFlows << ' '
        << lumo::CDFWLumoManager::GetInstance()->GetMetricsMode() << ' ' << Exists(HostPathOf(kDumpPath));
    const auto kafka = lumo::CDFWLumoManager::GetInstance()->GetKafkaClient();
    for (int type : {lumo::CDFWKafkaClient::kFlowTopic, lumo::CDFWKafkaClient::kMetricsTopic}) {
        const lumo::KafkaTopicStats stats = kafka->GetTopicStats(type);
        out << ' ' << stats.topic << ' ' << stats.msgs_sent << ' ' << stats.total_acked;
    }
    // Only the number of producer properties is compared, so a changed value with the same number
    // of properties would not show.
    out << ' ' << kafka->GetProducerConfig().size();
    return out.str();
}

TEST_F(LumoCliTest, BeforeTheFirewallSideStartsEveryCommandRefusesAndChangesNothing) {
    // The tables are filled so that a command which got through would leave a trace. Setting the
    // active maximum to 7, for instance, would change the limit from 1000 and empty the active
    // table.
    EnableCollection(1000, 1000);
    AddTerminatedFlows(3);
    AddActiveFlows(2);
    // Switched off after the filling, so the refusals are tested on a manager that is otherwise
    // ready for work.
    FakeDfwStartup::dfwStarted = false;
    const std::string before = ChangeableState();
    for (const Command& command : AllCommands()) {
        EXPECT_TRUE(JsonEquals(Run(command.handler, command.argv), R"({"Error":"DFW not started"})"))
            << command.argv[0];
    }
    EXPECT_EQ(ChangeableState(), before);
    // The log has been collecting since SetUp cleared it, so neither the refusals nor the filling
    // above may warn.
    EXPECT_TRUE(Warnings().empty());
}

TEST_F(LumoCliTest, WithoutItsComponentsACommandNamesTheMissingOne) {
    // This takes away the aggregator and the Kafka client but leaves the manager and the started
    // flag, so the handlers get past the start check and meet the missing component. TearDown
    // calls Deinit a second time, which therefore has to be allowed.
    Manager()->Deinit();
    struct Case {
        // Entries 9 and 10, the two metrics mode commands, are not in the table because they need
        // neither component; they are checked at the end.
        size_t command;  // index into AllCommands()
        const char* text;
        // False for entry 13 alone: the broker statistics command gives the error in its reply
        // without logging a warning.
        bool logged;
    } cases[] = {
        {0, "Kafka client does not exist.", true},
        {1, "Flow aggregator does not exist.", true},
        {2, "Flow aggregator does not exist.", true},
        {3, "CliServer: Flow aggregator does not exist.", true},
        {4, "CliServer: Flow aggregator does not exist.", true},
        {5, "CliServer: Flow aggregator does not exist.", true},
        {6, "Kafka client does not exist.", true},
        {7, "Kafka client does not exist.", true},
        {8, "Kafka client does not exist.", true},
        {11, "Flow aggregator does not exist.", true},
        {12, "Flow aggregator does not exist.", true},
        {13, "Kafka client does not exist.", false},
        {14, "Flow aggregator does not exist.", true},
        {15, "Flow aggregator does not exist.", true},
        {16, "Flow aggregator does not exist.", true},
        {17, "Flow aggregator does not exist.", true},
        {18, "Flow aggregator does not exist.", true},
    };
    const std::vector<Command> commands = AllCommands();
    for (const Case& c : cases) {
        // Each command is judged by its own warnings.
        log.Clear();
        const Command& command = commands[c.command];
        EXPECT_TRUE(JsonEquals(Run(command.handler, command.argv), std::string(R"({"Error":")") + c.text + "\"}"))
            << command.argv[0];
        // The warning has to be the same text as in the reply, with the "CliServer: " prefix where
        // the reply has one, and there may be just one.
        EXPECT_EQ(Warnings(), c.logged ? std::vector<std::string>{c.text} : std::vector<std::string>{})
            << command.argv[0];
    }
    // Entry 4 asks for a dump to this path and has to fail before it creates the file.
    EXPECT_FALSE(Exists(HostPathOf(kDumpPath)));

    // The metrics mode lives in the manager itself.
    EXPECT_TRUE(
        JsonEquals(Run(commands[9].handler, commands[9].argv), R"({"Setting PYR Lorix metrics mode":"successful"})"));
    EXPECT_TRUE(JsonEquals(Run(commands[10].handler, commands[10].argv), R"({"PYR Lorix metrics mode":"true"})"));
}

TEST_F(LumoCliTest, MasksFromExactNamesOrTheDefault) {
    const uint32_t initial = Aggregator()->GetAggregationConfig();
    EXPECT_EQ(initial, CDFWFlowAggregator::kDefaultAggregationMask);
    struct Case {
        const char* argument;
        bool ok;
        // The cases share one aggregator and build on each other. After "si,sp" the mask
        // 0x80001100 has to survive three refusals, and "si,a" must not apply its valid half.
        // "sid" then gives 0x80020000 without the earlier bits, so a new mask replaces the old
        // one. The default 0x8002EB00 has seven bits below the top one, as many as the names
        // listed at the end.
        uint32_t mask;  // afterwards
        // The name the handler has to report, or null when it knows them all. "si," splits into
        // "si" and an empty name, and the empty one is refused, so the logged text ends right
        // after the colon and blank.
        const char* unknown;
    } cases[] = {
        {"si,sp", true, 0x80001100, nullptr}, {"si,a", false, 0x80001100, "a"},
        {"SI", false, 0x80001100, "SI"},      {"si,", false, 0x80001100, ""},
        {"sid", true, 0x80020000, nullptr},   {"default", true, 0x8002EB00, nullptr},
    };
    for (const Case& c : cases) {
        log.Clear();
        const std::string reply = Run(&CliServer::SetLumoMasks, {"set/lorixmasks", c.argument});
        EXPECT_TRUE(JsonEquals(
            reply, std::string(R"({"PYR Lorix aggregation mask config":")") + (c.ok ? "successful" : "failed") + "\"}"))
            << c.argument;
        EXPECT_EQ(Aggregator()->GetAggregationConfig(), c.mask) << c.argument;
        // Exactly one record is expected for a refused list and none for an accepted one.
        EXPECT_EQ(log.Count(std::string("CliServer: unknown mask string: ") + (c.unknown ? c.unknown : "")),
                  c.unknown != nullptr ? 1u : 0u)
            << c.argument;
        // This also holds after the refused cases, so the readable names are checked to be
        // unchanged along with the bits.
        if (c.mask == 0x80001100) {
            EXPECT_EQ(Run(&CliServer::GetLumoMasks, {"get/lorixmasks"}), R"({"lorixMasks":["si","sp"]})");
        }
    }
    EXPECT_EQ(Run(&CliServer::GetLumoMasks, {"get/lorixmasks"}),
              R"({"lorixMasks":["si","di","p","dp","d","r","sid"]})");
}

TEST_F(LumoCliTest, ConfigurationWithNothingConfigured) {
    const std::string reply = Run(&CliServer::GetLumoConfig, {"get/lorixcfg"});
    EXPECT_EQ(reply, Canonical(reply));
    struct json* value = ParseObject(reply);
    ASSERT_NE(value, nullptr) << reply;
    const struct json* list = Member(value, "lorixCfg");
    ASSERT_TRUE(list != nullptr && list->type == JSON_ARRAY && ArrayLength(list) == 1) << reply;
    const struct json* config = ArrayAt(list, 0);
    // A list with nothing in it is shown as the single string "None" and not as an empty array.
    for (const char* key : {"v4Cidr", "v4Ip", "v6Cidr", "v6Ip", "appIdPortMap", "excludeList"}) {
        const struct json* member = Member(config, key);
        ASSERT_NE(member, nullptr) << key;
        // json_to_string returns newly allocated text that the caller has to free; flags of 0 give
        // the compact form compared here.
        char* text = json_to_string(member, 0);
        EXPECT_STREQ(text, R"(["None"])") << key;
        free(text);
    }
    // Unlike the lists above, these two members are left out altogether when nothing is
    // configured.
    EXPECT_EQ(Member(config, "lorixTNProfId"), nullptr);
    EXPECT_EQ(Member(config, "appliedToLSPUuid"), nullptr);
    EXPECT_EQ(ArrayLength(Member(config, "aggregationBitMask")), 7u);
    json_destroy(value);
}

TEST_F(LumoCliTest, ConfigurationNamesTheProfilesTransportNodeAndPorts) {
    // A transport-node profile from the profile manager, and two ports enabled by granular profiles.
    quorin::pyr::UuidMsg node;
    // hi holds the first 16 hex digits and lo the last 16, so the pair is printed as
    // 0b7f3c1e-5a2d-4c6b-9e8f-1a2b3c4d5e6f.
    node.set_hi(0x0b7f3c1e5a2d4c6bull);
    node.set_lo(0x9e8f1a2b3c4d5e6full);
    pyr::kpr::ProfileUpdate update;
    update.entity_type = 2;
    // The entity id is the serialized message, not its printed form.
    update.entity_id = node.SerializeAsString();
    quorin::pyr::keeldb::ProfileMsg profile;
    // The profile's own id, 7 and 8, differs from the node's id, so the reply shows which one is
    // used: the expected lorixTNProfId is the entity id.
    profile.mutable_id()->set_hi(7);
    profile.mutable_id()->set_lo(8);
    profile.set_profile_type(8);
    profile.mutable_lumo_host_config()->set_enabled(true);
    update.new_profile.push_back(profile);
    const auto lumoProfile = Manager()->GetLumoProfile();
    // The update goes straight into the callback and the ports are set by hand, so no source of
    // profiles has to run.
    lumoProfile->MonitorCallback({update}, false);
    // Given in the opposite order to the one expected below, so a reply in insertion order would
    // fail.
    lumoProfile->SetAppliedLspsForTest({lumo::MakeLumoUuidKey(0x2, 0x1), lumo::MakeLumoUuidKey(0x1, 0xabc)});

    struct json* value = ParseObject(Run(&CliServer::GetLumoConfig, {"get/lorixcfg"}));
    ASSERT_NE(value, nullptr);
    const struct json* config = ArrayAt(Member(value, "lorixCfg"), 0);
    EXPECT_TRUE(json_boolean(Member(config, "appliedToTNConfigured")));
    EXPECT_STREQ(json_string(Member(config, "lorixTNProfId")), "0b7f3c1e-5a2d-4c6b-9e8f-1a2b3c4d5e6f");
    EXPECT_TRUE(json_boolean(Member(config, "appliedToLSPConfigured")));
    // The reply's own tree is kept until the end of the test, because the strings and members read
    // above belong to it.
    char* ports = json_to_string(Member(config, "appliedToLSPUuid"), 0);
    // In the set's order: the keys compare as bytes, the high half first in the machine's order.
    EXPECT_STREQ(ports, R"(["00000000-0000-0001-0000-000000000abc","00000000-0000-0002-0000-000000000001"])");
    free(ports);
    json_destroy(value);
}

TEST_F(LumoCliTest, DefaultConfigurationWithABroker) {
    const std::string broker = FirstBroker();
    EXPECT_TRUE(JsonEquals(Run(&CliServer::SetLumoConfig, {"set/lorixcfg", "default", broker}),
                           R"({"PYR Lorix configuration":"successful"})"));
    // The whole reply is spelled out, so an added or renamed member or a changed default shows up
    // here. The broker is the one part that differs between runs and is put in from the variable.
    const std::string expected =
        R"({"lorixCfg":[{"aggregationBitMask":["si","di","p","dp","d","r","sid"],"appIdPortMap":[)"
        R"({"FTP":{"any":[21]}},{"GARP":{"tcp":[22]}},{"HPELLC":{"tcp":[53],"udp":[53]}},{"IGMP":{"udp":[67,68]}}],)"
        R"("appliedToLSPConfigured":false,"appliedToTNConfigured":false,"collectActiveFlag":false,)"
        R"("disableAggrAny":true,"excludeList":[{"port":0,"trafficType":3}],"exportInterval":5,)"
        R"("granularProfFeatureEnabled":true,"l7AttributeExport":1,"l7CopyMode":1,"lastSeenTimeout":60,)"
        R"("longLivedInterval":3,"lorixBroker":")" +
        broker +
        R"(","lorixCert":"","lorixEnabledFlag":true,"lorixStore":"","maxActiveFlows":100,)"
        R"("maxAggregatedFlows":100,"prioritizationMode":0,"pyrClusterId":"test-cluster-id",)"
        R"("v4Cidr":["10.0.0.0/8","172.16.0.0/12","192.168.0.0/16"],"v4Ip":["None"],)"
        R"("v6Cidr":["fc00::/7","fe80::/10"],"v6Ip":["None"]}]})";
    // A plain comparison, not JsonEquals, because the order of the members is part of the check:
    // it runs by name, from aggregationBitMask to v6Ip.
    EXPECT_EQ(Run(&CliServer::GetLumoConfig, {"get/lorixcfg"}), expected);

    // Without a broker the built-in one is named; "clear" switches collection off.
    EXPECT_TRUE(JsonEquals(Run(&CliServer::SetLumoConfig, {"set/lorixcfg", "default"}),
                           R"({"PYR Lorix configuration":"successful"})"));
    EXPECT_EQ(Kafka()->GetBrokerInfo().brokers, "localhost:9092");
    EXPECT_TRUE(JsonEquals(Run(&CliServer::SetLumoConfig, {"set/lorixcfg", "clear"}),
                           R"({"PYR Lorix configuration":"successful"})"));
    // The flag is read from the aggregator, so the command has to reach the component and not just
    // report success.
    EXPECT_FALSE(Aggregator()->GetSettings().lorixEnabledFlag);
}

TEST_F(LumoCliTest, LayerSevenSwitchesAndRefusedOptions) {
    struct Case {
        std::vector<std::string> argv;
        bool ok;
        // A missing switch value is handled like an empty one, so the warning for "l7" alone has
        // nothing between the colon and the full stop. The words are case-sensitive: "ON" is
        // refused.
        const char* warning;
        // The values in force after the case, which carry over to the next. "copy on" leaves 0 and
        // 1, the three refusals keep them, and "l7 on" then changes only the first.
        int l7AttributeExport;
        int l7CopyMode;
    } cases[] = {
        {{"set/lorixcfg", "l7", "off"}, true, nullptr, 0, 0},
        {{"set/lorixcfg", "copy", "on"}, true, nullptr, 0, 1},
        {{"set/lorixcfg", "l7"}, false, "CliServer: invalid argument: .", 0, 1},
        {{"set/lorixcfg", "copy", "ON"}, false, "CliServer: invalid argument: ON.", 0, 1},
        {{"set/lorixcfg", "reset"}, false, "CliServer: Unknown set option: reset.", 0, 1},
        {{"set/lorixcfg", "l7", "on"}, true, nullptr, 1, 1},
        {{"set/lorixcfg", "copy", "off"}, true, nullptr, 1, 0},
    };
    for (const Case& c : cases) {
        log.Clear();
        EXPECT_TRUE(JsonEquals(Run(&CliServer::SetLumoConfig, c.argv), std::string(R"({"PYR Lorix configuration":")") +
                                                                           (c.ok ? "successful" : "failed") + "\"}"))
            << c.argv[1];
        EXPECT_EQ(Warnings(), c.warning ? std::vector<std::string>{c.warning} : std::vector<std::string>{})
            << c.argv[1];
        const std::string config = Run(&CliServer::GetLumoConfig, {"get/lorixcfg"});
        // The comma ends the number, so a value of 10 would not pass for 1.
        EXPECT_NE(config.find("\"l7AttributeExport\":" + std::to_string(c.l7AttributeExport) + ","), std::string::npos)
            << config;
        EXPECT_NE(config.find("\"l7CopyMode\":" + std::to_string(c.l7CopyMode) + ","), std::string::npos) << config;
    }
}

TEST_F(LumoCliTest, TableMaximums) {
    EnableCollection(1000, 1000);
    struct Case {
        const char* kind;
        // Read as a 32-bit unsigned number. "-1" wraps to 4294967295 and is accepted, while
        // "4294967296" is one above the largest value and is refused, as are 0 and text that is no
        // number.
        const char* size;
        bool ok;
        // Both limits carry over from case to case. A refusal keeps them, and an accepted case
        // changes just the one it names: "term 250" leaves the active limit at 4294967295.
        uint32_t maxActive;
        uint32_t maxAggregated;
    } cases[] = {
        {"active", "5000", true, 5000, 1000},      {"term", "0", false, 5000, 1000},
        {"term", "many", false, 5000, 1000},       {"Active", "10", false, 5000, 1000},
        {"active", "-1", true, 4294967295u, 1000}, {"active", "4294967296", false, 4294967295u, 1000},
        {"term", "250", true, 4294967295u, 250},
    };
    for (const Case& c : cases) {
        // Added again on every pass, because an accepted case empties a table and the next one
        // needs flows in both to show what it emptied.
        AddTerminatedFlows(2);
        AddActiveFlows(2);
        const CDFWFlowAggregator::Settings before = Aggregator()->GetSettings();
        // With an empty table the checks below could not tell emptying from leaving alone.
        ASSERT_GT(before.activeFlows, 0u);
        ASSERT_GT(before.aggregatedFlows, 0u);
        EXPECT_TRUE(JsonEquals(Run(&CliServer::SetLumoTableMax, {"set/lorixtablemax", c.kind, c.size}),
                               std::string(R"({"set table max":")") + (c.ok ? "success" : "failed") + "\"}"))
            << c.kind << ' ' << c.size;
        const CDFWFlowAggregator::Settings after = Aggregator()->GetSettings();
        EXPECT_EQ(after.maxActiveFlows, c.maxActive) << c.kind << ' ' << c.size;
        EXPECT_EQ(after.maxAggregatedFlows, c.maxAggregated) << c.kind << ' ' << c.size;
        // The table set is emptied; the other one, and both on a refusal, keep their flows.
        const bool active = c.ok && std::string(c.kind) == "active";
        const bool term = c.ok && std::string(c.kind) == "term";
        // After "active 5000" the active count has to be 0 and the aggregated count unchanged;
        // after "term 250" it is the other way round.
        EXPECT_EQ(after.activeFlows, active ? 0u : before.activeFlows) << c.kind << ' ' << c.size;
        EXPECT_EQ(after.aggregatedFlows, term ? 0u : before.aggregatedFlows) << c.kind << ' ' << c.size;
    }
}

TEST_F(LumoCliTest, PrioritizationModeAndLastSeenTimeout) {
    struct Case {
        // Both handlers are part of the case, so each set is read back through the command an
        // operator would use.
        CliServer::Handler set;
        CliServer::Handler get;
        const char* name;
        const char* setKey;
        // For the mode, "-1" and "4294967295" are the same 32 bits and both are refused.
        // "4294967294" is accepted and shown as a signed number, 4294967294 - 4294967296 = -2.
        // "mode two" does not start with a number, counts as 0 and is accepted. For the timeout,
        // "-1" is refused and 0 is a valid value.
        const char* argument;
        bool ok;
        // The timeout texts contain a closing bracket followed by a quote, which would end a plain
        // raw string; the delimiter J prevents that.
        const char* shown;  // the get command's reply afterwards
    } cases[] = {
        {&CliServer::SetLumoPriMode, &CliServer::GetLumoPriMode, "set/lorixprimode", "set flow prioritization mode",
         "2", true, R"({"flow prioritization mode":2})"},
        {&CliServer::SetLumoPriMode, &CliServer::GetLumoPriMode, "set/lorixprimode", "set flow prioritization mode",
         "-1", false, R"({"flow prioritization mode":2})"},
        {&CliServer::SetLumoPriMode, &CliServer::GetLumoPriMode, "set/lorixprimode", "set flow prioritization mode",
         "4294967295", false, R"({"flow prioritization mode":2})"},
        {&CliServer::SetLumoPriMode, &CliServer::GetLumoPriMode, "set/lorixprimode", "set flow prioritization mode",
         "mode two", true, R"({"flow prioritization mode":0})"},
        {&CliServer::SetLumoPriMode, &CliServer::GetLumoPriMode, "set/lorixprimode", "set flow prioritization mode",
         "4294967294", true, R"({"flow prioritization mode":-2})"},
        {&CliServer::SetLumoLastSeenTo, &CliServer::GetLumoLastSeenTo, "set/lorixlastseento", "set last seen timeout",
         "30", true, R"J({"last seen timeout (mins)":30})J"},
        {&CliServer::SetLumoLastSeenTo, &CliServer::GetLumoLastSeenTo, "set/lorixlastseento", "set last seen timeout",
         "-1", false, R"J({"last seen timeout (mins)":30})J"},
        {&CliServer::SetLumoLastSeenTo, &CliServer::GetLumoLastSeenTo, "set/lorixlastseento", "set last seen timeout",
         "0", true, R"J({"last seen timeout (mins)":0})J"},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(JsonEquals(Run(c.set, {c.name, c.argument}),
                               std::string("{\"") + c.setKey + "\":\"" + (c.ok ? "success" : "failed") + "\"}"))
            << c.name << ' ' << c.argument;
        // A refused value has to leave the previous one in place, so the mode still reads 2 after
        // both refusals.
        EXPECT_EQ(Run(c.get, {c.name}), c.shown) << c.name << ' ' << c.argument;
    }
}

TEST_F(LumoCliTest, MetricsModeIsOnOnlyForTrue) {
    struct Case {
        // Only the exact text "true" switches the mode on. Anything else, such as "True" or "1",
        // switches it off and is still answered as successful. The cases "True" and "false" each
        // follow a "true", so they have to change the mode and not just leave it off.
        const char* argument;
        const char* shown;
    } cases[] = {{"true", "true"}, {"True", "false"}, {"true", "true"}, {"false", "false"}, {"1", "false"}};
    for (const Case& c : cases) {
        EXPECT_TRUE(JsonEquals(Run(&CliServer::SetMetricsMode, {"set/metricsmode", c.argument}),
                               R"({"Setting PYR Lorix metrics mode":"successful"})"))
            << c.argument;
        EXPECT_EQ(Manager()->GetMetricsMode(), std::string(c.shown) == "true") << c.argument;
        EXPECT_TRUE(JsonEquals(Run(&CliServer::GetMetricsMode, {"get/metricsmode"}),
                               std::string(R"({"PYR Lorix metrics mode":")") + c.shown + "\"}"))
            << c.argument;
    }
    EXPECT_TRUE(log.Contains("CliServer: Setting PYR Lorix metrics mode to True"));
}

TEST_F(LumoCliTest, ProducerConfigurationInNameOrder) {
    // Before a broker is configured there are no properties to show, and the list is empty,
    // without a placeholder.
    EXPECT_TRUE(JsonEquals(Run(&CliServer::GetLumoKafkaCfg, {"get/lorixkafkacfg"}), R"({"lorixKafkaCfg":[]})"));

    const std::string broker = FirstBroker();
    Run(&CliServer::SetLumoConfig, {"set/lorixcfg", "default", broker});
    // The reply is compared with the producer's properties, so the producer has to exist first.
    ASSERT_NE(Kafka()->GetBrokerInfo().producer, nullptr);
    const std::string reply = Run(&CliServer::GetLumoKafkaCfg, {"get/lorixkafkacfg"});
    struct json* value = ParseObject(reply);
    const struct json* array = Member(value, "lorixKafkaCfg");
    ASSERT_TRUE(array != nullptr && array->type == JSON_ARRAY) << reply;
    const std::map<std::string, std::string> config = Kafka()->GetProducerConfig();
    ASSERT_EQ(ArrayLength(array), config.size());
    // The map iterates in name order. Walking it in step with the array checks the order of the
    // reply along with its content.
    auto expected = config.begin();
    for (size_t i = 0; i < ArrayLength(array); ++i, ++expected) {
        const struct json* element = ArrayAt(array, i);
        // Each property is an object of its own with one member, its name, so the array can keep
        // an order that an object would not.
        ASSERT_EQ(shash_count(json_object(element)), 1u);
        const struct json* member = Member(element, expected->first.c_str());
        ASSERT_NE(member, nullptr) << expected->first;
        EXPECT_EQ(json_string(member), expected->second);
    }
    // librdkafka reports the brokers under the property's own name, "bootstrap.servers" being its alias.
    EXPECT_EQ(config.at("metadata.broker.list"), broker);
    json_destroy(value);
}

TEST_F(LumoCliTest, FlowListsAreBoundedAndInKeyOrder) {
    EnableCollection(1000, 1000);
    // An empty table is shown as a list with the string "none", not as an empty list.
    EXPECT_TRUE(JsonEquals(Run(&CliServer::GetLumoFlows, {"get/lorixflows"}), R"({"lorixFlows":["none"]})"));
    AddTerminatedFlows(120);
    AddActiveFlows(8);
    const lumo::FlowTable aggregated = Aggregator()->GetAggregatedFlows();
    const lumo::FlowTable active = Aggregator()->GetActiveFlows();
    // 120 is above the default limit of 100 and 8 is above the 5 asked for below, so both limits
    // really cut something off.
    ASSERT_EQ(aggregated.size(), 120u);
    ASSERT_EQ(active.size(), 8u);

    struct Case {
        std::vector<std::string> argv;
        const lumo::FlowTable* table;
        // Without a number the reply stops at 100 of the 120 flows, and 0 lifts the limit and
        // gives all 120. An empty table name stands for the aggregated table, so "" with 7 gives
        // its first seven flows.
        long count;
        const char* key;  // the member that holds the table's key
    } cases[] = {
        {{"get/lorixflows"}, &aggregated, 100, "hash"},
        {{"get/lorixflows", "aggregated"}, &aggregated, 100, "hash"},
        {{"get/lorixflows", "aggregated", "0"}, &aggregated, 120, "hash"},
        {{"get/lorixflows", "active", "5"}, &active, 5, "flow_id"},
        {{"get/lorixflows", "active", "0"}, &active, 8, "flow_id"},
        {{"get/lorixflows", "", "7"}, &aggregated, 7, "hash"},
    };
    for (const Case& c : cases) {
        const std::string reply = Run(&CliServer::GetLumoFlows, c.argv);
        struct json* value = ParseObject(reply);
        const struct json* array = Member(value, "lorixFlows");
        ASSERT_TRUE(array != nullptr && array->type == JSON_ARRAY) << reply;
        ASSERT_EQ(static_cast<long>(ArrayLength(array)), c.count) << c.argv.size();
        auto flow = c.table->begin();
        for (size_t i = 0; i < ArrayLength(array); ++i, ++flow) {
            // Walking from the table's first entry shows that a limited reply holds the lowest
            // keys in order. The keys are numbers in the table and strings in the reply.
            EXPECT_EQ(json_string(Member(ArrayAt(array, i), c.key)), std::to_string(flow->first));
        }
        json_destroy(value);
    }

    log.Clear();
    EXPECT_TRUE(
        JsonEquals(Run(&CliServer::GetLumoFlows, {"get/lorixflows", "Aggregated"}), R"({"lorixFlows":["none"]})"));
    // The reply is the same as for an empty table, so this warning is the only sign of a mistyped
    // table name.
    EXPECT_EQ(Warnings(), std::vector<std::string>{"CliServer: Unknown get flows option: Aggregated."});
    EXPECT_TRUE(log.Contains("CliServer: flows size: 0"));
}

TEST_F(LumoCliTest, SendStatisticsAndTheirReset) {
    const std::string empty =
        R"({"lorixEnabledFlag":false,"lorixBroker":"","lorixHostUuid":"","lorixHostTypeStr":"",)"
        R"("lorixHostType":0,"lorixSiteId":"00000000-0000-0000-0000-000000000000","lorixStats":[]})";
    EXPECT_TRUE(JsonEquals(Run(&CliServer::GetLumoStats, {"get/lorixstats"}), empty));
    // With no topic configured the "ack" form has nothing to list either, so both replies are the
    // same.
    EXPECT_TRUE(JsonEquals(Run(&CliServer::GetLumoStats, {"get/lorixstats", "ack"}), empty));

    // Only the flow topic exists; three records go out.
    const std::string broker = cluster_->Bootstrap();
    quorin::pyr::keeldb::CommonAgentHostConfigMsg commonAgent;
    // The list of both brokers goes in as one entry, and the reply has to give it back unchanged
    // as lorixBroker.
    commonAgent.add_brokers(broker);
    commonAgent.set_cluster_id("cluster-7");
    // The two halves are printed as 00000000-0000-1234-0000-000000004321, high half first.
    commonAgent.mutable_site_uuid()->set_hi(0x1234);
    commonAgent.mutable_site_uuid()->set_lo(0x4321);
    Kafka()->ApplyCommonAgentConfig(commonAgent);
    quorin::pyr::keeldb::LumoHostConfigMsg lumoConfig;
    lumoConfig.set_enabled(true);
    auto* topic = lumoConfig.add_topics();
    topic->set_name("raw_flow");
    topic->set_type(1);
    Kafka()->ApplyLumoConfig(lumoConfig);
    Manager()->SetHostUuid("0b7f3c1e-5a2d-4c6b-9e8f-1a2b3c4d5e6f");
    Manager()->SetHostType(lumo::LUMO_HOST_BMS, "pyr-bms");
    auto batch = std::make_shared<std::vector<std::shared_ptr<quorin::pyr::lumo::FlowRecordMsg>>>();
    for (int i = 0; i < 3; ++i) {
        batch->push_back(std::make_shared<quorin::pyr::lumo::FlowRecordMsg>());
        batch->back()->set_dest_port(443);
    }
    // Set before the batch is queued, so it already applies to this batch's delivery reports.
    Kafka()->SetReportPollingForTest(50, 10);
    ASSERT_TRUE(Kafka()->QueueFlows(batch));
    // Acknowledgements come back from the broker later, so the test has to wait. It waits for one
    // and not for three, because it fixes the number of records and not the number of messages
    // that carry them.
    ASSERT_TRUE(pyr::test::Eventually(
        [&] { return Kafka()->GetTopicStats(lumo::CDFWKafkaClient::kFlowTopic).total_acked >= 1; }, 30000));

    const std::string ack = Run(&CliServer::GetLumoStats, {"get/lorixstats", "ack"});
    // Times and message counts differ from run to run, so the expected text is built from the
    // client's own counters.
    const lumo::KafkaTopicStats stats = Kafka()->GetTopicStats(lumo::CDFWKafkaClient::kFlowTopic);
    const auto number = [](uint64_t value) { return std::to_string(value); };
    // The part that every following reply shares, up to the value of lorixStats; each check adds
    // the list it expects.
    const std::string head = R"({"lorixEnabledFlag":true,"lorixBroker":")" + broker +
                             R"(","lorixHostUuid":"0b7f3c1e-5a2d-4c6b-9e8f-1a2b3c4d5e6f","lorixHostTypeStr":"pyr-bms",)"
                             R"("lorixHostType":2,"lorixSiteId":"00000000-0000-1234-0000-000000004321","lorixStats":)";
    EXPECT_TRUE(JsonEquals(ack, head + R"([{"topic":"raw_flow","total_sent":)" + number(stats.msgs_sent) +
                                    R"(,"total_acked":)" + number(stats.total_acked) + R"(,"last_sent":)" +
                                    number(stats.last_sent) + R"(,"last_acked":)" + number(stats.last_acked) +
                                    R"(,"last_sent_time":)" + number(stats.last_sent_time) + R"(,"last_ack_time":)" +
                                    number(stats.last_ack_time) + "}]}"));
    // Without this the comparisons could pass with zeros on both sides.
    EXPECT_GT(stats.msgs_sent, 0u);
    EXPECT_TRUE(JsonEquals(Run(&CliServer::GetLumoStats, {"get/lorixstats"}),
                           head + R"([{"topic":"raw_flow","items_sent":)" + number(stats.items_sent) +
                               R"(,"msgs_sent":)" + number(stats.msgs_sent) + R"(,"bytes_sent":)" +
                               number(stats.bytes_sent) + R"(,"msgs_not_sent":)" + number(stats.msgs_not_sent) +
                               "}]}"));
    log.Clear();
    // An unknown option changes only the list, to "none"; the settings in front of it are still
    // reported.
    EXPECT_TRUE(JsonEquals(Run(&CliServer::GetLumoStats, {"get/lorixstats", "acked"}), head + R"(["none"]})"));
    EXPECT_EQ(Warnings(), std::vector<std::string>{"CliServer: Unknown get stats option: acked."});

    EXPECT_TRUE(
        JsonEquals(Run(&CliServer::ClearLumoStats, {"clr/lorixstats"}), R"({"Clear PYR Lorix stats":"successful"})"));
    // The reset clears the counters and the times but keeps the topic in the list and the settings
    // in front of it.
    EXPECT_TRUE(JsonEquals(Run(&CliServer::GetLumoStats, {"get/lorixstats", "ack"}),
                           head + R"([{"topic":"raw_flow","total_sent":0,"total_acked":0,"last_sent":0,)"
                                  R"("last_acked":0,"last_sent_time":0,"last_ack_time":0}]})"));
}

TEST_F(LumoCliTest, NodeMetricsBeforeAndAfterAnExport) {
    const std::string before = Run(&CliServer::GetTnLumoMetrics, {"get/tnlorixmetrics"});
    EXPECT_EQ(before, Canonical(before));
    struct json* value = ParseObject(before);
    ASSERT_NE(value, nullptr) << before;
    // Before an export the list of ports is left out, while the node's own counters are present
    // and zero.
    EXPECT_EQ(Member(value, "lsp_metrics"), nullptr);
    EXPECT_EQ(json_integer(Member(value, "time_last_export")), 0);
    for (const char* suffix : {"_last", "_cumulative"}) {
        for (const char* name :
             {"active_flows", "active_flows_drop", "terminated_flows", "terminated_int_flows", "terminated_ext_flows",
              "terminated_flows_drop", "terminated_int_flows_drop", "terminated_ext_flows_drop"}) {
            const std::string key = std::string(name) + suffix;
            const struct json* member = Member(value, key.c_str());
            // Checked before the value is read, since json_integer needs an existing node.
            ASSERT_NE(member, nullptr) << key;
            EXPECT_EQ(json_integer(member), 0) << key;
        }
    }
    json_destroy(value);

    // In metrics mode an export hands its counts over.
    Run(&CliServer::SetMetricsMode, {"set/metricsmode", "true"});
    EnableCollection(1000, 1000);
    AddTerminatedFlows(4);
    AddActiveFlows(3);
    // Runs an export at once, so the counts are there without waiting for the export interval.
    Manager()->ForceExport();
    const std::string after = Run(&CliServer::GetTnLumoMetrics, {"get/tnlorixmetrics"});
    EXPECT_EQ(after, Canonical(after));
    value = ParseObject(after);
    ASSERT_NE(value, nullptr) << after;
    EXPECT_GT(json_integer(Member(value, "time_last_export")), 0) << after;
    EXPECT_TRUE(json_boolean(Member(value, "metrics_collection_mode")));
    EXPECT_EQ(json_integer(Member(value, "max_aggregated_flows")), 1000);
    for (const char* suffix : {"_last", "_cumulative"}) {
        const auto get = [&](const char* name) {
            return json_integer(Member(value, (name + std::string(suffix)).c_str()));
        };
        // The totals have to equal the sum of the internal and external counts, whichever way the
        // flows were classed.
        EXPECT_EQ(get("terminated_flows"), get("terminated_int_flows") + get("terminated_ext_flows")) << after;
        EXPECT_EQ(get("terminated_flows_drop"), get("terminated_int_flows_drop") + get("terminated_ext_flows_drop"));
        // This is the only export so far, so the last and the cumulative count are both 4.
        EXPECT_EQ(get("terminated_flows"), 4) << after;
    }
    const struct json* lsps = Member(value, "lsp_metrics");
    ASSERT_TRUE(lsps != nullptr && lsps->type == JSON_ARRAY && ArrayLength(lsps) == 1) << after;
    const struct json* lsp = ArrayAt(lsps, 0);
    // The port comes from the filter record that the fixture attaches to every batch. One side is
    // made a std::string, because two char pointers would be compared by address.
    EXPECT_EQ(json_string(Member(lsp, "lsp_uuid")), std::string("00000000-0000-0000-0000-0000000000a1"));
    EXPECT_EQ(json_integer(Member(lsp, "terminated_flows_last")),
              json_integer(Member(lsp, "terminated_int_flows_last")) +
                  json_integer(Member(lsp, "terminated_ext_flows_last")));
    json_destroy(value);
}

TEST_F(LumoCliTest, BloomFilterStatistics) {
    // Before any export both records are zero; the library writes a whole real without a fraction.
    EXPECT_EQ(Run(&CliServer::GetLumoBfStats, {"get/lorixbfstats"}),
              R"({"Aggregated flow BF":{"effective fpp":0,"element count":0,"last reset time":0,"size":0},)"
              R"("Dropped flow BF last export":{"effective fpp":0,"element count":0,"size":0}})");

    // In mode 2 an export remembers the aggregated flows it sent in the aggregated-flow filter.
    EnableCollection(1000, 1000);
    Run(&CliServer::SetLumoPriMode, {"set/lorixprimode", "2"});
    AddTerminatedFlows(5);
    Manager()->ForceExport();
    const std::string reply = Run(&CliServer::GetLumoBfStats, {"get/lorixbfstats"});
    EXPECT_EQ(reply, Canonical(reply));
    struct json* value = ParseObject(reply);
    ASSERT_NE(value, nullptr) << reply;
    const struct json* aggregated = Member(value, "Aggregated flow BF");
    const struct json* dropped = Member(value, "Dropped flow BF last export");
    ASSERT_NE(aggregated, nullptr) << reply;
    ASSERT_NE(dropped, nullptr) << reply;
    // The aggregated filter has one member more than the dropped one, the time of its last reset.
    EXPECT_EQ(shash_count(json_object(aggregated)), 4u);
    EXPECT_NE(Member(aggregated, "last reset time"), nullptr);
    EXPECT_EQ(shash_count(json_object(dropped)), 3u);
    EXPECT_EQ(Member(dropped, "last reset time"), nullptr);
    // The five flows have distinct ports and so distinct keys, which makes five elements.
    EXPECT_EQ(json_integer(Member(aggregated, "element count")), 5) << reply;
    EXPECT_GT(json_integer(Member(aggregated, "last reset time")), 0) << reply;
    EXPECT_GT(json_real(Member(aggregated, "effective fpp")), 0.0) << reply;
    // A whole number would be written without a fraction and parsed as an integer, like the zeros
    // before the export. The type therefore shows that the rate kept its fraction.
    EXPECT_EQ(Member(aggregated, "effective fpp")->type, JSON_REAL);
    for (const struct json* object : {aggregated, dropped}) {
        EXPECT_EQ(Member(object, "element count")->type, JSON_INTEGER);
        // Both filters report a size now, where both reported 0 before the export.
        EXPECT_GT(json_integer(Member(object, "size")), 0) << reply;
    }
    json_destroy(value);
}

TEST_F(LumoCliTest, Dumps) {
    EnableCollection(1000, 1000);
    AddTerminatedFlows(3);
    // The directory does not exist, so a command that tries to write there fails. "clear" succeeds
    // with the same path, which shows that it does not write the file.
    const std::string missing = "/no-such-dir/dump.json";
    const std::string other = "/other.pb";
    struct Case {
        std::vector<std::string> argv;
        bool ok;
        // The warnings in the order they are logged. An unknown option does not stop the format
        // check, so "later" with "xml" gives two, the option first. The format is checked for
        // "clear" as well, and "JSON" in capitals is refused.
        std::vector<std::string> warnings;
    } cases[] = {
        {{"set/lorixdump", "now", "json", kDumpPath}, true, {}},
        {{"set/lorixdump", "export", "xml", other}, false, {"CliServer: unsupported format: xml."}},
        {{"set/lorixdump", "now", "JSON", other}, false, {"CliServer: unsupported format: JSON."}},
        {{"set/lorixdump", "clear", "pb", missing}, true, {}},
        {{"set/lorixdump", "clear", "txt", missing}, false, {"CliServer: unsupported format: txt."}},
        {{"set/lorixdump", "export", "json", missing}, false, {}},
        {{"set/lorixdump", "later", "pb", other}, false, {"CliServer: Unknown set option: later."}},
        {{"set/lorixdump", "later", "xml", other},
         false,
         {"CliServer: Unknown set option: later.", "CliServer: unsupported format: xml."}},
    };
    for (const Case& c : cases) {
        log.Clear();
        EXPECT_TRUE(JsonEquals(Run(&CliServer::SetLumoDump, c.argv), std::string(R"({"Set PYR Lorix dump flows":")") +
                                                                         (c.ok ? "successful" : "failed") + "\"}"))
            << c.argv[1] << ' ' << c.argv[2];
        std::vector<std::string> warnings;
        for (const std::string& warning : Warnings()) {
            // Other components may log warnings of their own, as when the file cannot be written;
            // only the handler's are compared.
            if (warning.rfind("CliServer: ", 0) == 0) warnings.push_back(warning);
        }
        EXPECT_EQ(warnings, c.warnings) << c.argv[1] << ' ' << c.argv[2];
    }
    // The JSON dump holds the three aggregated flows.
    std::ifstream in(HostPathOf(kDumpPath));
    // The extra brackets around the first iterator are needed, as without them the line could be
    // read as a function declaration.
    const std::string dump((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(ArraySize(dump, "aggregated flows"), 3) << dump;
    EXPECT_TRUE(Exists(HostPathOf(kDumpPath) + ".log"));
    // The root is shared by the suite, and the test for missing components expects no file at this
    // path, so both files have to go.
    unlink(HostPathOf(kDumpPath).c_str());
    unlink((HostPathOf(kDumpPath) + ".log").c_str());
    // This path was given only to refused commands, and none of them may leave a file behind.
    EXPECT_FALSE(Exists(HostPathOf(other)));
    EXPECT_FALSE(Exists(HostPathOf(missing)));
}

}  // namespace
}  // namespace pyr::cli::test
