// The two flow-analytics profiles: callback sequences of the profile manager as the Kafka client and the
// aggregator see them, and the built-in configurations.
#include <filesystem>
#include <fstream>

#include "LumoTestHost.h"
#include "core/NodeIdentity.h"
#include "flowanalytics/CDFWCommonAgentProfile.h"
#include "flowanalytics/CDFWKafkaClient.h"
#include "flowanalytics/LumoDefaultSettings.h"
#include "proto/keeldb.pb.h"

namespace pyr::lumo::test {
namespace {

using pyr::kpr::ProfileUpdate;
using quorin::pyr::keeldb::CommonAgentHostConfigMsg;
using quorin::pyr::keeldb::LumoHostConfigMsg;
using quorin::pyr::keeldb::ProfileMsg;

// A Lumo profile whose active-flow limit tells which one the aggregator applied.
ProfileMsg LumoProfile(uint64_t id, uint32_t marker, int type = 8) {
    ProfileMsg profile;
    // Both halves carry the same number, so LumoProfile(1, 111) appears in the log as
    // 00000000-0000-0001-0000-000000000001.
    profile.mutable_id()->set_hi(id);
    profile.mutable_id()->set_lo(id);
    profile.set_type(type);
    profile.mutable_lumo_host_config()->set_enabled(true);
    profile.mutable_lumo_host_config()->set_max_active_flows(marker);
    return profile;
}

// Builds one change of one entity in the form the callback takes: the id travels as a serialized
// UuidMsg whose low half is the high half plus one. Entity 0xa1 is therefore port (0xa1, 0xa2) in
// the IsLspEnabled checks, and swapped halves would show.
ProfileUpdate Update(int entityType, uint64_t entity, std::list<ProfileMsg> oldProfiles,
                     std::list<ProfileMsg> newProfiles) {
    ProfileUpdate update;
    update.entity_type = entityType;
    quorin::pyr::UuidMsg id;
    id.set_hi(entity);
    id.set_lo(entity + 1);
    update.entity_id = id.SerializeAsString();
    update.old_profile = std::move(oldProfiles);
    update.new_profile = std::move(newProfiles);
    return update;
}

// Entity types as the callback tells them apart: 1 leads to the port set, 2 to the transport-node
// profile. The skip test passes 3 to get one that is refused.
constexpr int kPort = 1;
constexpr int kNode = 2;

class LumoProfileTest : public LumoHostTest {
protected:
    // Reads the limit from the aggregator and not from the profile object, so a check with it
    // covers the way from the callback to the configured aggregator.
    uint32_t Applied() { return aggregator->GetSettings().maxActiveFlows; }
    bool Collecting() { return aggregator->IsEnabled(); }
    bool KafkaEnabled() { return CDFWLumoManager::GetInstance()->GetKafkaClient()->GetBrokerInfo().enabled; }
};

// Collection has to be on first, because the message belongs to the change from on to off. The
// second empty callback finds it already off: the count stays at 1, while its true argument still
// reaches fullSync and the log.
TEST_F(LumoProfileTest, AnEmptyCallbackSwitchesCollectionOffOnce) {
    Enable();
    ASSERT_TRUE(Collecting());
    profile->MonitorCallback({}, false);
    EXPECT_FALSE(Collecting());
    EXPECT_FALSE(KafkaEnabled());
    EXPECT_EQ(Applied(), 25000u);  // the empty configuration's default
    EXPECT_EQ(log_.Count("Disabling LUMO as no LumoConfig profile exists."), 1u);
    profile->MonitorCallback({}, true);
    EXPECT_EQ(log_.Count("Disabling LUMO as no LumoConfig profile exists."), 1u);
    EXPECT_TRUE(profile->fullSync);
    EXPECT_TRUE(log_.Contains("KPR LumoConfig MonitorCallback: updates size = 0, is_fullsync = 1."));
}

// Each row: the updates of one callback, then what applies.
TEST_F(LumoProfileTest, TransportNodeProfiles) {
    // The rows build on each other: they run in order against one profile object, so a row's
    // outcome depends on what the rows before it left stored. Inserting or reordering rows can
    // change the expectations below them.
    struct Step {
        const char* what;
        std::list<ProfileUpdate> updates;
        bool node;          // appliedToTNConfigured afterwards
        uint64_t tnProfId;  // lorixTNProfId's high half
        uint32_t applied;   // the active-flow limit in force
        // Also what the Kafka client must report, as the loop compares KafkaEnabled with it.
        bool collecting;
    } steps[] = {
        {"a profile for the node", {Update(kNode, 0x70, {}, {LumoProfile(1, 111)})}, true, 0x70, 111, true},
        {"another id replaces it", {Update(kNode, 0x71, {}, {LumoProfile(2, 222)})}, true, 0x71, 222, true},
        {"old and new in one update: removed first, added second",
         {Update(kNode, 0x72, {LumoProfile(2, 222)}, {LumoProfile(3, 333)})},
         true,
         0x72,
         333,
         true},
        {"removing an id that is not stored still clears the flag",
         {Update(kNode, 0x72, {LumoProfile(9, 999)}, {})},
         false,
         0,
         25000,
         false},
    };
    // The third row needs the removal to run before the addition. A removal clears the flag, as
    // the last row shows, so the opposite order would end with the flag off and the default limit
    // 25000 in place of 333.
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        profile->MonitorCallback(step.updates, false);
        EXPECT_EQ(profile->appliedToTNConfigured.load(), step.node);
        EXPECT_EQ(profile->GetLorixTNProfId().first, step.tnProfId);
        EXPECT_EQ(Applied(), step.applied);
        EXPECT_EQ(Collecting(), step.collecting);
        EXPECT_EQ(KafkaEnabled(), step.collecting);
    }
    // The log accumulates over the four callbacks: profile 1 is stored by the first row, while the
    // removal of 2 and the configuring of 3 both come from the third.
    EXPECT_TRUE(log_.Contains("Updated TN LumoHost profile with id: 00000000-0000-0001-0000-000000000001"));
    EXPECT_TRUE(log_.Contains("Removed TN LumoHost profile with id: 00000000-0000-0002-0000-000000000002"));
    EXPECT_TRUE(log_.Contains("Configuring LumoConfig profile with id: 00000000-0000-0003-0000-000000000003"));
}

// Follows two port profiles through adding, removal and precedence. Ports and profiles are kept
// apart: the port set decides IsLspEnabled, while the stored profiles decide which settings apply,
// so removing a port need not change the limit.
TEST_F(LumoProfileTest, GranularProfilesEnablePortsAndTheLowestKeyApplies) {
    // Keys compare as 16 bytes of little-endian halves: id 0x0200 (bytes 00 02 ...) sorts before 0x01 (01 00 ...).
    profile->MonitorCallback(
        {Update(kPort, 0xa1, {}, {LumoProfile(0x01, 111)}), Update(kPort, 0xa2, {}, {LumoProfile(0x0200, 222)})},
        false);
    // Both ports are enabled although one profile supplies the settings. The limit 222 belongs to
    // id 0x0200, the higher number but the lower byte string.
    EXPECT_TRUE(profile->appliedToLSPConfigured);
    EXPECT_TRUE(profile->IsLspEnabled(0xa1, 0xa2));
    EXPECT_TRUE(profile->IsLspEnabled(0xa2, 0xa3));
    EXPECT_EQ(Applied(), 222u);

    // One port goes: the other stays enabled and both profiles stay stored (the lower key still applies).
    profile->MonitorCallback({Update(kPort, 0xa2, {LumoProfile(0x0200, 222)}, {})}, false);
    EXPECT_FALSE(profile->IsLspEnabled(0xa2, 0xa3));
    EXPECT_TRUE(profile->IsLspEnabled(0xa1, 0xa2));
    EXPECT_EQ(Applied(), 222u);

    // A transport-node profile wins over the granular ones; the port filter stays.
    profile->MonitorCallback({Update(kNode, 0x70, {}, {LumoProfile(5, 555)})}, false);
    EXPECT_EQ(Applied(), 555u);
    EXPECT_TRUE(profile->appliedToLSPConfigured);

    // The last port goes while the node profile stays.
    profile->MonitorCallback({Update(kPort, 0xa1, {LumoProfile(0x01, 111)}, {})}, false);
    // With the port set empty the flag goes down and the log says so, yet the limit remains 555
    // because the transport-node profile is still in place.
    EXPECT_FALSE(profile->appliedToLSPConfigured);
    EXPECT_TRUE(profile->GetAppliedLspUuids().empty());
    EXPECT_TRUE(log_.Contains("Disabled LSP LumoHost profile."));
    EXPECT_EQ(Applied(), 555u);
}

// Three ways to be passed over: a profile without a type, a profile of type 15 in the Lumo
// callback, and an entity of type 3. None of them may set the transport-node flag.
TEST_F(LumoProfileTest, SkippedProfilesAndEntities) {
    ProfileMsg untyped = LumoProfile(7, 777);
    untyped.clear_type();
    profile->MonitorCallback(
        {Update(kNode, 0x70, {}, {untyped, LumoProfile(8, 888, 15)}), Update(3, 0x70, {}, {LumoProfile(9, 999)})},
        false);
    EXPECT_FALSE(profile->appliedToTNConfigured);
    EXPECT_TRUE(log_.Contains("DFW KPR TN LumoConfig: unexpected new profile type received: 15; ignored."));
    EXPECT_TRUE(log_.Contains("KPR service callback for LumoConfigwith invalid entity type: 3. Ignored"));
    EXPECT_EQ(log_.Count("unexpected"), 1u);  // the untyped profile is skipped silently

    // A flag set and nothing changed.
    profile->MonitorCallback({Update(kNode, 0x70, {}, {LumoProfile(1, 111)})}, false);
    // The capture is emptied so that the message checked next can come only from the second
    // callback, which leaves profile 1 and its limit 111 alone.
    log_.Clear();
    profile->MonitorCallback({Update(kNode, 0x70, {}, {untyped})}, false);
    EXPECT_TRUE(log_.Contains("DFW KPR LUMO config: no changed received."));
    EXPECT_EQ(Applied(), 111u);
}

// The port update comes first and has a complete profile, yet the transport-node update is the one
// that counts. Within it, the type 8 entry is logged and passed over, the profile with cluster id
// "first" is applied, and the one with "second" has no effect.
TEST_F(LumoProfileTest, CommonAgentAppliesTheFirstProfileOfItsType) {
    CDFWCommonAgentProfile common;
    auto agent = [](uint64_t id, const std::string& broker, const std::string& cluster) {
        ProfileMsg profile;
        profile.mutable_id()->set_hi(id);
        profile.set_type(15);
        profile.mutable_common_agent_host_config()->add_brokers(broker);
        profile.mutable_common_agent_host_config()->set_cluster_id(cluster);
        auto* prefix = profile.mutable_common_agent_host_config()->add_ip_prefixes();
        prefix->set_ipv4(0x0A000000);
        prefix->set_prefix_length(8);
        return profile;
    };
    auto client = CDFWLumoManager::GetInstance()->GetKafkaClient();
    common.MonitorCallback(
        {Update(kPort, 1, {}, {agent(1, "127.0.0.1:1", "port")}),
         Update(kNode, 1, {},
                {LumoProfile(4, 444), agent(2, "127.0.0.1:2", "first"), agent(3, "127.0.0.1:3", "second")})},
        true);
    EXPECT_EQ(client->GetClusterId(), "first");
    EXPECT_EQ(client->GetBrokerInfo().brokers, "127.0.0.1:2");
    EXPECT_EQ(aggregator->GetSettings().privateIPv4, std::vector<std::string>{"10.0.0.0/8"});
    EXPECT_TRUE(log_.Contains("DFW KPR Common Agent config: unexpected profile type received: 8; ignored."));
    EXPECT_TRUE(log_.Contains("KPR service callback for Common Agent with invalid entity type: 1. Ignored"));
    EXPECT_TRUE(common.fullSync);
    // A removal leaves the configuration in force.
    common.MonitorCallback({Update(kNode, 1, {agent(2, "127.0.0.1:2", "first")}, {})}, false);
    EXPECT_EQ(client->GetClusterId(), "first");
}

TEST(LumoDefaultConfig, BuiltInLumoHostConfigurationFieldByField) {
    const LumoHostConfigMsg config = CDFWLumoConfigProfile::DefaultConfig(2);
    EXPECT_TRUE(config.enabled());
    ASSERT_EQ(config.topics_size(), 2);
    EXPECT_EQ(config.topics(0).name(), "raw_flow");
    EXPECT_EQ(config.topics(0).type(), 1);
    EXPECT_EQ(config.topics(1).name(), "raw_metrics");
    EXPECT_EQ(config.topics(1).type(), 3);
    EXPECT_EQ(config.export_interval(), 5u);
    EXPECT_EQ(config.max_active_flows(), 100u);
    EXPECT_EQ(config.max_aggregated_flows(), 100u);
    EXPECT_EQ(config.max_active_flows_host_type2(), 50u);
    EXPECT_EQ(config.max_aggregated_flows_host_type2(), 50u);
    EXPECT_EQ(config.prioritization().mode(), 2u);
    EXPECT_TRUE(config.disable_public_ip_aggregation());
    std::vector<std::string> ports;
    // Flattens each port map to app id, protocol and ports, in message order: app id 74 with
    // protocol 3 and ports 67 and 68 becomes "74:3 67 68". One comparison then covers content and
    // order, though not whether the two maps of app id 65 share an entry.
    for (const auto& entry : config.app_id_port_maps()) {
        for (const auto& map : entry.port_maps()) {
            std::string text = std::to_string(entry.app_id()) + ":" + std::to_string(map.protocol());
            for (uint32_t port : map.ports()) text += " " + std::to_string(port);
            ports.push_back(text);
        }
    }
    EXPECT_EQ(ports, (std::vector<std::string>{"48:2 22", "45:1 21", "74:3 67 68", "65:2 53", "65:3 53"}));
    ASSERT_EQ(config.flow_exclusions_size(), 1);
    EXPECT_EQ(config.flow_exclusions(0).type(), 3u);
    EXPECT_FALSE(config.flow_exclusions(0).has_port());
    // Brokers, CA and address prefixes stay unset here; they belong to the common agent's
    // configuration, which the next test checks.
    EXPECT_EQ(config.brokers_size(), 0);
    EXPECT_FALSE(config.has_broker_ca_cert());
    EXPECT_EQ(config.ip_prefixes_size(), 0);
    EXPECT_FALSE(config.has_l7_copy());
    EXPECT_FALSE(config.has_last_seen_timeout());
}

class LumoDefaultsTest : public LumoHostTest {};

// DefaultConfig is called in situations that build on one another: no settings file, a broker
// given by the caller, a settings file with broker and CA, and the same file after the CA is gone.
// The caller's broker wins over the file's, and the file's over localhost:9092.
TEST_F(LumoDefaultsTest, BuiltInCommonAgentConfigurationFieldByField) {
    CommonAgentHostConfigMsg config = CDFWCommonAgentProfile::DefaultConfig("");
    ASSERT_EQ(config.brokers_size(), 1);
    EXPECT_EQ(config.brokers(0), "localhost:9092");
    EXPECT_FALSE(config.has_broker_ca_cert());  // no settings file: plain text
    EXPECT_EQ(config.cluster_id(), "test-cluster-id");
    EXPECT_EQ(config.site_uuid().hi(), 0x1234u);
    EXPECT_EQ(config.site_uuid().lo(), 0x4321u);
    ASSERT_EQ(config.ip_prefixes_size(), 5);
    const uint32_t v4[] = {0x0A000000, 0xAC100000, 0xC0A80000};
    const uint32_t lengths[] = {8, 12, 16, 7, 10};
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        const auto& prefix = config.ip_prefixes(i);
        EXPECT_EQ(prefix.prefix_length(), lengths[i]);
        if (i < 3) {
            EXPECT_EQ(prefix.ipv4(), v4[i]);
            EXPECT_FALSE(prefix.has_ipv6());
        } else {
            ASSERT_EQ(prefix.ipv6().size(), 16u);
            // The bytes sit in a std::string, whose char may be signed: without the cast 0xfc
            // could read as -4 and not equal 252.
            EXPECT_EQ(static_cast<uint8_t>(prefix.ipv6()[0]), i == 3 ? 0xfc : 0xfe);
            EXPECT_EQ(static_cast<uint8_t>(prefix.ipv6()[1]), i == 3 ? 0x00 : 0x80);
            EXPECT_FALSE(prefix.has_ipv4());
        }
    }
    // A given broker is the only entry.
    config = CDFWCommonAgentProfile::DefaultConfig("127.0.0.1:39092");
    ASSERT_EQ(config.brokers_size(), 1);
    EXPECT_EQ(config.brokers(0), "127.0.0.1:39092");

    // The host's settings name another broker and a CA.
    std::ofstream(root_ + "/etc/quorin/pyr/ca.pem") << "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
    // Both streams are temporaries, closed at the end of their statement, so the files are
    // complete before DefaultConfig reads them. The settings name the CA without root_, and its
    // text is still found because the path is resolved below PYR_HOST_ROOT.
    std::ofstream(root_ + kLumoDefaultsPath)
        << R"({"broker": "kafka.example:9093", "ca_certificate_file": "/etc/quorin/pyr/ca.pem"})";
    config = CDFWCommonAgentProfile::DefaultConfig("");
    EXPECT_EQ(config.brokers(0), "kafka.example:9093");
    EXPECT_EQ(config.broker_ca_cert(), "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n");
    EXPECT_EQ(CDFWCommonAgentProfile::DefaultConfig("127.0.0.1:1").brokers(0), "127.0.0.1:1");

    // A CA file that cannot be read: no CA, said once.
    std::filesystem::remove(root_ + "/etc/quorin/pyr/ca.pem");
    config = CDFWCommonAgentProfile::DefaultConfig("");
    EXPECT_FALSE(config.has_broker_ca_cert());
    // A missing CA does not discard the rest of the settings: the broker from the same file stays
    // in use.
    EXPECT_EQ(config.brokers(0), "kafka.example:9093");
    EXPECT_TRUE(log_.Contains("pyrlorix:Unable to read the default broker CA"));
}

// Parses each text into fresh settings. A refused text must leave both members at their defaults:
// the row that lacks the closing brace has already spelled out b:1, yet broker is still
// localhost:9092. An unknown name such as "brokers" is refused too, so a misspelt setting does not
// pass unnoticed.
TEST(LumoDefaultSettings, ParsesTheTwoMembersAndRefusesAnythingElse) {
    struct Case {
        const char* text;
        bool ok;
        const char* broker;
        const char* ca;
    } cases[] = {
        {R"({})", true, "localhost:9092", ""},
        {R"({"broker": "b:1"})", true, "b:1", ""},
        {R"({"broker": "", "ca_certificate_file": "/ca.pem"})", true, "localhost:9092", "/ca.pem"},
        {R"({"broker": {"host": "b"}})", false, "localhost:9092", ""},
        {R"({"brokers": "b:1"})", false, "localhost:9092", ""},
        {R"(["b:1"])", false, "localhost:9092", ""},
        {R"({"broker": "b:1")", false, "localhost:9092", ""},
        {"", false, "localhost:9092", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        LumoDefaultSettings settings;
        std::string error;
        EXPECT_EQ(ParseLumoDefaultSettings(c.text, settings, error), c.ok);
        // The error text mirrors the result: empty on success, filled on refusal.
        EXPECT_EQ(error.empty(), c.ok);
        EXPECT_EQ(settings.broker, c.broker);
        EXPECT_EQ(settings.caCertificateFile, c.ca);
    }
}

// Both built-in configurations applied, as "set/lorixcfg default <broker>" does, against the mock cluster.
TEST_F(LumoDefaultsTest, ApplyingTheDefaultsStartsTheProducerWithBothTopics) {
    cluster_ = std::make_unique<pyr::test::KafkaMockCluster>();
    cluster_->CreateTopic("raw_flow");
    cluster_->CreateTopic("raw_metrics");
    CDFWCommonAgentProfile common;
    // The two configurations complement each other: the common agent's brings brokers and private
    // prefixes, the Lumo one the enabled flag, topics and limits. The broker handed to the Lumo
    // profile has no effect, as the client still reports the cluster's address.
    common.ApplyDefaultConfig(true, cluster_->Bootstrap());
    profile->ApplyDefaultConfig(true, "ignored:1", 0);
    auto client = CDFWLumoManager::GetInstance()->GetKafkaClient();
    const LorixBrokerInfo info = client->GetBrokerInfo();
    EXPECT_TRUE(info.enabled);
    EXPECT_EQ(info.brokers, cluster_->Bootstrap());
    EXPECT_NE(info.producer, nullptr);
    // The index is a position, 0 for flows and 1 for metrics, and not the topic type, which is 1
    // and 3 in the configuration.
    EXPECT_EQ(client->GetTopicStats(0).topic, "raw_flow");
    EXPECT_EQ(client->GetTopicStats(1).topic, "raw_metrics");
    auto s = aggregator->GetSettings();
    EXPECT_TRUE(s.lorixEnabledFlag);
    EXPECT_EQ(s.maxActiveFlows, 100u);
    EXPECT_EQ(s.maxAggregatedFlows, 100u);
    EXPECT_EQ(s.exportInterval, 5u);
    EXPECT_EQ(CDFWLumoManager::GetInstance()->GetExportInterval(), 5u);
    EXPECT_TRUE(s.disableAggrAny);
    EXPECT_EQ(s.privateIPv4, (std::vector<std::string>{"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16"}));
    EXPECT_EQ(s.privateIPv6.size(), 2u);

    // On host type 2 the second pair of limits applies.
    CDFWLumoManager::GetInstance()->SetHostType(LUMO_HOST_BMS, "pyr-bms");
    profile->ApplyDefaultConfig(true, "", 0);
    s = aggregator->GetSettings();
    EXPECT_EQ(s.maxActiveFlows, 50u);
    EXPECT_EQ(s.maxAggregatedFlows, 50u);

    // Clearing applies the empty configurations.
    profile->ApplyDefaultConfig(false, "", 0);
    common.ApplyDefaultConfig(false, "");
    EXPECT_FALSE(client->GetBrokerInfo().enabled);
    EXPECT_FALSE(aggregator->IsEnabled());
    EXPECT_TRUE(aggregator->GetSettings().privateIPv4.empty());
    // The profile tables were not touched.
    EXPECT_FALSE(profile->appliedToTNConfigured);
    EXPECT_FALSE(profile->appliedToLSPConfigured);
}

}  // namespace
}  // namespace pyr::lumo::test
