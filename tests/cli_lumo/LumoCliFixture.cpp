/*
 * Provides a temporary host root and a mock Kafka cluster for the whole suite, and resets the
 * process-wide flow-analytics manager around each test, so command handlers can be called
 * directly. Tests fill the flow tables by building binary records and giving them to the
 * aggregator as one batch, then call a handler through Run and read its reply with the small JSON
 * readers. The root and the cluster are shared by the suite's tests, so files a test leaves behind
 * are seen by the next one.
 */
#include "LumoCliFixture.h"

#include <stdlib.h>
#include <syslog.h>

#include <ctime>
#include <filesystem>

#include "HostCommands.h"
#include "TarnRecordBuilder.h"
#include "core/HostFirewallQueue.h"
#include "core/ovs/OvsLibrary.h"
#include "proto/keeldb.pb.h"

namespace pyr::cli::test {

std::string LumoCliTest::root_;
std::unique_ptr<pyr::test::KafkaMockCluster> LumoCliTest::cluster_;

struct json* ParseObject(const std::string& text) {
    struct json* value = json_from_string(text.c_str());
    // The OVS parser reports malformed text as a JSON string that holds the error, so this check
    // catches both bad text and values of another type.
    if (value != nullptr && value->type != JSON_OBJECT) {
        json_destroy(value);
        return nullptr;
    }
    return value;
}

// A null or non-object parent gives null, so lookups can be nested: Member(Member(v, "a"), "b") is
// null when "a" is missing. The result belongs to the parent and goes with it.
const struct json* Member(const struct json* object, const char* key) {
    return object != nullptr && object->type == JSON_OBJECT
               ? static_cast<const struct json*>(shash_find_data(json_object(object), key))
               : nullptr;
}

// Neither this nor ArrayAt checks the type or the index; the caller has to pass an array and stay
// below its length.
size_t ArrayLength(const struct json* array) { return json_array(array)->n; }
const struct json* ArrayAt(const struct json* array, size_t index) { return json_array(array)->elems[index]; }

long ArraySize(const std::string& reply, const char* key) {
    struct json* value = ParseObject(reply);
    const struct json* array = Member(value, key);
    // Taken before value is destroyed, since the array is part of it. An empty array gives 0,
    // which stays distinct from -1.
    const long size = array != nullptr && array->type == JSON_ARRAY ? static_cast<long>(ArrayLength(array)) : -1;
    if (value != nullptr) json_destroy(value);
    return size;
}

::testing::AssertionResult JsonEquals(const std::string& actual, const std::string& expected) {
    // The prefix check stops two texts that both fail to parse from passing as equal.
    if (Canonical(actual) == Canonical(expected) && Canonical(actual).rfind("<not JSON", 0) != 0) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "reply " << actual << "\n    expected " << expected;
}

void LumoCliTest::SetUpTestSuite() {
    char dir[] = "/tmp/pyr-cli-lumo-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    root_ = dir;
    setenv("PYR_HOST_ROOT", root_.c_str(), 1);
    ASSERT_TRUE(pyr::test::InstallHyvcli(root_));
    // The library's command table is process-wide: one registration per program.
    static const bool registered = [] {
        CliServer::GetInstance()->RegisterCommands();
        return true;
    }();
    (void)registered;
    cluster_ = std::make_unique<pyr::test::KafkaMockCluster>(2);
    cluster_->CreateTopic("raw_flow");
    cluster_->CreateTopic("raw_metrics");
}

void LumoCliTest::TearDownTestSuite() {
    cluster_.reset();
    // A broker ruleset change still queued would write below the root.
    HostFirewallQueue().WaitUntilIdleForTest();
    std::filesystem::remove_all(root_);
}

std::string LumoCliTest::FirstBroker() {
    const std::string& all = cluster_->Bootstrap();
    return all.substr(0, all.find(','));
}

void LumoCliTest::SetUp() {
    CliTest::SetUp();
    // While this is false the handlers refuse with "DFW not started".
    FakeDfwStartup::dfwStarted = true;
    // As the process's first start-up leaves it.
    Manager()->ResetForTest();
    Manager()->Init(false);
    // Drops what the initialisation logged, so Warnings() and log counts cover the test alone.
    log.Clear();
}

void LumoCliTest::TearDown() {
    Manager()->SetStatsMode(false);
    Manager()->Deinit();
    FakeDfwStartup::dfwStarted = false;
    CliTest::TearDown();
}

std::string LumoCliTest::Run(CliServer::Handler handler, const std::vector<std::string>& argv) {
    // argv must not be empty: {"set/x", "a"} calls the handler with {"a"} under the name "set/x".
    return Call(handler, std::vector<std::string>(argv.begin() + 1, argv.end()), argv[0].c_str());
}

std::vector<std::string> LumoCliTest::Warnings() const {
    std::vector<std::string> texts;
    const auto entries = log.Entries();
    const auto all = log.Texts();
    for (size_t i = 0; i < entries.size(); ++i) {
        // The low three bits of a syslog priority are the severity and the facility lies above
        // them: LOG_USER with LOG_WARNING is 8 + 4 = 12, and 12 & 7 is 4 again.
        if ((entries[i].priority & 7) == LOG_WARNING) {
            texts.push_back(all[i]);
        }
    }
    return texts;
}

void LumoCliTest::EnableCollection(uint32_t maxAggregated, uint32_t maxActive) {
    quorin::pyr::keeldb::LumoHostConfigMsg config;
    config.set_enabled(true);
    config.set_export_interval(5);
    config.set_max_aggregated_flows(maxAggregated);
    config.set_max_active_flows(maxActive);
    Aggregator()->Configure(config);
    Aggregator()->SetAggregationConfig(lumo::CDFWFlowAggregator::kDefaultAggregationMask);
}

namespace {

void AddRecords(const std::vector<std::string>& records) {
    // One filter serves every batch, so all flows belong to the one port ending in a1, the only
    // one the node metrics test expects.
    static const std::string filter = pyr::test::FilterRecord(
        "nic-1", "vif-1", "42 1a 2b 3c 4d 5e 6f 70-81 92 a3 b4 c5 d6 e7 f8", "00000000-0000-0000-0000-0000000000a1");
    std::string all;
    for (const std::string& record : records) {
        all += record;
    }
    lumo::CDFWLumoManager::GetInstance()->GetAggregator()->AddRecords(
        reinterpret_cast<const dfw::TarnFlowRecord*>(all.data()), all.size(), static_cast<uint32_t>(records.size()),
        *reinterpret_cast<const dfw::TarnFilterRecord*>(filter.data()));
}

// Addresses, source port and rule are fixed, so records differ just in id, destination port, state
// and times.
pyr::test::FlowRecordBuilder Tcp(uint64_t id, uint16_t destPort) {
    pyr::test::FlowRecordBuilder builder;
    builder.FlowId(id).Protocol(6).RuleId(1001).Ipv4("10.0.0.1", "10.0.0.2").Ports(40000, destPort);
    builder.Direction(1).Flags(0x04).Packets(10, 5).Bytes(1000, 500);
    return builder;
}

}  // namespace

void LumoCliTest::AddTerminatedFlows(uint32_t count, uint32_t firstPort) {
    const auto now = static_cast<uint32_t>(std::time(nullptr));
    std::vector<std::string> records;
    for (uint32_t i = 0; i < count; ++i) {
        // The default mask keeps the destination port, so each port is a key of its own.
        const auto port = static_cast<uint16_t>(firstPort + i);
        // The id is the port number, so a second call with the same firstPort repeats the same
        // flows. Ports must stay within 65535, or the cast wraps and keys can coincide.
        records.push_back(Tcp(firstPort + i, port).State(2).Times(now - 900, now - 60, 0).Build());
    }
    AddRecords(records);
}

void LumoCliTest::AddActiveFlows(uint32_t count) {
    const auto now = static_cast<uint32_t>(std::time(nullptr));
    // The round is open only around this batch and is closed again below, so later batches are not
    // treated as part of it.
    Aggregator()->MarkExportRound();
    std::vector<std::string> records;
    for (uint32_t i = 0; i < count; ++i) {
        records.push_back(Tcp(500000 + i, static_cast<uint16_t>(2000 + i)).State(1).Times(now - 3600, 0, 0).Build());
    }
    AddRecords(records);
    Aggregator()->ClearExportRound();
}

}  // namespace pyr::cli::test
