/*
 * Makes one attempt at a started channel: it asks the transport for a connection, checks that the
 * connection takes streams with the configured window, then has the factory build a channel on it
 * and starts that channel. A failure before the start reaches the callback as an error with a null
 * channel. From Start on, the same callback is in the channel's hands.
 */
#include "rpc/ChannelCreator.h"

#include <boost/bind/bind.hpp>

namespace pyr::rpc {

StubFactory::ChannelCreator::ChannelCreator(const net::Endpoint& endpoint, const std::string& service,
                                            ChannelFactory& channelFactory, const RpcChannelOptions& options,
                                            const Callback& callback)
    : channelFactory_(channelFactory), endpoint_(endpoint), service_(service), options_(options), callback_(callback) {}

StubFactory::ChannelCreator::~ChannelCreator() = default;

void StubFactory::ChannelCreator::Create(TransportInterface& transport) {
    // The bound shared pointer keeps this object alive until the handler has run, as the caller
    // may drop its own pointer straight after Create.
    TransportInterface::ConnectHandler handler = boost::bind(&ChannelCreator::ConnectHandler, shared_from_this(),
                                                             boost::placeholders::_1, boost::placeholders::_2);
    transport.GetConnection(endpoint_, handler);
}

void StubFactory::ChannelCreator::ConnectHandler(const boost::system::error_code& error,
                                                 const boost::shared_ptr<Connection>& connection) {
    if (error) {
        callback_(error, boost::shared_ptr<RpcChannel>());
        return;
    }
    // A refused window is reported as operation_not_supported, which StubCreator::OnChannel
    // retries like a connection error.
    if (!flowcontrol::IsConnectionAcceptStreamWithWindow(connection, options_.streamWindow)) {
        callback_(boost::system::errc::make_error_code(boost::system::errc::operation_not_supported),
                  boost::shared_ptr<RpcChannel>());
        return;
    }
    boost::shared_ptr<RpcChannel> channel = channelFactory_.Create(endpoint_, service_, connection, options_);
    channel->Start(callback_);
}

}  // namespace pyr::rpc
