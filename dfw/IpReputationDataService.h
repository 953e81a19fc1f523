#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "rpc/IpReputationDataRpc.h"

namespace pyr::dfw {

// Hands the IP-reputation records to the management plane: per malicious address and VM, the packets allowed
// since the previous call and the packets blocked. Its calls run one at a time on its server's one thread.
class IpReputationDataService : public quorin::pyr::firewall::IpReputationDataRpc::Service {
public:
    ~IpReputationDataService() override = default;

    void IpReputationData(const pyr::rpc::ServerContext& context,
                          const quorin::pyr::firewall::IpReputationDataRequestMsg& request,
                          pyr::rpc::CallHandlePtr<quorin::pyr::firewall::IpReputationDataResponseMsg> call) override;

    // Builds the answer to a request for at most `max` records (what the handler sends); throws
    // boost::bad_lexical_cast for a VM text that is not a canonical UUID.
    quorin::pyr::firewall::IpReputationDataResponseMsg BuildResponse(uint32_t max);

private:
    // Flow id -> allowed packets already reported; only grows.
    std::map<uint64_t, uint64_t> sentAllowed_;
};

// The address as it lies in the flow record (network order in the integer's bytes), in dotted decimal.
std::string DottedAddress(uint32_t address);

// Serves the service as "ip-reputation" through the host's RPC gateway at `gateway`; a run time of 0 serves
// until the provider stops. Returns 0.
int RunIpReputationDataServer(int64_t runTimeMs, const std::string& gateway = "tcp://127.0.0.1:4096");
// Makes a running server's Run return (its thread then tears it down); one not yet running returns at once.
void StopIpReputationDataServerForTest();
// Starts the detached IP-reputation server thread.
void StartIpReputationDataServer();

}  // namespace pyr::dfw
