#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "rpc/AggSvcMessagingServices.h"
#include "sim/snproxy/GatewayPeer.h"

namespace pyr::sim {

// A call the host's daemon made on the SmartNIC.
using SNSmartNicReceivedCall = GatewayReceivedCall;

// The SmartNIC side of a host–SmartNIC pair, for tests: it joins the proxy's forwarding gateway under its uuid
// and serves AggSvcHostService. A request holding an AggSvcHostUnifiedMsg pull is answered with an
// AggSvcMpUnifiedMsg summation answer of the same sequence number, type name kAnswerType and the request's
// application; a publish with an empty VoidMsg; every call is recorded.
class SNProxySmartNic {
public:
    static constexpr const char* kAnswerType = "com.quorin.pyr.management.agg.messaging.SummationStatsResponseMsg";

    explicit SNProxySmartNic(std::string snUuid, std::string gateway = "tcp://127.0.0.1:4999");
    ~SNProxySmartNic();
    SNProxySmartNic(const SNProxySmartNic&) = delete;
    SNProxySmartNic& operator=(const SNProxySmartNic&) = delete;

    void Start();
    bool WaitConnected(int timeoutMs) { return peer_.WaitConnected(timeoutMs); }
    // Nonzero: every RpcMsgHandler call ends with that error code instead of an answer.
    void FailRequestsWith(int32_t code) { failCode_ = code; }

    std::vector<SNSmartNicReceivedCall> ReceivedCalls() { return peer_.ReceivedCalls(); }
    bool WaitReceived(size_t count, int timeoutMs) { return peer_.WaitReceived(count, timeoutMs); }
    const std::string& uuid() const { return peer_.id(); }

private:
    class Service;

    std::atomic<int32_t> failCode_{0};
    std::unique_ptr<Service> service_;
    GatewayPeer peer_;  // goes first, while the service is still there
};

}  // namespace pyr::sim
