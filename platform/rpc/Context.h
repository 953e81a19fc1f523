#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/rpc/Endpoint.h"

namespace pyr::rpc {

class BaseContext {
public:
    virtual ~BaseContext() = default;
};

// Per-call settings of a caller: its client id and text metadata, sent with every call it opens.
class ClientContext : public BaseContext {
public:
    ClientContext() = default;
    explicit ClientContext(std::string clientId) : clientId_(std::move(clientId)) {}

    const std::string& client_id() const { return clientId_; }
    void set_client_id(const std::string& id) { clientId_ = id; }
    bool wait_for_ready() const { return waitForReady_; }
    void set_wait_for_ready(bool value) { waitForReady_ = value; }
    void AddMetadata(const std::string& key, const std::string& value) { metadata_[key] = value; }
    const std::map<std::string, std::string>& metadata() const { return metadata_; }

private:
    std::string clientId_;
    bool waitForReady_ = false;
    std::map<std::string, std::string> metadata_;
};

// What a server-side handler learns of the call it serves.
class ServerContext : public BaseContext {
public:
    // The calling endpoint's id: the id it announced (a gateway fills it in for routed calls); empty when the
    // caller has none.
    const std::string& peer_endpoint_id() const { return peerEndpointId_; }
    const std::string& client_id() const { return clientId_; }
    const std::map<std::string, std::string>& metadata() const { return metadata_; }
    const std::string& service() const { return service_; }
    const std::string& method() const { return method_; }
    // "tcp://host:port" of the socket the call came in on.
    const std::string& peer_address() const { return peerAddress_; }

    std::string peerEndpointId_;
    std::string clientId_;
    std::map<std::string, std::string> metadata_;
    std::string service_;
    std::string method_;
    std::string peerAddress_;
};

}  // namespace pyr::rpc
