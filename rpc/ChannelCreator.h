#pragma once

#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>
#include <string>

#include "platform/rpc/Channel.h"
#include "platform/rpc/Connection.h"
#include "platform/rpc/Endpoint.h"
#include "platform/rpc/StubFactory.h"
#include "platform/rpc/Transport.h"

namespace pyr::rpc {

// One attempt at one channel for one service: connection, flow-control check, channel, started channel.
// Keeps itself alive until the transport has answered; logs nothing, takes no lock.
class StubFactory::ChannelCreator : public boost::enable_shared_from_this<StubFactory::ChannelCreator> {
public:
    using Callback = RpcChannel::StartCallback;

    ChannelCreator(const net::Endpoint& endpoint, const std::string& service, ChannelFactory& channelFactory,
                   const RpcChannelOptions& options, const Callback& callback);
    ~ChannelCreator();

    void Create(TransportInterface& transport);
    void ConnectHandler(const boost::system::error_code& error, const boost::shared_ptr<Connection>& connection);

private:
    ChannelFactory& channelFactory_;
    net::Endpoint endpoint_;
    std::string service_;
    RpcChannelOptions options_;
    Callback callback_;
};

}  // namespace pyr::rpc
