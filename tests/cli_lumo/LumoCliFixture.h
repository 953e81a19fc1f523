#pragma once

#include <memory>
#include <string>
#include <vector>

#include "CliFixture.h"
#include "FakeDfwStartup.h"
#include "flowanalytics/CDFWFlowAggregator.h"
#include "flowanalytics/CDFWKafkaClient.h"
#include "flowanalytics/CDFWLumoManager.h"
#include "kafka/KafkaMockCluster.h"

extern "C" {
struct json;
}

namespace pyr::cli::test {

// The flow-analytics handlers on flow analytics as the firewall side's start-up leaves it: each test starts from
// a freshly initialised manager with the firewall side started; a mock cluster of two brokers, which has the
// built-in configuration's topics, serves the suite below a host root of its own.
class LumoCliTest : public CliTest {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;
    void TearDown() override;

    // Runs the handler with argv[0] as the command name; its one reply.
    std::string Run(CliServer::Handler handler, const std::vector<std::string>& argv);
    // Every warning record's text.
    std::vector<std::string> Warnings() const;

    static lumo::CDFWLumoManager* Manager() { return lumo::CDFWLumoManager::GetInstance(); }
    static std::shared_ptr<lumo::CDFWFlowAggregator> Aggregator() { return Manager()->GetAggregator(); }
    static std::shared_ptr<lumo::CDFWKafkaClient> Kafka() { return Manager()->GetKafkaClient(); }
    static std::string HostFile(const std::string& path) { return root_ + path; }
    // The first broker of the mock cluster.
    static std::string FirstBroker();

    // Collection on with these table limits (export interval 5) and the default mask.
    static void EnableCollection(uint32_t maxAggregated, uint32_t maxActive);
    // Terminated flows of distinct keys into the aggregated table; long-lived active flows into the active table
    // (in an export round).
    static void AddTerminatedFlows(uint32_t count, uint32_t firstPort = 1000);
    static void AddActiveFlows(uint32_t count);

    static std::string root_;
    static std::unique_ptr<pyr::test::KafkaMockCluster> cluster_;
};

// Both texts are JSON with the same value (members in any order).
::testing::AssertionResult JsonEquals(const std::string& actual, const std::string& expected);
// The parsed text, null when it is no JSON object; the caller destroys it.
struct json* ParseObject(const std::string& text);
// The member of a parsed object, or null.
const struct json* Member(const struct json* object, const char* key);
// An array's length and element.
size_t ArrayLength(const struct json* array);
const struct json* ArrayAt(const struct json* array, size_t index);
// The number of elements of the reply's array member `key`, -1 when there is none.
long ArraySize(const std::string& reply, const char* key);

}  // namespace pyr::cli::test
