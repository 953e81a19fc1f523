#pragma once

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/rpc/Connection.h"
#include "platform/rpc/Endpoint.h"
#include "platform/rpc/Status.h"

namespace pyr::rpc {

class ServiceBase;
namespace detail {
class TransportImpl;
}

class TransportInterface {
public:
    using ConnectHandler =
        boost::function<void(const boost::system::error_code&, const boost::shared_ptr<Connection>&)>;

    virtual ~TransportInterface() = default;
    // Calls the handler exactly once, later, on a provider thread: success and the connection, or an error
    // (connection_refused, timed_out, host_unreachable for a "pyr://" target without a route, shut_down, ...).
    virtual void GetConnection(const net::Endpoint& endpoint, const ConnectHandler& handler) = 0;
    virtual bool IsShutdown() const = 0;
};

// Faults a test can make the transport show. Counts are used up one attempt at a time.
struct FaultInjection {
    int refuseConnects = 0;      // the next N connection attempts end with connection_refused
    int64_t connectDelayNs = 0;  // every attempt waits this long on the provider's clock first
    bool rejectStreams = false;  // the flow-control query answers false
    int failChannelStarts = 0;   // the next N channel starts end with connection_aborted
};

// The provider's transport: dialled and accepted TCP connections with length-prefixed protobuf frames, the
// services registered by servers, the local endpoint ids, and routing by id when it acts as a gateway.
class Transport : public TransportInterface {
public:
    explicit Transport(detail::TransportImpl* impl);
    ~Transport() override;

    void GetConnection(const net::Endpoint& endpoint, const ConnectHandler& handler) override;
    // Dials with options (a gateway connection announces the local endpoint ids); an open connection to the
    // endpoint is reused.
    void GetConnection(const net::Endpoint& endpoint, const RpcConnectionOptions& options,
                       const ConnectHandler& handler);
    bool IsShutdown() const override;
    // Closes every connection and listener with CLOSED_LOCALLY; later connection requests fail.
    void Shutdown();

    // The ids this side answers to as "pyr://<id>"; announced on gateway connections (again when they change).
    void AddLocalEndpointId(const std::string& id);
    void AddLocalEndpointIds(const std::vector<std::string>& ids);
    std::vector<std::string> LocalEndpointIds() const;
    // A routing transport forwards calls and channels for ids it does not serve to the connection whose peer
    // announced them (the small gateway of the tests and the simulated host).
    void SetRouting(bool enabled);

    // Faults for tests; applies to attempts made after the call.
    void InjectFaults(const FaultInjection& faults);
    // Drops every open channel of the service (all when empty) as if the peer had closed it with the reason.
    void DropChannels(const std::string& service, CloseReason reason);
    // Closes every connection to the endpoint (all when invalid) with the reason, as a lost socket would.
    void DropConnections(const net::Endpoint& endpoint, CloseReason reason);
    size_t OpenConnectionCount() const;
    // True once an open connection's peer has announced the id here: from then on calls to it can be routed.
    bool HasPeerWithId(const std::string& id) const;
    // What the peers of the open connections announced, in connection order.
    std::vector<std::string> PeerIds() const;

    detail::TransportImpl& impl() { return *impl_; }

private:
    std::unique_ptr<detail::TransportImpl> impl_;
};

}  // namespace pyr::rpc
