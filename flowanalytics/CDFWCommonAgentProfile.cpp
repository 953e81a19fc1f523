/*
 * Hands Common Agent host configurations to the Kafka client and the flow aggregator held by
 * CDFWLumoManager. A configuration comes either from a KPR update, through MonitorCallback, or
 * from the built-in defaults, through ApplyDefaultConfig; both end in Apply, so the two consumers
 * see the same message in the same order. The class adds no configuration state of its own: what
 * was applied last lives in the consumers.
 */
#include "flowanalytics/CDFWCommonAgentProfile.h"

#include "flowanalytics/CDFWFlowAggregator.h"
#include "flowanalytics/CDFWKafkaClient.h"
#include "flowanalytics/CDFWLumoManager.h"
#include "flowanalytics/LumoDefaultSettings.h"
#include "flowanalytics/LumoLog.h"
#include "proto/keeldb.pb.h"

namespace pyr::lumo {

namespace {

constexpr int kTransportNode = 2;

// A non-empty ipv6 wins and the ipv4 argument is then ignored, so each prefix carries exactly one
// address family. The IPv4 value has its first octet in the top byte: 0x0A000000 with length 8
// covers every address whose first octet is 10.
void AddPrefix(quorin::pyr::keeldb::CommonAgentHostConfigMsg& config, const std::string& ipv6, uint32_t ipv4,
               uint32_t length) {
    quorin::pyr::keeldb::IpPrefixMsg* prefix = config.add_ip_prefixes();
    if (ipv6.empty()) {
        prefix->set_ipv4(ipv4);
    } else {
        prefix->set_ipv6(ipv6);
    }
    prefix->set_prefix_length(length);
}

// Applies one Common Agent configuration: the Kafka client first, then the aggregator.
void Apply(const quorin::pyr::keeldb::CommonAgentHostConfigMsg& config, const std::shared_ptr<CDFWKafkaClient>& client,
           const std::shared_ptr<CDFWFlowAggregator>& aggregator) {
    // Either consumer may be absent, and the other one still gets the configuration.
    if (client) {
        client->ApplyCommonAgentConfig(config);
    }
    if (aggregator) {
        aggregator->SetPrivateIpPrefixes(config);
    }
}

}  // namespace

CDFWCommonAgentProfile::CDFWCommonAgentProfile() : IDFWKPRServiceClient(kProfileId, {kTransportNode}) {}
CDFWCommonAgentProfile::~CDFWCommonAgentProfile() = default;

void CDFWCommonAgentProfile::MonitorCallback(const std::list<pyr::kpr::ProfileUpdate>& updates, bool is_fullsync) {
    LUMO_LOG(5).put("KPR CommonAgent %s: updates size = %d, is_fullsync = %d.", "MonitorCallback",
                    static_cast<int>(updates.size()), is_fullsync ? 1 : 0);
    CDFWLumoManager* manager = CDFWLumoManager::GetInstance();
    // Both pointers are fetched once and held for the whole callback, so the objects outlive the
    // loop even if the manager lets go of them meanwhile.
    const std::shared_ptr<CDFWKafkaClient> client = manager->GetKafkaClient();
    const std::shared_ptr<CDFWFlowAggregator> aggregator = manager->GetAggregator();
    for (const pyr::kpr::ProfileUpdate& update : updates) {
        if (update.entity_type != kTransportNode) {
            LUMO_LOG(5).put("KPR service callback for Common Agent with invalid entity type: %d. Ignored",
                            update.entity_type);
            continue;
        }
        LUMO_LOG(5).put("KPR CommonAgent new_profile size: %d", static_cast<int>(update.new_profile.size()));
        for (const quorin::pyr::keeldb::ProfileMsg& profile : update.new_profile) {
            if (!profile.has_type()) {
                continue;
            }
            if (profile.type() != kProfileId) {
                LUMO_LOG(5).put("DFW KPR Common Agent config: unexpected profile type received: %d; ignored.",
                                profile.type());
                continue;
            }
            Apply(profile.common_agent_host_config(), client, aggregator);
            // Leaves only the inner loop: a later update in the same list is applied too, and the
            // last one stays in force.
            break;
        }
    }
    // Set after the loop, so the updates of a full sync are applied before the flag shows it, and
    // it is set even when no update matched.
    if (is_fullsync) {
        fullSync = true;
    }
}

quorin::pyr::keeldb::CommonAgentHostConfigMsg CDFWCommonAgentProfile::DefaultConfig(const std::string& broker) {
    quorin::pyr::keeldb::CommonAgentHostConfigMsg config;
    const LumoDefaultSettings settings = LoadLumoDefaultSettings();
    config.add_brokers(broker.empty() ? settings.broker : broker);
    if (!settings.caCertificate.empty()) {
        config.set_broker_ca_cert(settings.caCertificate);
    }
    config.set_cluster_id("test-cluster-id");
    config.mutable_site_uuid()->set_hi(0x1234);
    config.mutable_site_uuid()->set_lo(0x4321);
    AddPrefix(config, "", 0x0A000000, 8);
    AddPrefix(config, "", 0xAC100000, 12);
    AddPrefix(config, "", 0xC0A80000, 16);
    // The explicit length of 16 is needed because the bytes contain zeros: built from the bare
    // literal, the string would end after its first byte.
    AddPrefix(config, std::string("\xfc\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00", 16), 0, 7);
    AddPrefix(config, std::string("\xfe\x80\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00", 16), 0, 10);
    return config;
}

void CDFWCommonAgentProfile::ApplyDefaultConfig(bool enable, const std::string& broker) {
    CDFWLumoManager* manager = CDFWLumoManager::GetInstance();
    const std::shared_ptr<CDFWKafkaClient> client = manager->GetKafkaClient();
    const std::shared_ptr<CDFWFlowAggregator> aggregator = manager->GetAggregator();
    // Disabling still goes through Apply, with an empty message, so that the consumers are told of
    // it rather than left with the earlier settings.
    const quorin::pyr::keeldb::CommonAgentHostConfigMsg config =
        enable ? DefaultConfig(broker) : quorin::pyr::keeldb::CommonAgentHostConfigMsg();
    Apply(config, client, aggregator);
}

}  // namespace pyr::lumo
