#pragma once

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/rpc/Endpoint.h"
#include "platform/rpc/Status.h"

namespace pyr::rpc {

// Options of a dialled connection.
class RpcConnectionOptions {
public:
    // A gateway connection announces this side's local endpoint ids to the peer (announce), and carries the
    // calls to "pyr://<id>" targets that no direct connection serves (route).
    struct GatewayOption {
        bool announce = false;
        bool route = false;
    };
    static GatewayOption Gateway(bool announce, bool route) { return GatewayOption{announce, route}; }

    RpcConnectionOptions() = default;
    explicit RpcConnectionOptions(GatewayOption gateway) : gateway_(gateway) {}

    const GatewayOption& gateway() const { return gateway_; }
    void set_gateway(GatewayOption gateway) { gateway_ = gateway; }
    bool is_gateway() const { return gateway_.announce || gateway_.route; }

private:
    GatewayOption gateway_;
};

// What a connection-up callback learns of the connection.
struct ConnectionInfo {
    net::Endpoint endpoint;    // the endpoint that was asked for
    std::string localAddress;  // "tcp://127.0.0.1:<port>"
    std::string remoteAddress;
    std::vector<std::string> remoteEndpointIds;  // what the peer announced
    std::string ToString() const;
};

// One TCP connection carrying any number of calls and channels in both directions. The runtime owns the
// working parts; callers hold it only to build channels on it or to close it.
class Connection : public boost::enable_shared_from_this<Connection> {
public:
    virtual ~Connection() = default;
    virtual bool IsOpen() const = 0;
    // Ends every call on it (status CONNECTION_LOST) and every channel (stream down with the reason).
    virtual void Close(CloseReason reason) = 0;
    virtual ConnectionInfo Info() const = 0;
    virtual const net::Endpoint& endpoint() const = 0;
    // Whether a flow-control check would take a new stream now.
    virtual bool AcceptsStream(uint64_t window) const = 0;
};
using ConnectionPtr = boost::shared_ptr<Connection>;

namespace flowcontrol {
// Whether the connection takes a new stream with the given window (false for a closed connection).
bool IsConnectionAcceptStreamWithWindow(const boost::shared_ptr<Connection>& connection, uint64_t window);
}  // namespace flowcontrol

}  // namespace pyr::rpc
