#pragma once

#include <chrono>

// The transport's working parts, shared by the runtime's own sources only.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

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

// The nodes of a table's erased entries, kept for the next insertions: a table that gains and loses an entry per
// call (the streams of a connection, the calls of a channel) allocates nothing once it has reached its size, and
// no node is allocated on one thread to be freed on another. Guarded by the table's lock.
template <class Map>
class KeptNodes {
public:
    // False when the key is taken.
    bool Insert(Map& map, const typename Map::key_type& key, const typename Map::mapped_type& value) {
        if (nodes_.empty()) return map.emplace(key, value).second;
        typename Map::node_type node = std::move(nodes_.back());
        nodes_.pop_back();
        node.key() = key;
        node.mapped() = value;
        auto inserted = map.insert(std::move(node));
        if (!inserted.inserted) Keep(std::move(inserted.node));
        return inserted.inserted;
    }
    // Erases the entry; its value is moved to `value`, to be released once the lock is.
    void Erase(Map& map, typename Map::iterator it, typename Map::mapped_type& value) {
        typename Map::node_type node = map.extract(it);
        value = std::move(node.mapped());
        Keep(std::move(node));
    }
    void Clear() { nodes_.clear(); }

private:
    static constexpr size_t kMostKept = 256;
    void Keep(typename Map::node_type node) {
        node.mapped() = typename Map::mapped_type();
        if (nodes_.size() < kMostKept) nodes_.push_back(std::move(node));
    }
    std::vector<typename Map::node_type> nodes_;
};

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
