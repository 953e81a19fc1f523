#pragma once

#include <list>
#include <string>

#include "dfw/CDFWKPRService.h"
#include "proto/keeldb.pb.h"

namespace pyr::lumo {

// The Common Agent host-configuration profile (profile type 15, for the transport node): the Kafka brokers, their
// CA certificate, the cluster and site identity and the private address ranges.
class CDFWCommonAgentProfile : public dfw::IDFWKPRServiceClient {
public:
    static constexpr int kProfileId = 15;

    CDFWCommonAgentProfile();
    ~CDFWCommonAgentProfile() override;

    // Applies the first Common Agent profile of a transport-node update; a removed profile leaves the last
    // configuration in force.
    void MonitorCallback(const std::list<pyr::kpr::ProfileUpdate>& updates, bool is_fullsync) override;
    // The built-in configuration (enable) or the empty one. A non-empty broker replaces the built-in broker of the
    // host's flow-analytics defaults file (LumoDefaultSettings.h).
    void ApplyDefaultConfig(bool enable, const std::string& broker);
    // The built-in Common Agent host configuration: `broker` when not empty, else the settings' broker.
    static quorin::pyr::keeldb::CommonAgentHostConfigMsg DefaultConfig(const std::string& broker);
};

}  // namespace pyr::lumo
