#pragma once

#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <string>

#include "platform/rpc/Call.h"
#include "platform/rpc/Connection.h"
#include "platform/rpc/Endpoint.h"

namespace pyr::rpc {

struct RpcChannelOptions {
    int32_t priority = 1;       // carried, not interpreted
    uint64_t streamWindow = 0;  // the window handed to the flow-control check
    int64_t reserved = 0;
};

// One service stream on a connection. Start opens it at the peer, which checks that it serves the service;
// calls for the service's methods then go over the same connection. When the stream goes down (connection
// lost, peer closed it, fault injected) every open call ends with CONNECTION_LOST and the stream-down function
// runs once with the reason.
class RpcChannel : public boost::enable_shared_from_this<RpcChannel> {
public:
    using StartCallback = boost::function<void(const boost::system::error_code&, const boost::shared_ptr<RpcChannel>&)>;
    using StreamDownCallback = boost::function<void(CloseReason)>;

    virtual ~RpcChannel() = default;
    // Calls the callback once, later, on a provider thread: success and this channel once the peer opened
    // the stream, or an error (not_connected, connection_reset, function_not_supported, ...) and an empty one.
    virtual void Start(const StartCallback& callback) = 0;
    // Closes the stream; the peer sees it go down with the reason. No stream-down call on this side.
    virtual void Close(CloseReason reason) = 0;
    // Always a call object: on a channel that is down the call ends with CONNECTION_LOST once started.
    virtual RpcCallPtr NewCall(const RpcMethod& method) = 0;
    // Replaces the stream-down function; it runs on a provider thread.
    virtual void SetOnStreamDown(const StreamDownCallback& callback) = 0;
    virtual bool IsOpen() const = 0;
    virtual const net::Endpoint& endpoint() const = 0;
    virtual const std::string& service() const = 0;
    virtual ConnectionPtr connection() const = 0;
};
using RpcChannelPtr = boost::shared_ptr<RpcChannel>;

class ChannelFactory {
public:
    virtual ~ChannelFactory() = default;
    virtual boost::shared_ptr<RpcChannel> Create(const net::Endpoint& endpoint, const std::string& service,
                                                 const boost::shared_ptr<Connection>& connection,
                                                 const RpcChannelOptions& options) = 0;
};

}  // namespace pyr::rpc
