#pragma once

#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/rpc/Connection.h"
#include "platform/rpc/Endpoint.h"
#include "platform/rpc/RetryPolicy.h"
#include "platform/rpc/Timers.h"

namespace pyr::rpc {

class AsioPyrRpcProvider;

// What a keeper does once an established connection closes.
class ReconnectPolicy {
public:
    enum Behaviour : int32_t { NO_RECONNECT = 0, RECONNECT = 1 };

    ReconnectPolicy() = default;
    ReconnectPolicy(int32_t behaviour, const RetryPolicy& retryPolicy)
        : behaviour_(behaviour), retryPolicy_(retryPolicy) {}
    int32_t behaviour() const { return behaviour_; }
    const RetryPolicy& retryPolicy() const { return retryPolicy_; }

private:
    int32_t behaviour_ = NO_RECONNECT;
    RetryPolicy retryPolicy_;
};

// The parameters of a kept connection, built on the caller's stack and copied by the keeper.
struct ConnectionParams {
    RetryPolicy retryPolicy;          // between failed attempts of the first connection
    ReconnectPolicy reconnectPolicy;  // after an established connection closed
    net::ConnectionOptions connectionOptions;
    boost::optional<RpcConnectionOptions> rpcConnectionOptions;
    boost::function<void(const ConnectionInfo&)> onConnectionUp;
    boost::function<void(const net::Endpoint&, CloseReason)> onConnectionClosed;
};

// Keeps one connection to one endpoint: connects, retries failed attempts by the retry policy and reconnects
// by the reconnect policy. The up and closed functions run on the provider's threads, never under its lock.
class ConnectionKeeper : public boost::enable_shared_from_this<ConnectionKeeper> {
public:
    ConnectionKeeper(AsioPyrRpcProvider& rpc, const net::Endpoint& endpoint, const ConnectionParams& params);
    ~ConnectionKeeper();

    void Connect();
    // Stops the keeper and closes its connection (CLOSED_LOCALLY); its functions are released uncalled.
    void Teardown();
    boost::shared_ptr<Connection> connection() const;
    bool IsConnected() const;
    const net::Endpoint& endpoint() const { return endpoint_; }

private:
    void Attempt();
    void OnConnected(const boost::system::error_code& error, const boost::shared_ptr<Connection>& connection);
    void OnClosed(CloseReason reason);
    void ScheduleRetry(RetryPolicy& policy);

    AsioPyrRpcProvider& rpc_;
    const net::Endpoint endpoint_;
    mutable std::mutex mutex_;
    ConnectionParams params_;
    RetryPolicy reconnectRetry_;
    boost::shared_ptr<Connection> connection_;
    TimerPtr retryTimer_;
    bool stopped_ = false;
    bool connecting_ = false;
    bool everConnected_ = false;
    uint64_t generation_ = 0;
};

class ConnectionKeeperBuilder {
public:
    ConnectionKeeperBuilder(AsioPyrRpcProvider& rpc, const net::Endpoint& endpoint) : rpc_(rpc), endpoint_(endpoint) {}
    ConnectionKeeperBuilder& setRpcConnectionOptions(const RpcConnectionOptions& options);
    ConnectionKeeperBuilder& setRetryPolicy(const RetryPolicy& policy);
    ConnectionKeeperBuilder& setReconnectPolicy(const ReconnectPolicy& policy);
    ConnectionKeeperBuilder& setConnectionUp(const boost::function<void(const ConnectionInfo&)>& callback);
    ConnectionKeeperBuilder& setConnectionClosed(
        const boost::function<void(const net::Endpoint&, CloseReason)>& callback);
    boost::shared_ptr<ConnectionKeeper> build();

private:
    AsioPyrRpcProvider& rpc_;
    net::Endpoint endpoint_;
    ConnectionParams params_;
};

// One keeper per endpoint.
class ConnectionManager {
public:
    explicit ConnectionManager(AsioPyrRpcProvider& rpc);
    ~ConnectionManager();
    ConnectionManager(const ConnectionManager&) = delete;
    ConnectionManager& operator=(const ConnectionManager&) = delete;

    // False when a keeper for the endpoint exists already (nothing changes then).
    bool RequestConnection(const net::Endpoint& endpoint, const ConnectionParams& params);
    // True when there was a keeper; it is stopped and its connection closed.
    bool TeardownConnection(const net::Endpoint& endpoint);
    boost::shared_ptr<Connection> GetConnection(const net::Endpoint& endpoint) const;

private:
    AsioPyrRpcProvider& rpc_;
    mutable std::mutex mutex_;
    std::map<net::Endpoint, boost::shared_ptr<ConnectionKeeper>> keepers_;
};

}  // namespace pyr::rpc
