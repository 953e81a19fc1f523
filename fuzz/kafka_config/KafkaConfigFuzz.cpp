// The Kafka client's handling of its outside input: the broker list of a configuration (its first broker's
// port) and the two configuration messages as the profiles hand them over, on a client with export disabled
// (so nothing connects anywhere). The first byte picks the input's kind.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "flowanalytics/CDFWKafkaClient.h"
#include "fuzz/support/HostRoot.h"
#include "proto/keeldb.pb.h"

namespace {

void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

std::string Join(const google::protobuf::RepeatedPtrField<std::string>& brokers) {
    std::string joined;
    for (const std::string& broker : brokers) {
        joined += (joined.empty() ? "" : ",") + broker;
    }
    return joined;
}

void BrokerList(const std::string& text) {
    const uint32_t previous = 4242;
    const uint32_t port = pyr::lumo::ParseBrokerPortNumber(text, previous);
    const std::string first = text.substr(0, text.find(','));
    if (first.find(':') == std::string::npos) {
        Check(port == previous);
    }
    // Only the first broker decides.
    Check(pyr::lumo::ParseBrokerPortNumber(first + ",x:1", previous) == port);
}

void CommonAgent(const std::string& bytes) {
    quorin::pyr::keeldb::CommonAgentHostConfigMsg config;
    if (!config.ParseFromString(bytes)) {
        return;
    }
    pyr::lumo::CDFWKafkaClient client;
    Check(client.ApplyCommonAgentConfig(config));
    const pyr::lumo::LorixBrokerInfo info = client.GetBrokerInfo();
    Check(info.producer == nullptr);
    Check(info.brokers == Join(config.brokers()));
    Check(info.certificate == (config.has_broker_ca_cert() ? config.broker_ca_cert() : ""));
    Check(client.GetClusterId() == (config.has_cluster_id() ? config.cluster_id() : ""));
}

void Lumo(const std::string& bytes) {
    quorin::pyr::keeldb::LumoHostConfigMsg config;
    if (!config.ParseFromString(bytes)) {
        return;
    }
    config.set_enabled(false);
    pyr::lumo::CDFWKafkaClient client;
    Check(client.ApplyLumoConfig(config));
    Check(client.GetBrokerInfo().producer == nullptr);
    Check(client.GetTopicStats(0).handle == nullptr && client.GetTopicStats(1).handle == nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The CA file removal of a disabling configuration targets an empty host root, never the real host.
    pyr::fuzz::HostRoot();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 3) {
        case 0:
            BrokerList(rest);
            break;
        case 1:
            CommonAgent(rest);
            break;
        default:
            Lumo(rest);
    }
    return 0;
}
