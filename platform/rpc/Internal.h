#pragma once

#include <chrono>

// The transport's working parts, shared by the runtime's own sources only.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include "platform/rpc/Channel.h"
#include "platform/rpc/Connection.h"
#include "platform/rpc/Transport.h"

namespace pyr {
class AsioPyrProvider;
}

namespace quorin::pyr::rpcwire {
class RpcFrameMsg;
}

namespace pyr::rpc {
class ServiceBase;
}

namespace pyr::rpc::detail {

using Frame = quorin::pyr::rpcwire::RpcFrameMsg;
class ConnectionImpl;

// Frames larger than this end their connection with PROTOCOL_ERROR.
constexpr uint32_t kMaxFrameBytes = 64u * 1024u * 1024u;

class Listener {
public:
    virtual ~Listener() = default;
    virtual void Close() = 0;
    virtual uint16_t port() const = 0;
};

class TransportImpl {
public:
    explicit TransportImpl(AsioPyrProvider& provider);
    ~TransportImpl();

    // connectTimeoutMs: how long one dial may take (0 or less: the default of 2000 ms).
    void GetConnection(const net::Endpoint& endpoint, const RpcConnectionOptions& options,
                       const TransportInterface::ConnectHandler& handler, int64_t connectTimeoutMs = 0);
    bool IsShutdown() const;
    void Shutdown();
    // Waits (at most the limit) until every connection's strand has run what was queued on it before the
    // call, such as the down notices of connections just closed; false when the limit passed first.
    bool DrainStrands(std::chrono::milliseconds limit);

    void AddLocalEndpointIds(const std::vector<std::string>& ids);
    std::vector<std::string> LocalEndpointIds() const;
    std::string FirstLocalId() const;
    void SetRouting(bool enabled);

    void InjectFaults(const FaultInjection& faults);
    bool RejectStreams() const;
    bool TakeChannelFailure();
    void DropChannels(const std::string& service, CloseReason reason);
    void DropConnections(const net::Endpoint& endpoint, CloseReason reason);
    size_t OpenConnectionCount() const;
    bool HasPeerWithId(const std::string& id) const;
    std::vector<std::string> PeerIds() const;

    bool RegisterService(ServiceBase* service);
    void UnregisterService(ServiceBase* service);
    std::shared_ptr<Listener> Listen(const net::Endpoint& endpoint, boost::system::error_code& error);

    // Called by connections (on their strand).
    void OnIncomingOpen(const boost::shared_ptr<ConnectionImpl>& connection, Frame& frame);
    void OnConnectionClosed(ConnectionImpl* connection);
    void OnAccepted(boost::asio::ip::tcp::socket socket);

    AsioPyrProvider& provider() { return provider_; }
    boost::asio::io_context& io();

private:
    struct PendingDial {
        std::vector<TransportInterface::ConnectHandler> handlers;
        RpcConnectionOptions options;
        int64_t connectTimeoutMs = 0;
    };

    void Dial(const net::Endpoint& endpoint, int64_t connectTimeoutMs);
    void DialDone(const net::Endpoint& endpoint, const boost::system::error_code& error,
                  const boost::shared_ptr<ConnectionImpl>& connection);
    boost::shared_ptr<ConnectionImpl> FindByRemoteIdLocked(const std::string& id, const ConnectionImpl* except) const;
    ServiceBase* FindService(const std::string& name) const;
    void Track(const boost::shared_ptr<ConnectionImpl>& connection);
    void PostHandler(const TransportInterface::ConnectHandler& handler, const boost::system::error_code& error,
                     const boost::shared_ptr<Connection>& connection);

    AsioPyrProvider& provider_;
    // Lock order: this mutex, then a connection's; never held while a callback runs.
    mutable std::mutex mutex_;
    bool shutdown_ = false;
    bool routing_ = false;
    FaultInjection faults_;
    std::vector<std::string> localIds_;
    std::map<std::string, ServiceBase*> services_;
    std::vector<boost::shared_ptr<ConnectionImpl>> connections_;
    std::map<net::Endpoint, boost::shared_ptr<ConnectionImpl>> dialled_;
    std::map<net::Endpoint, PendingDial> pending_;
    std::vector<std::weak_ptr<Listener>> listeners_;
    // Every connection made, so that their sockets go before the io_context (see ConnectionImpl::ReleaseIo).
    std::vector<boost::weak_ptr<ConnectionImpl>> all_;
    size_t pruneAt_ = 64;
};

std::unique_ptr<ChannelFactory> NewChannelFactory();

// Close notification for connection keepers: runs once on a provider thread (at once, posted, when the
// connection is already closed).
void AddCloseListener(const boost::shared_ptr<Connection>& connection,
                      const boost::function<void(CloseReason)>& listener);

}  // namespace pyr::rpc::detail
