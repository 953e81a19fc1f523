#pragma once

#include <cstdint>
#include <string>

namespace pyr::net {

// An RPC endpoint: "tcp://host:port" (a socket address) or "pyr://<id>" (a peer reached through a gateway).
class Endpoint {
public:
    enum class Kind { INVALID, TCP, PEER_ID };

    Endpoint() = default;
    Endpoint(const std::string& text);  // NOLINT: endpoints are written as text everywhere
    Endpoint(const char* text) : Endpoint(std::string(text)) {}

    Kind kind() const { return kind_; }
    bool valid() const { return kind_ != Kind::INVALID; }
    bool IsTcp() const { return kind_ == Kind::TCP; }
    bool IsPeerId() const { return kind_ == Kind::PEER_ID; }
    const std::string& host() const { return host_; }
    uint16_t port() const { return port_; }
    // The id after "pyr://".
    const std::string& id() const { return id_; }
    const std::string& ToString() const { return text_; }
    bool IsLoopback() const;

    bool operator==(const Endpoint& o) const { return text_ == o.text_; }
    bool operator!=(const Endpoint& o) const { return text_ != o.text_; }
    bool operator<(const Endpoint& o) const { return text_ < o.text_; }

private:
    Kind kind_ = Kind::INVALID;
    std::string text_;
    std::string host_;
    uint16_t port_ = 0;
    std::string id_;
};

// Socket-level settings of a kept connection.
struct ConnectionOptions {
    int64_t connectTimeoutMs = 2000;  // an attempt that takes longer ends with timed_out
    int64_t closeTimeoutMs = 2000;    // carried, not interpreted: a graceful close sends what is queued
};

}  // namespace pyr::net
