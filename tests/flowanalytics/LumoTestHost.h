#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Eventually.h"
#include "FlowFixture.h"
#include "kafka/KafkaMockCluster.h"
#include "proto/lumo.pb.h"

namespace pyr::lumo::test {

using pyr::test::Eventually;

constexpr const char* kHostUuid = "0b7f3c1e-5a2d-4c6b-9e8f-1a2b3c4d5e6f";

// A host root (PYR_HOST_ROOT) with the recording "/bin/hyvcli", and the aggregator fixture's manager known as a
// hypervisor host.
class LumoHostTest : public AggregatorTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // librdkafka's mock cluster with the two topics, and the manager's Kafka client producing to it.
    void StartProducing();
    // The payloads of the topic's first `count` messages.
    std::vector<std::string> Consume(const std::string& topic, size_t count);
    std::string HostFile(const std::string& path) const;
    bool HostFileExists(const std::string& path) const;
    // jq -cS <filter> <host file>; its output without the last newline, "" when jq failed.
    std::string Jq(const std::string& path, const std::string& filter) const;

    std::string root_;
    std::unique_ptr<pyr::test::KafkaMockCluster> cluster_;
    pyr::test::LogCapture log_;
};

}  // namespace pyr::lumo::test
