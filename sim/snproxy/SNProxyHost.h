#pragma once

#include <boost/optional.hpp>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rpc/AggSvcMessagingServices.h"
#include "sim/snproxy/GatewayPeer.h"

namespace pyr::sim {

// The outcome of one call a test made.
struct SNHostCallResult {
    bool finished = false;
    int32_t code = -1;
    std::string message;
    std::vector<quorin::pyr::messaging::GenericUnifiedMsg> responses;
};

// A call the daemon made on the host side.
using SNHostReceivedCall = GatewayReceivedCall;

// The host side of a host–SmartNIC pair, for tests: it joins the proxy's forwarding gateway under its uuid,
// serves AggSvcMpService (recording every call the daemon makes and answering them: an application-initialisation
// request with an AggSvcHostUnifiedMsg holding an AppInitConfigMsg, anything else empty) and calls the daemon's
// AggSvcHostService for an application through the gateway.
class SNProxyHost {
public:
    SNProxyHost(std::string hostUuid, std::string gateway = "tcp://127.0.0.1:4999");
    ~SNProxyHost();
    SNProxyHost(const SNProxyHost&) = delete;
    SNProxyHost& operator=(const SNProxyHost&) = delete;

    // Further services (the host's monitoring provider, say) are served under the host's id as well; they must
    // outlive the host.
    void Start(const std::vector<rpc::ServiceBase*>& moreServices = {});
    bool WaitConnected(int timeoutMs) { return peer_.WaitConnected(timeoutMs); }

    // True once a stub for target can be created (the gateway routes the id), trying until timeoutMs.
    bool WaitRoutable(const std::string& target, int timeoutMs);
    // target is "pyr://<id>"; the daemon's SmartNIC side announces its application names as ids. Waits up to
    // timeoutMs for the call to end.
    SNHostCallResult CallRpcMsgHandler(const std::string& target, const quorin::pyr::messaging::GenericUnifiedMsg& msg,
                                       int timeoutMs);
    SNHostCallResult CallMsgHandler(const std::string& target, const quorin::pyr::messaging::GenericUnifiedMsg& msg,
                                    int timeoutMs);

    std::vector<SNHostReceivedCall> ReceivedCalls() { return peer_.ReceivedCalls(); }
    bool WaitReceived(size_t count, int timeoutMs) { return peer_.WaitReceived(count, timeoutMs); }
    const std::string& uuid() const { return peer_.id(); }

private:
    class Service;

    // Observers of calls that did not end while waited for; they go after the peer's runtime.
    std::mutex abandonedMutex_;
    std::vector<std::shared_ptr<void>> abandoned_;
    std::unique_ptr<Service> service_;
    GatewayPeer peer_;  // goes first, while the service is still there
};

}  // namespace pyr::sim
