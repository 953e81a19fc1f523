#pragma once

#include <boost/optional.hpp>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/rpc/AsioPyrProvider.h"
#include "platform/rpc/ConnectionManager.h"
#include "platform/rpc/Server.h"
#include "proto/AggSvcMessagingServices.h"

namespace pyr::sim {

// The outcome of one call a test made.
struct SNHostCallResult {
    bool finished = false;
    int32_t code = -1;
    std::vector<quorin::pyr::messaging::GenericUnifiedMsg> responses;
};

// A call the daemon made on the host side.
struct SNHostReceivedCall {
    std::string method;  // "RpcMsgHandler" or "MsgHandler"
    std::string callerId;
    quorin::pyr::messaging::GenericUnifiedMsg request;
};

// The host side of a host–SmartNIC pair, for tests: it joins the proxy's forwarding gateway under its uuid,
// serves AggSvcMpService (recording every call the daemon makes and answering them) and calls the daemon's
// AggSvcHostService for an application through the gateway.
class SNProxyHost {
public:
    SNProxyHost(std::string hostUuid, std::string gateway = "tcp://127.0.0.1:4999");
    ~SNProxyHost();
    SNProxyHost(const SNProxyHost&) = delete;
    SNProxyHost& operator=(const SNProxyHost&) = delete;

    void Start();
    bool WaitConnected(int timeoutMs);

    // target is "pyr://<id>"; the daemon's SmartNIC side announces its application names as ids. Waits up to
    // timeoutMs for the call to end.
    SNHostCallResult CallRpcMsgHandler(const std::string& target, const quorin::pyr::messaging::GenericUnifiedMsg& msg,
                                       int timeoutMs);
    SNHostCallResult CallMsgHandler(const std::string& target, const quorin::pyr::messaging::GenericUnifiedMsg& msg,
                                    int timeoutMs);

    std::vector<SNHostReceivedCall> ReceivedCalls();
    bool WaitReceived(size_t count, int timeoutMs);
    const std::string& uuid() const { return uuid_; }

private:
    class Service;

    std::string uuid_;
    std::string gateway_;
    std::unique_ptr<AsioPyrProvider> provider_;
    std::unique_ptr<Service> service_;
    std::unique_ptr<rpc::Server> server_;
    std::unique_ptr<rpc::ConnectionManager> manager_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool connected_ = false;
};

}  // namespace pyr::sim
