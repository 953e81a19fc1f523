#pragma once

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <string>

#include "platform/rpc/Channel.h"
#include "platform/rpc/Context.h"

namespace pyr::rpc {

// Base of every service stub: the client id, the target, the caller's context and the channel. Copies share
// the channel (and so its stream-down function).
class StubBase {
public:
    StubBase(const std::string& clientId, const std::string& target, const ClientContext& context,
             const boost::shared_ptr<RpcChannel>& channel)
        : clientId_(clientId), target_(target), context_(context), channel_(channel) {}
    StubBase(const StubBase&) = default;
    StubBase& operator=(const StubBase&) = default;
    virtual ~StubBase() = default;

    // Runs once, on a provider thread, with the reason when the stub's stream goes down.
    void SetOnStreamDown(const boost::function<void(CloseReason)>& callback) {
        if (channel_) channel_->SetOnStreamDown(callback);
    }
    const boost::shared_ptr<RpcChannel>& channel() const { return channel_; }
    const std::string& client_id() const { return clientId_; }
    const std::string& target() const { return target_; }
    const ClientContext& context() const { return context_; }

private:
    std::string clientId_;
    std::string target_;
    ClientContext context_;
    boost::shared_ptr<RpcChannel> channel_;
};

}  // namespace pyr::rpc
