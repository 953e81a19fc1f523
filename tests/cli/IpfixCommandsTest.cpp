// The IPFIX commands over the process's IPFIX configuration manager, filled as the configuration database fills
// it (monitor updates and their barrier).
#include "CliFixture.h"
#include "IpfixProfileSupport.h"
#include "base/Logger.h"
#include "core/NodeIdentity.h"
#include "ipfix/TarnIpfixConfigManager.h"

namespace pyr::cli::test {
namespace {

using ipfix::CTarnIpfixConfigManager;
using pyr::test::CollectorValue;
using pyr::test::ContainerValue;
using pyr::test::DeleteUpdate;
using pyr::test::PortValue;
using pyr::test::ProfileShape;
using pyr::test::ProfileValue;
using pyr::test::RelationValue;
using pyr::test::StoreUpdate;
using pyr::test::SwitchValue;

// Object type numbers given to StoreUpdate and DeleteUpdate. Each must go with the value builder
// for that kind of object, for example kRelation with RelationValue and kDfwConfig with a
// serialized profile.
constexpr int kLogSwitch = 1;
constexpr int kLogSwitchPort = 2;
constexpr int kContainer = 31;
constexpr int kCollectorConfig = 61;
constexpr int kDfwConfig = 62;
constexpr int kRelation = 130;

// These ids are the high halves of UUIDs whose low half is 0, which is why Text() passes 0 and the
// collector lookup uses {kCollector, 0}.
constexpr uint64_t kProfile = 1;
constexpr uint64_t kOtherProfile = 2;
constexpr uint64_t kCollector = 9;
// The hex letters give this id a text that depends on letter case, which the lookup by an
// upper-case argument needs.
constexpr uint64_t kContainerId = 0xabcdef;
constexpr uint64_t kEmptyContainer = 6;
constexpr uint64_t kPort = 0x20;
constexpr uint64_t kSwitch = 0x30;

std::string Text(uint64_t hi) { return UuidToString(hi, 0); }

// Each test stores objects through the manager's callbacks, calls a command handler and compares
// its JSON reply. The manager and the log level belong to the whole process, so whatever a test
// changes in them has to be undone in TearDown.
class IpfixCommandsTest : public pyr::test::IpfixTestHost, public CliCalls {
protected:
    void SetUp() override {
        IpfixTestHost::SetUp();
        savedLevel_ = Logger::logLevel;
        Logger::logLevel = 4;
    }
    void TearDown() override {
        // The deletions go out before the base class is torn down. With nothing stored the list is
        // empty and Push only runs the barrier.
        Push(removals_);
        std::vector<std::string> none;
        // An empty list replaces the filters that Configure set, so vif-1 and vif-2 do not stay
        // current for the next test.
        Manager()->UpdateFilters(none);
        Logger::logLevel = savedLevel_;
        IpfixTestHost::TearDown();
    }
    static CTarnIpfixConfigManager* Manager() { return CTarnIpfixConfigManager::GetInstance(); }
    // Delivers the updates in the order given, then one barrier for the whole batch.
    static void Push(const std::vector<quorin::pyr::keeldb::MonitorUpdateMsg>& updates) {
        for (const auto& update : updates) Manager()->monitorCallback(update);
        Manager()->barrierCallback();
    }
    // Stores the object now and removes it again after the test: the manager is the process's.
    void Store(int type, const std::string& value) {
        Push({StoreUpdate(type, value)});
        // Inserting at the front makes the removals run in reverse: storing A, B, C deletes C, B,
        // A. A profile is thus deleted before the collector configuration it names.
        removals_.insert(removals_.begin(), DeleteUpdate(type, value));
    }
    // Two profiles, one collector configuration with two collectors, a container reached through a port's
    // relation, one without any vif, a logical switch; vifs 1 and 2 are current filters.
    void Configure() {
        Store(kCollectorConfig, CollectorValue(kCollector, {4739, 4740}));
        Store(kLogSwitch, SwitchValue(kSwitch));
        // vif-p is deliberately not among the current filters below. It shows up through container
        // resolution and the port listing, not in the vif map.
        Store(kLogSwitchPort, PortValue(kPort, "vif-p", kSwitch));
        Store(kContainer, ContainerValue(kContainerId));
        // No relation names this container, so it resolves to no vif.
        Store(kContainer, ContainerValue(kEmptyContainer));
        // Completes the chain the container command follows: container 0xabcdef, relation of port
        // 0x20, that port's vif-p.
        Store(kRelation, RelationValue(kPort, {kContainerId}));
        // Built as a message instead of a ready value, because its template parameters are edited
        // before it is serialized.
        quorin::pyr::firewall::LcpIpfixDfwConfigMsg profile =
            pyr::test::ProfileMessage(ProfileShape(kProfile)
                                          .Priority(2)
                                          .Domain(3)
                                          .Collector(kCollector)
                                          .Vifs({"vif-1", "vif-2"})
                                          .Containers({kContainerId}));
        // Template parameters name every switch; three of them off, the octet count beside the packet count that
        // stays on, so that each name is shown to follow its own switch.
        quorin::pyr::firewall::LcpIpfixTemplateParamsMsg* params = profile.mutable_template_params();
        // Reflection reaches every template field without listing them, but SetBool requires each
        // to be a singular bool; a field of another type would abort the test. The loop must run
        // before the three setters below, or it would switch those fields on again.
        for (int i = 0; i < params->GetDescriptor()->field_count(); ++i) {
            params->GetReflection()->SetBool(params, params->GetDescriptor()->field(i), true);
        }
        params->set_source_port(false);
        params->set_octet_delta_count(false);
        params->set_rule_id(false);
        Store(kDfwConfig, profile.SerializeAsString());
        // Claims vif-2 as well, with priority 7 against 2, so the vif map has a conflict to
        // settle. Its template parameters stay as the builder makes them.
        Store(kDfwConfig, ProfileValue(ProfileShape(kOtherProfile).Priority(7).Vifs({"vif-2"})));
        std::vector<std::string> filters{"vif-1", "vif-2"};
        Manager()->UpdateFilters(filters);
    }

    // Deletions for the objects stored so far, newest first; TearDown pushes them in this order.
    std::vector<quorin::pyr::keeldb::MonitorUpdateMsg> removals_;

private:
    int savedLevel_ = 4;
};

TEST_F(IpfixCommandsTest, EveryCommandAnswersNoneWithoutConfiguration) {
    pyr::test::LogCapture log;
    const struct {
        CliServer::Handler handler;
        const char* key;
    } commands[] = {
        {&CliServer::GetIpfixProfiles, "ipfix config profile"},
        {&CliServer::GetContainers, "containers"},
        {&CliServer::GetGroups, "relations"},
        {&CliServer::GetLogicalSwitches, "lsInfo"},
        {&CliServer::GetLogicalSwitchPorts, "lspInfo"},
        {&CliServer::GetIpfixStats, "collector config"},
        {&CliServer::GetVifMap, "vif mapping"},
    };
    for (const auto& command : commands) {
        EXPECT_EQ(CallJson(command.handler), std::string("{\"") + command.key + "\":[\"none\"]}") << command.key;
    }
    // After its reply "get/ipfixstats" still writes both dumps.
    EXPECT_EQ(log.Count("CliServer: getting dfw ipfix collector stats"), 1u);
    // This line comes from the second dump, the filter table's.
    EXPECT_EQ(log.Count("FilterTable::Dump(): FlowEnabled("), 1u);
    for (const char* text :
         {"CliServer: getting dfw ipfix configurations", "CliServer: getting container information",
          "CliServer: getting entity group relation information", "CliServer: getting logical switch information",
          "CliServer: getting logical switch port information"}) {
        EXPECT_EQ(log.Count(text), 1u) << text;
    }
}

TEST_F(IpfixCommandsTest, ProfileObjects) {
    Configure();
    // Created after Configure, so that log lines written while the objects are stored are not
    // counted.
    pyr::test::LogCapture log;
    const std::string all = Call(&CliServer::GetIpfixProfiles, {});
    EXPECT_EQ(JqText(all, "[.\"ipfix config profile\"[].uuid]"),
              "[\"" + Text(kProfile) + "\",\"" + Text(kOtherProfile) + "\"]");
    // The template is taken out here and checked on its own below. The expected text also passes
    // through jq, so both sides are formatted alike.
    EXPECT_EQ(JqText(all, ".\"ipfix config profile\"[0] | del(.template)"),
              JqText("{\"uuid\":\"" + Text(kProfile) +
                         "\",\"priority\":2,\"active export timeout\":1,\"observation domain id\":3,"
                         "\"collector uuid\":\"" +
                         Text(kCollector) +
                         "\",\"appliedto\":{\"vif #0\":\"vif-1\",\"vif #1\":\"vif-2\","
                         "\"container uuid #0\":\"" +
                         Text(kContainerId) + "\"},\"apply_all\":false}",
                     "."));
    // Every field of the IPv4 template, the disabled ones false.
    EXPECT_EQ(JqText(all, ".\"ipfix config profile\"[0].template | length"), "24");
    EXPECT_EQ(
        JqText(all, ".\"ipfix config profile\"[0].template | [to_entries[] | select(.value == false) | .key] | sort"),
        "[\"octet delta count\",\"rule id\",\"source port\"]");
    EXPECT_EQ(JqText(all, ".\"ipfix config profile\"[1].template | [.[]] | all"), "true");
    // Counted before the further calls below, since listing the profile again could raise the
    // count.
    EXPECT_EQ(log.Count("ipfix cfg profile (" + Text(kProfile) + ") use_count("), 1u);

    // One profile, its UUID in any case; an empty argument lists all; a text that is no UUID finds nothing.
    std::string upper = Text(kOtherProfile);
    for (char& c : upper) c = static_cast<char>(toupper(c));
    EXPECT_EQ(JqText(Call(&CliServer::GetIpfixProfiles, {upper}), "[.\"ipfix config profile\"[].uuid]"),
              "[\"" + Text(kOtherProfile) + "\"]");
    EXPECT_EQ(Canonical(Call(&CliServer::GetIpfixProfiles, {""})), Canonical(all));
    // The last text is a valid UUID with one digit too many: it must be rejected, not cut short
    // and matched to kProfile.
    for (const std::string& missing : {Text(77), std::string("not-a-uuid"), Text(kProfile) + "0"}) {
        EXPECT_EQ(CallJson(&CliServer::GetIpfixProfiles, {missing}), "{\"ipfix config profile\":[\"none\"]}")
            << missing;
    }
}

TEST_F(IpfixCommandsTest, ContainersAndTheirVifs) {
    Configure();
    // Key order: the bytes as the halves lie in little-endian memory, so 0xabcdef's low byte (0xef) sorts after 6.
    EXPECT_EQ(CallJson(&CliServer::GetContainers), "{\"containers\":[{\"uuid\":\"" + Text(kEmptyContainer) +
                                                       "\",\"vifs\":[\"none\"]},{\"uuid\":\"" + Text(kContainerId) +
                                                       "\",\"vifs\":[\"vif-p\"]}]}");
    std::string upper = Text(kContainerId);
    for (char& c : upper) c = static_cast<char>(toupper(c));
    EXPECT_EQ(CallJson(&CliServer::GetContainers, {upper}),
              "{\"containers\":[{\"uuid\":\"" + upper + "\",\"vifs\":[\"vif-p\"]}]}")
        << "the argument echoed as typed";
    // The empty container is listed with vifs "none" in the full reply, yet asked for alone it
    // gets the same answer as an unknown id.
    for (const std::string& missing : {Text(kEmptyContainer), Text(77), std::string("zz")}) {
        EXPECT_EQ(CallJson(&CliServer::GetContainers, {missing}), "{\"containers\":[\"none\"]}") << missing;
    }
}

TEST_F(IpfixCommandsTest, RelationsSwitchesAndPorts) {
    Configure();
    // Port 0x21 has a relation but no port object. It therefore appears among the relations, while
    // the port listing below still holds only kPort.
    Store(kRelation, RelationValue(0x21, {}));
    EXPECT_EQ(CallJson(&CliServer::GetGroups),
              "{\"relations\":[{\"containers\":[\"" + Text(kContainerId) + "\"],\"lsp_uuid\":\"" + Text(kPort) +
                  "\"},{\"containers\":[\"none\"],\"lsp_uuid\":\"" + Text(0x21) + "\"}]}");
    EXPECT_EQ(CallJson(&CliServer::GetLogicalSwitches), "{\"lsInfo\":[{\"ls_uuid\":\"" + Text(kSwitch) + "\"}]}");
    EXPECT_EQ(CallJson(&CliServer::GetLogicalSwitchPorts), "{\"lspInfo\":[{\"ls_uuid\":\"" + Text(kSwitch) +
                                                               "\",\"lsp_uuid\":\"" + Text(kPort) +
                                                               "\",\"vif_uuid\":\"vif-p\"}]}");
}

TEST_F(IpfixCommandsTest, CollectorStatisticsAndTheVifMap) {
    Configure();
    // A configuration without collectors, to show that its entry is still listed, with "none" in
    // place of the collectors.
    Store(kCollectorConfig, CollectorValue(10, {}));
    // The collectors' address texts are those of their sockets, which the network-stack thread opens.
    std::shared_ptr<ipfix::CTarnIpfixCollectorConfig> config =
        Manager()->GetCollectorManager().GetCollectorConfig({kCollector, 0});
    // Stops the test here on a null pointer, before any socket is opened that would need closing.
    ASSERT_TRUE(config);
    config->CreateMissingSockets();
    EXPECT_EQ(CallJson(&CliServer::GetIpfixStats),
              "{\"collector config\":[{\"collectors\":["
              "{\"ip address\":\"127.0.0.1\",\"port\":4739,\"send error counts\":0,\"sequence number\":0,"
              "\"total bytes sent\":0},"
              "{\"ip address\":\"127.0.0.1\",\"port\":4740,\"send error counts\":0,\"sequence number\":0,"
              "\"total bytes sent\":0}],\"template counter\":0,\"uuid\":\"" +
                  Text(kCollector) + "\"},{\"collectors\":[\"none\"],\"template counter\":0,\"uuid\":\"" + Text(10) +
                  "\"}]}");
    // vif-2 is claimed by both; the lower priority number wins.
    auto summary = [](uint64_t id, int priority, int domain) {
        // The keys are written in alphabetical order, as in the replies compared with CallJson.
        return "{\"active export timeout\":1,\"observation domain id\":" + std::to_string(domain) +
               ",\"priority\":" + std::to_string(priority) + ",\"uuid\":\"" + Text(id) + "\"}";
    };
    // Only the two current filters are mapped. vif-p is missing although kProfile applies to its
    // container, because it is not a current filter.
    EXPECT_EQ(CallJson(&CliServer::GetVifMap), "{\"vif mapping\":[{\"ipfix profile\":" + summary(kProfile, 2, 3) +
                                                   ",\"vif uuid\":\"vif-1\"},{\"ipfix profile\":" +
                                                   summary(kProfile, 2, 3) + ",\"vif uuid\":\"vif-2\"}]}");
    // Closes what CreateMissingSockets opened. The EXPECT checks above do not return on failure,
    // so this line is reached even when a comparison fails.
    config->CloseSockets();
}

}  // namespace
}  // namespace pyr::cli::test
