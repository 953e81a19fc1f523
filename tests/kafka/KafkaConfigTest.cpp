/*
 * Drives the Kafka export client through sequences of LUMO and Common Agent configurations and
 * checks what each one leaves behind: broker details, producer settings, the CA file, the firewall
 * ruleset and the recorded hyvcli calls. An enabled LUMO configuration and a broker list together
 * lead to a producer, in whichever order they arrive. Building one writes the CA file and the
 * ruleset on the way, and disabling or stopping takes them back. Ruleset work runs apart from the
 * caller, so the tests call SettleFirewallRule before they judge the file or count refreshes.
 * Files live below root_, and log lines are gathered in capture_, whose counts add up until it is
 * cleared.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <list>
#include <thread>

#include "FileSizeLimit.h"
#include "KafkaTestSupport.h"
#include "dfw/CDFWCollector.h"

namespace pyr::lumo::test {
namespace {

// Both paths are written as the host sees them. HostFile and HostFileExists take them in this
// form, whereas direct std::filesystem calls and expected log texts need root_ put in front.
constexpr const char* kCaPath = "/etc/quorin/pyr/kafka-broker-cert-dezeradivur.pem";
constexpr const char* kRulesetPath = "/etc/quorin/firewall/pyrLorixRuleset.xml";
// The arguments recorded for one hyvcli call. Installing and removing the ruleset use the same
// command, so the call list tells how many refreshes ran but not which kind each one was.
constexpr const char* kRefresh = "network firewall refresh";

// A TLS configuration whose producer librdkafka refuses (no host certificate below the host root): everything
// before the producer's creation runs, and nothing connects anywhere.
LumoHostConfigMsg RefusedTls(const std::vector<std::string>& brokers) {
    // The brokers travel inside the LUMO configuration itself, so one ApplyLumoConfig gets as far
    // as building a producer without any Common Agent configuration before it.
    LumoHostConfigMsg config = Lumo(true, {}, brokers);
    // A broker certificate is what selects TLS. Without one the producer is built with
    // security.protocol plaintext and would not be refused for a missing host certificate.
    config.set_broker_ca_cert("-----CA-----");
    return config;
}

// Gives the whole expected file, which the tests compare for equality, so a changed space or
// comment in the written ruleset fails them. Only the port varies: Ruleset("9092") holds
// <port>9092</port>. It is passed as text because the tests cut it straight out of a host:port
// string.
std::string Ruleset(const std::string& port) {
    return "<!-- Firewall configuration information -->\n"
           "<ConfigRoot>\n"
           "<!-- PYR Lorix export services -->\n"
           "\n"
           "  <service id='0000'>\n"
           "   <id>pyrLorix</id>\n"
           "   <rule id='000'>\n"
           "      <direction>outbound</direction>\n"
           "      <protocol>tcp</protocol>\n"
           "      <porttype>dst</porttype>\n"
           "      <port>" +
           port +
           "</port>\n"
           "   </rule>\n"
           "   <enabled>true</enabled>\n"
           "   <required>false</required>\n"
           "  </service>\n"
           "</ConfigRoot>\n";
}

using KafkaConfigTest = KafkaClientTest;

// A Common Agent configuration alone is accepted and remembered, so that a later LUMO
// configuration can use it, but it must have no effect on the host while the export is off.
TEST_F(KafkaConfigTest, CommonAgentBeforeLumoIsStoredAndBuildsNothing) {
    MakeClient();
    CommonAgentHostConfigMsg config = CommonAgent({"broker-a:9092", "broker-b:9093"}, "-----CA-----");
    config.set_cert_store_dir("/some/store");
    EXPECT_TRUE(client_->ApplyCommonAgentConfig(config));

    EXPECT_TRUE(capture_.Contains("pyrlorix:Recieved Common Agent config but LUMO is disabled."));
    const LorixBrokerInfo info = client_->GetBrokerInfo();
    EXPECT_FALSE(info.enabled);
    // The separate broker entries are joined with commas in the order given, the list form
    // librdkafka takes for its bootstrap servers.
    EXPECT_EQ(info.brokers, "broker-a:9092,broker-b:9093");
    EXPECT_EQ(info.certificate, "-----CA-----");
    EXPECT_EQ(info.store, "/some/store");
    EXPECT_EQ(info.producer, nullptr);
    EXPECT_EQ(client_->GetClusterId(), "test-cluster-id");
    EXPECT_EQ(client_->GetSiteId(), std::make_pair(kSiteHigh, kSiteLow));
    // Brokers and certificate are both known here, yet no CA file, ruleset, refresh or producer
    // setting may appear until LUMO is enabled.
    EXPECT_FALSE(HostFileExists(kCaPath));
    EXPECT_FALSE(HostFileExists(kRulesetPath));
    EXPECT_TRUE(HyvcliCalls().empty());
    EXPECT_TRUE(client_->GetProducerConfig().empty());

    // Absent fields clear what the previous configuration stored.
    EXPECT_TRUE(client_->ApplyCommonAgentConfig(CommonAgentHostConfigMsg()));
    const LorixBrokerInfo cleared = client_->GetBrokerInfo();
    EXPECT_EQ(cleared.brokers, "");
    EXPECT_EQ(cleared.certificate, "");
    EXPECT_EQ(cleared.store, "");
    EXPECT_EQ(client_->GetClusterId(), "");
    EXPECT_EQ(client_->GetSiteId(), std::make_pair(kSiteHigh, kSiteLow)) << "an absent site UUID keeps the last one";
}

// Covers the opposite order: LUMO is enabled first, and the brokers that arrive later complete the
// set-up. Topics are remembered by name in the meantime and get their handles once there is a
// producer to create them on.
TEST_F(KafkaConfigTest, LumoWaitsForBrokersThenTheCommonAgentBuildsProducerAndNamedTopics) {
    MakeClient();
    cluster_ = std::make_unique<pyr::test::KafkaMockCluster>();
    // Configured types 1 and 3 become the client's topic indexes 0 and 1. Type 2 is logged and
    // skipped, and the rest of the configuration still counts, so the call returns true.
    EXPECT_TRUE(client_->ApplyLumoConfig(Lumo(true, {{kFlowTopic, 1}, {"ignored", 2}, {kMetricsTopic, 3}})));
    EXPECT_TRUE(capture_.Contains("pyrlorix:Recieved LUMO config but waiting on Common Agent config"));
    EXPECT_TRUE(capture_.Contains("pyrlorix:Unsupported topic type: 2"));
    // The threads start with the enabled configuration, although there is no producer yet. Their
    // first lines come from the threads themselves, so they have to be polled for.
    EXPECT_TRUE(Eventually([&] {
        return capture_.Contains("pyrlorix:Starting sendThread.") &&
               capture_.Contains("pyrlorix:Starting deliverReportThread.");
    }));
    EXPECT_EQ(client_->GetBrokerInfo().producer, nullptr);
    EXPECT_EQ(client_->GetTopicStats(0).topic, kFlowTopic);
    EXPECT_EQ(client_->GetTopicStats(1).topic, kMetricsTopic);
    EXPECT_EQ(client_->GetTopicStats(0).handle, nullptr);

    EXPECT_TRUE(client_->ApplyCommonAgentConfig(CommonAgent({cluster_->Bootstrap()})));
    EXPECT_TRUE(capture_.Contains("pyrlorix:Successfully created DFW kafka producer."));
    // librdkafka's broker debugging reaches the log at verbose level.
    EXPECT_TRUE(Eventually([&] { return CountAt("rdkafka: ", "DEBUG") > 0; }));
    EXPECT_NE(client_->GetBrokerInfo().producer, nullptr);
    EXPECT_NE(client_->GetTopicStats(0).handle, nullptr);
    EXPECT_NE(client_->GetTopicStats(1).handle, nullptr);

    // Applying the same brokers again must not replace a working producer. The unchanged pointer
    // shows this, and so does the creation message, whose count stays at 1 after the second call.
    rd_kafka_t* producer = client_->GetBrokerInfo().producer;
    EXPECT_TRUE(client_->ApplyCommonAgentConfig(CommonAgent({cluster_->Bootstrap()})));
    EXPECT_EQ(capture_.Count("pyrlorix:DFW Kafka broker object already exists, returning!"), 1u);
    EXPECT_EQ(client_->GetBrokerInfo().producer, producer);
    EXPECT_EQ(capture_.Count("pyrlorix:Successfully created DFW kafka producer."), 1u);

    const std::map<std::string, std::string> config = client_->GetProducerConfig();
    const std::pair<const char*, std::string> expected[] = {
        // librdkafka reports bootstrap.servers under its older name.
        {"metadata.broker.list", cluster_->Bootstrap()},
        {"broker.address.family", "v4"},
        {"reconnect.backoff.ms", "5000"},
        {"retry.backoff.ms", "2000"},
        {"message.send.max.retries", "5"},
        {"statistics.interval.ms", "300000"},
        {"enable.idempotence", "false"},
        {"ssl.endpoint.identification.algorithm", "https"},
        {"debug", "broker,security"},
        {"security.protocol", "plaintext"},
    };
    for (const auto& [key, value] : expected) {
        // The key is asserted first because at() throws on a missing one, which would end the test
        // without naming the setting.
        ASSERT_EQ(config.count(key), 1u) << key;
        EXPECT_EQ(config.at(key), value) << key;
    }
    // No certificate was configured, so the plain text producer must not be given a CA path
    // either.
    EXPECT_EQ(config.count("ssl.ca.location"), 0u);
    // librdkafka 2.0 knows no retry.backoff.max.ms: logged, and the producer is built all the same.
    if (config.count("retry.backoff.max.ms") == 0) {
        EXPECT_EQ(CountAt("pyrlorix:Failed to set retry backoff max timer, error: ", "WARNING"), 1u);
    } else {
        EXPECT_EQ(config.at("retry.backoff.max.ms"), "10000");
    }
}

TEST_F(KafkaConfigTest, BadTopicTypesAndMissingProducer) {
    MakeClient();
    // Without a producer the topics are only named.
    EXPECT_TRUE(client_->ApplyLumoConfig(Lumo(false, {{kFlowTopic, 1}})));
    EXPECT_EQ(client_->GetTopicStats(0).topic, "") << "a disabled configuration names no topic";
    // Only indexes 0 and 1 belong to topics. 2 and 7 lie above that range and -1 below it, and
    // each has to give back empty statistics instead of reading past the topics.
    for (int type : {2, 7, -1}) {
        const KafkaTopicStats stats = client_->GetTopicStats(type);
        EXPECT_EQ(stats.topic, "") << type;
        EXPECT_EQ(stats.handle, nullptr) << type;
        EXPECT_EQ(stats.msgs_sent, 0u) << type;
    }
}

TEST_F(KafkaConfigTest, BrokerPortRulesetAndItsRemoval) {
    // One client lives through three steps per case: build with first, disable, build with second.
    // The two ports are those expected in the ruleset after each build.
    struct Case {
        const char* name;
        std::vector<std::string> first;
        std::vector<std::string> second;
        const char* firstPort;
        const char* secondPort;
    };
    // The port comes from the first broker only: a:9092 followed by b:9093 gives 9092. An entry
    // without a colon leaves the stored port alone, so no-port-here after a:9092 still gives 9092.
    // On a new client the stored port is 0, and a:notanumber ends at 0 as well.
    const Case cases[] = {
        {"two brokers, the first one's port", {"a:9092", "b:9093"}, {"c:7000"}, "9092", "7000"},
        {"no colon keeps the previous port", {"a:9092"}, {"no-port-here"}, "9092", "9092"},
        {"no colon at first gives 0", {"no-port-here"}, {"a:notanumber"}, "0", "0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The host certificate is missing: the producer fails before it could connect anywhere, after the
        // port and the ruleset were handled.
        MakeClient();
        EXPECT_FALSE(client_->ApplyLumoConfig(RefusedTls(c.first)));
        SettleFirewallRule();
        EXPECT_TRUE(capture_.Contains("pyrlorix:Broker port number is: " + std::string(c.firstPort) + "."));
        EXPECT_EQ(HostFile(kRulesetPath), Ruleset(c.firstPort));
        // Comparing the whole list checks two things at once: the refresh ran exactly once, and
        // with the expected arguments.
        EXPECT_EQ(HyvcliCalls(), std::vector<std::string>({kRefresh}));

        // Disabling deletes the ruleset and then needs a refresh of its own, or the host would
        // keep the rule it had loaded. That makes the second call.
        EXPECT_TRUE(client_->ApplyLumoConfig(Lumo(false)));
        SettleFirewallRule();
        EXPECT_FALSE(HostFileExists(kRulesetPath));
        EXPECT_EQ(HyvcliCalls().size(), 2u);

        // Written again by the next producer construction, with the port it parses.
        EXPECT_FALSE(client_->ApplyLumoConfig(RefusedTls(c.second)));
        SettleFirewallRule();
        EXPECT_EQ(HostFile(kRulesetPath), Ruleset(c.secondPort));
        EXPECT_EQ(HyvcliCalls().size(), 3u);
        // Destroying the client removes the ruleset and causes the fourth call. There is no
        // SettleFirewallRule in between, so these checks also show that the destructor waits for a
        // removal that finishes normally.
        client_.reset();
        EXPECT_FALSE(HostFileExists(kRulesetPath)) << "Stop removes the ruleset";
        EXPECT_EQ(HyvcliCalls().size(), 4u);
        // The call record and the captured log outlive the client. Without this clean-up the next
        // case would count the four calls of this one and could find its port message.
        std::filesystem::remove(root_ + "/var/log/hyvcli.calls");
        capture_.Clear();
    }
}

TEST_F(KafkaConfigTest, RefreshThatCannotRunLeavesTheRuleUninstalled) {
    // Without the command the refresh fails, but only after the ruleset was written. The file
    // therefore stays in place while the rule counts as not installed.
    std::filesystem::remove(root_ + "/bin/hyvcli");
    MakeClient();
    EXPECT_FALSE(client_->ApplyLumoConfig(RefusedTls({"a:9092"})));
    SettleFirewallRule();
    EXPECT_EQ(HostFile(kRulesetPath), Ruleset("9092"));
    EXPECT_TRUE(capture_.Contains("Error while enabling firewall rules for PYR Lorix broker ports: 9092"));
    EXPECT_TRUE(capture_.Contains("errorCode=\"QEN11006\""));
    // Not installed: the next construction tries again, and a disabling configuration has nothing to remove.
    EXPECT_FALSE(client_->ApplyLumoConfig(RefusedTls({"a:9092"})));
    SettleFirewallRule();
    // The second error line shows that the refresh was tried again. Had the rule been marked as
    // installed after the first attempt, the second construction would have skipped it and the
    // count would still be 1.
    EXPECT_EQ(capture_.Count("Error while enabling firewall rules for PYR Lorix broker ports: 9092"), 2u);
}

// A ruleset the file system cannot take leaves an earlier run's file as it was and refreshes nothing; the
// producer is built all the same, and the next send writes the ruleset and refreshes, once.
TEST_F(KafkaConfigTest, ARulesetTheFileSystemCannotTakeIsKeptAsItWasAndWrittenAtTheNextSend) {
    const std::string earlier = "an earlier run's ruleset";
    std::ofstream(root_ + kRulesetPath) << earlier;
    {
        // The ruleset is more than 300 characters long, so a limit of 64 stops the write partway.
        // The settling has to happen inside this block: the write runs apart from the caller and
        // could otherwise fall after the limit has ended, and succeed.
        pyr::test::FileSizeLimit limit(64);
        StartProducing();
        SettleFirewallRule();
    }
    EXPECT_EQ(HostFile(kRulesetPath), earlier);
    EXPECT_TRUE(HyvcliCalls().empty());
    EXPECT_TRUE(capture_.Contains("ipfix:Unable to open file: " + root_ + kRulesetPath));
    EXPECT_TRUE(capture_.Contains("ipfix:Ruleset file " + root_ + kRulesetPath + " not written: File too large"));
    // The ruleset is the only entry in its directory, so the failed write left no partial or
    // temporary file beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root_ + "/etc/quorin/firewall"), {}), 1);

    // No configuration is applied here. Sending an item is enough to make the client try the
    // ruleset that is still missing again.
    client_->QueueFlows(Flows(1));
    ASSERT_TRUE(WaitAcked(1));
    SettleFirewallRule();
    const std::string bootstrap = cluster_->Bootstrap();
    EXPECT_EQ(HostFile(kRulesetPath), Ruleset(bootstrap.substr(bootstrap.find(':') + 1)));
    EXPECT_EQ(HyvcliCalls(), std::vector<std::string>({kRefresh}));
    client_->QueueFlows(Flows(1));
    ASSERT_TRUE(WaitAcked(2));
    SettleFirewallRule();
    EXPECT_EQ(HyvcliCalls().size(), 1u) << "an installed ruleset is not written again";
}

// The sample host's refresh command does not return while its hang file exists. Configurations, the export and
// the statistics go on meanwhile, and the stop waits for the ruleset's removal a bounded time only; once the
// refresh ends, the installations and removals asked are carried out in their order.
TEST_F(KafkaConfigTest, AHungRefreshHoldsUpNeitherConfigurationsNorTheExportNorTheStop) {
    const std::string hang = root_ + "/var/run/hyvcli.hang";
    std::filesystem::create_directories(root_ + "/var/run");
    // The file has to exist before the client is made, so that the very first refresh already
    // hangs.
    std::ofstream(hang).close();
    // Each call runs beside the test: one that waits for the refresh fails the test instead of hanging it, and
    // is joined once the hang has ended.
    std::list<std::thread> calls;
    auto returns = [&](std::function<void()> call) {
        // The flag is shared and the call is copied because this lambda returns after its time
        // limit even if the thread is still running. The thread then goes on using both after this
        // frame has gone.
        auto done = std::make_shared<std::atomic<bool>>(false);
        calls.emplace_back([call, done] {
            call();
            *done = true;
        });
        return Eventually([&] { return done->load(); }, std::chrono::seconds(20));
    };
    cluster_ = std::make_unique<pyr::test::KafkaMockCluster>();
    cluster_->CreateTopic(kFlowTopic);
    MakeClient();
    const LumoHostConfigMsg enable = Lumo(true, {{kFlowTopic, 1}});
    // From here to the joins the checks are EXPECT, not ASSERT. An early return would destroy
    // threads that are still joinable, and that ends the whole process.
    EXPECT_TRUE(returns([&] {
        EXPECT_TRUE(client_->ApplyCommonAgentConfig(CommonAgent({cluster_->Bootstrap()})));
        EXPECT_TRUE(client_->ApplyLumoConfig(enable));
    }));
    EXPECT_TRUE(Eventually([&] { return HyvcliCalls().size() == 1; })) << "the refresh runs and hangs";

    client_->QueueFlows(Flows(3));
    // Three records fit into one envelope, so a single acknowledgement covers them all.
    EXPECT_TRUE(WaitAcked(1)) << "sent and acknowledged while the refresh hangs";
    // Disabling asks for a removal and enabling again for a new installation. Both calls must
    // return while the first refresh still hangs, and the new producer must not depend on the
    // ruleset being settled.
    EXPECT_TRUE(returns([&] { EXPECT_TRUE(client_->ApplyLumoConfig(Lumo(false))); }));
    EXPECT_TRUE(returns([&] { EXPECT_TRUE(client_->ApplyLumoConfig(enable)); }));
    EXPECT_NE(client_->GetBrokerInfo().producer, nullptr);
    EXPECT_TRUE(returns([&] { EXPECT_TRUE(client_->Stop()); }));
    EXPECT_TRUE(
        capture_.Contains("pyrlorix:Host firewall refresh for the broker ruleset still running, not waited for."));
    // The file is still there because the removals asked for by the disabling and by the stop wait
    // behind the hanging refresh. The single recorded call shows that nothing ran past it.
    EXPECT_EQ(HyvcliCalls().size(), 1u);
    EXPECT_TRUE(HostFileExists(kRulesetPath));

    // Deleting the file lets the command return. That releases the waiting ruleset work and also
    // any call that was held up, so the joins below can finish.
    std::filesystem::remove(hang);
    for (std::thread& call : calls) {
        call.join();
    }
    SettleFirewallRule();
    // Installed, removed, installed, removed: the last word is the stop's.
    EXPECT_EQ(HyvcliCalls(), std::vector<std::string>(4, kRefresh));
    EXPECT_FALSE(HostFileExists(kRulesetPath));
}

TEST_F(KafkaConfigTest, TlsProducerPresentsTheHostCertificateAndTheCaFile) {
    // Host certificate, key and CA must be on disk before StartProducing, because librdkafka loads
    // them while it creates the producer. Being real certificates, they get past the point where
    // the tests without them see the producer refused.
    MakeCertificate("/etc/quorin/pyr/host-cert.pem", "/etc/quorin/pyr/host-privkey.pem", "host");
    MakeCertificate("/ca.pem", "/ca.key", "broker-ca");
    const std::string ca = HostFile("/ca.pem");
    StartProducing(ca);

    EXPECT_EQ(HostFile(kCaPath), ca) << "the PEM exactly as configured";
    const std::map<std::string, std::string> config = client_->GetProducerConfig();
    EXPECT_EQ(config.at("security.protocol"), "ssl");
    // The locations handed to librdkafka carry root_, since it opens the files itself and knows
    // nothing of the test's host root.
    EXPECT_EQ(config.at("ssl.ca.location"), root_ + kCaPath);
    EXPECT_EQ(config.at("ssl.certificate.location"), root_ + "/etc/quorin/pyr/host-cert.pem");
    EXPECT_EQ(config.at("ssl.key.location"), root_ + "/etc/quorin/pyr/host-privkey.pem");
    EXPECT_EQ(config.at("enable.ssl.certificate.verification"), "true");

    // Disabling removes the CA file the client wrote, and only that.
    std::filesystem::create_directories(root_ + "/some/store");
    // A decoy with the CA file's name sits in the store directory that the disabling configuration
    // names. It must survive, which shows that the path to delete is not put together from that
    // field.
    std::ofstream(root_ + "/some/store/kafka-broker-cert-dezeradivur.pem") << "not ours";
    LumoHostConfigMsg disable = Lumo(false);
    disable.set_cert_store_dir(root_ + "/some/store");
    EXPECT_TRUE(client_->ApplyLumoConfig(disable));
    EXPECT_FALSE(HostFileExists(kCaPath));
    EXPECT_TRUE(capture_.Contains("pyrlorix:Attempt to remove broker certificate: " + root_ + kCaPath + ", rc(1)."));
    EXPECT_EQ(HostFile("/some/store/kafka-broker-cert-dezeradivur.pem"), "not ours");
    // The certificate did not change during this client's life, so disabling is no reason to exit.
    EXPECT_EQ(ExitRecorder::calls, 0);

    // A removal that fails says so.
    std::filesystem::create_directories(root_ + kCaPath);
    EXPECT_TRUE(client_->ApplyLumoConfig(Lumo(false)));
    EXPECT_TRUE(capture_.Contains("pyrlorix:Attempt to remove broker certificate: " + root_ + kCaPath + ", rc(0)."));
}

TEST_F(KafkaConfigTest, FailedTlsSetUpRemovesTheCaFile) {
    // No host certificate and key: librdkafka refuses the producer.
    MakeClient();
    // The certificate is only stored at this point, so the call succeeds. The failure shows in the
    // next call, which is the one that tries to build the producer.
    EXPECT_TRUE(client_->ApplyCommonAgentConfig(CommonAgent({"a:9092"}, "-----CA-----")));
    EXPECT_FALSE(client_->ApplyLumoConfig(Lumo(true)));
    EXPECT_TRUE(capture_.Contains("pyrlorix:Failed to create kafka producer, error: "));
    EXPECT_TRUE(capture_.Contains("pyrlorix:Failed to init DFW kafka broker object."));
    EXPECT_EQ(client_->GetBrokerInfo().producer, nullptr);
    EXPECT_FALSE(HostFileExists(kCaPath));
}

TEST_F(KafkaConfigTest, CertificateChangeRebuildsInPlaceAndTheNextDisableRestarts) {
    MakeCertificate("/etc/quorin/pyr/host-cert.pem", "/etc/quorin/pyr/host-privkey.pem", "host");
    MakeCertificate("/ca1.pem", "/ca1.key", "broker-ca-1");
    MakeCertificate("/ca2.pem", "/ca2.key", "broker-ca-2");
    const std::string ca1 = HostFile("/ca1.pem");
    const std::string ca2 = HostFile("/ca2.pem");

    // Both modes replace the producer without ending the process. They differ at the next disable:
    // the daemon exits so that it can be started afresh, while a standalone client simply carries
    // on.
    for (bool standalone : {false, true}) {
        SCOPED_TRACE(standalone ? "standalone" : "daemon");
        // Standalone mode keeps the same two file names but puts them in /tmp.
        const std::string caPath = standalone ? "/tmp/kafka-broker-cert-dezeradivur.pem" : kCaPath;
        const std::string rulesetPath = standalone ? "/tmp/pyrLorixRuleset.xml" : kRulesetPath;
        ExitRecorder::calls = 0;
        capture_.Clear();
        std::filesystem::remove(root_ + "/var/log/hyvcli.calls");
        MakeClient(standalone);
        StartProducing(ca1);
        SettleFirewallRule();
        EXPECT_EQ(HostFile(caPath), ca1);
        EXPECT_EQ(HostFile(rulesetPath), Ruleset(cluster_->Bootstrap().substr(cluster_->Bootstrap().find(':') + 1)));

        // The same certificate again changes nothing.
        EXPECT_TRUE(client_->ApplyCommonAgentConfig(CommonAgent({cluster_->Bootstrap()}, ca1)));
        EXPECT_FALSE(capture_.Contains("pyrlorix:Broker certificate has changed."));

        EXPECT_TRUE(client_->ApplyCommonAgentConfig(CommonAgent({cluster_->Bootstrap()}, ca2)));
        EXPECT_TRUE(capture_.Contains("pyrlorix:Broker certificate has changed."));
        EXPECT_TRUE(capture_.Contains("pyrlorix:Reinitializing kafka client."));
        EXPECT_TRUE(capture_.Contains("pyrlorix:Destroyed kafka topic type: 0"));
        EXPECT_TRUE(capture_.Contains("pyrlorix:Destroyed kafka topic type: 1"));
        EXPECT_TRUE(capture_.Contains("pyrlorix:Destroyed kafka broker object"));
        // One creation comes from StartProducing and one from the rebuild. The topic handles
        // belong to the old producer, so they have to be released with it and made again on the
        // new one.
        EXPECT_EQ(capture_.Count("pyrlorix:Successfully created DFW kafka producer."), 2u);
        EXPECT_NE(client_->GetBrokerInfo().producer, nullptr);
        EXPECT_NE(client_->GetTopicStats(0).handle, nullptr);
        EXPECT_NE(client_->GetTopicStats(1).handle, nullptr);
        EXPECT_EQ(HostFile(caPath), ca2);
        SettleFirewallRule();
        EXPECT_EQ(HyvcliCalls().size(), 1u) << "the ruleset is written once per life cycle";

        EXPECT_TRUE(client_->ApplyLumoConfig(Lumo(false)));
        // The change of certificate is remembered until this disable. The daemon then exits once
        // with status 0, and the standalone client not at all.
        EXPECT_EQ(ExitRecorder::calls, standalone ? 0 : 1);
        EXPECT_EQ(dfw::CDFWCollector::GetInstance()->IsStopping(), !standalone) << "the collector stops first";
        // The collector is a single instance shared by both rounds. Its stopping state would
        // otherwise carry over from the daemon round and fail the standalone check.
        dfw::CDFWCollector::GetInstance()->ResetForTest();
        if (!standalone) {
            EXPECT_EQ(ExitRecorder::status, 0);
            EXPECT_TRUE(
                capture_.Contains("pyrlorix:LUMO broker certificate was changed. Exiting and restarting exporter."));
        }
        // The client goes first, so that its producer ends while the mock broker is still there.
        client_.reset();
        cluster_.reset();
    }
}

// A producer that cannot be rebuilt for a new certificate leaves that certificate unapplied and the site as it
// was: the same certificate counts as changed again next time, and then takes effect.
TEST_F(KafkaConfigTest, AFailedRebuildLeavesTheNewCertificateToCountAsChangedAgain) {
    const std::string key = "/etc/quorin/pyr/host-privkey.pem";
    MakeCertificate("/etc/quorin/pyr/host-cert.pem", key, "host");
    MakeCertificate("/ca1.pem", "/ca1.key", "broker-ca-1");
    MakeCertificate("/ca2.pem", "/ca2.key", "broker-ca-2");
    const std::string ca2 = HostFile("/ca2.pem");
    StartProducing(HostFile("/ca1.pem"));
    CommonAgentHostConfigMsg next = CommonAgent({cluster_->Bootstrap()}, ca2);
    // A new site travels with the new certificate, which makes it visible whether a failed attempt
    // took over part of the configuration. It must not: the old site stays until the rebuild
    // succeeds.
    next.mutable_site_uuid()->set_hi(7);
    next.mutable_site_uuid()->set_lo(8);
    const std::string changed = "pyrlorix:Broker certificate has changed.";

    // Without the host key librdkafka refuses the producer.
    std::filesystem::rename(root_ + key, root_ + key + ".aside");
    EXPECT_FALSE(client_->ApplyCommonAgentConfig(next));
    EXPECT_EQ(capture_.Count(changed), 1u);
    EXPECT_EQ(client_->GetBrokerInfo().producer, nullptr);
    EXPECT_EQ(client_->GetSiteId(), std::make_pair(kSiteHigh, kSiteLow));

    std::filesystem::rename(root_ + key + ".aside", root_ + key);
    EXPECT_TRUE(client_->ApplyCommonAgentConfig(next));
    EXPECT_EQ(capture_.Count(changed), 2u);
    EXPECT_NE(client_->GetBrokerInfo().producer, nullptr);
    EXPECT_EQ(HostFile(kCaPath), ca2);
    EXPECT_EQ(client_->GetSiteId(), std::make_pair(uint64_t{7}, uint64_t{8}));

    EXPECT_TRUE(client_->ApplyCommonAgentConfig(next));
    EXPECT_EQ(capture_.Count(changed), 2u) << "applied now";
}

TEST_F(KafkaConfigTest, StandaloneFilesGoToTheTemporaryDirectoryAndRefuseLinks) {
    MakeCertificate("/etc/quorin/pyr/host-cert.pem", "/etc/quorin/pyr/host-privkey.pem", "host");
    MakeCertificate("/ca.pem", "/ca.key", "broker-ca");
    const std::string ca = HostFile("/ca.pem");
    std::ofstream(root_ + "/victim") << "keep me";
    // Links at both file names lead to a file that must not change. Writing through either of them
    // would replace its text, so the client has to refuse to open them.
    std::filesystem::create_symlink(root_ + "/victim", root_ + "/tmp/kafka-broker-cert-dezeradivur.pem");
    std::filesystem::create_symlink(root_ + "/victim", root_ + "/tmp/pyrLorixRuleset.xml");

    MakeClient(true);
    cluster_ = std::make_unique<pyr::test::KafkaMockCluster>();
    EXPECT_TRUE(client_->ApplyCommonAgentConfig(CommonAgent({cluster_->Bootstrap()}, ca)));
    // Without a CA file there can be no TLS producer, so the configuration fails. The ruleset
    // could not be opened either, which is why no refresh is recorded.
    EXPECT_FALSE(client_->ApplyLumoConfig(Lumo(true)));
    SettleFirewallRule();
    EXPECT_EQ(HostFile("/victim"), "keep me");
    EXPECT_TRUE(capture_.Contains("ipfix:Unable to open file: " + root_ + "/tmp/pyrLorixRuleset.xml"));
    EXPECT_TRUE(capture_.Contains("pyrlorix:Unable to open file for certificate: " + root_ +
                                  "/tmp/kafka-broker-cert-dezeradivur.pem"));
    EXPECT_EQ(client_->GetBrokerInfo().producer, nullptr);
    EXPECT_TRUE(HyvcliCalls().empty());

    // The planted CA link is gone with the failed set-up (the link itself, not its target); the ruleset link
    // stays until the owner of /tmp removes it. A real file there is used.
    EXPECT_FALSE(HostFileExists("/tmp/kafka-broker-cert-dezeradivur.pem"));
    std::filesystem::remove(root_ + "/tmp/pyrLorixRuleset.xml");
    // Nothing but the links has changed since the failed attempt. The same configuration now
    // creates both as regular files, so the earlier failure left nothing in the client that blocks
    // a retry.
    EXPECT_TRUE(client_->ApplyLumoConfig(Lumo(true)));
    SettleFirewallRule();
    EXPECT_EQ(HostFile("/tmp/kafka-broker-cert-dezeradivur.pem"), ca);
    const std::string bootstrap = cluster_->Bootstrap();
    EXPECT_EQ(HostFile("/tmp/pyrLorixRuleset.xml"), Ruleset(bootstrap.substr(bootstrap.find(':') + 1)));
    EXPECT_FALSE(HostFileExists(kCaPath));
    EXPECT_FALSE(HostFileExists(kRulesetPath));
    EXPECT_EQ(HostFile("/victim"), "keep me");
}

}  // namespace
}  // namespace pyr::lumo::test
