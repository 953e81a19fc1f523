/*
 * Parses endpoint text into a peer id or a TCP host and port, leaving kind_ at its initial value
 * when the text fits neither form.
 */
#include "platform/rpc/Endpoint.h"

#include <boost/asio/ip/address.hpp>
#include <cstdlib>

namespace pyr::net {

Endpoint::Endpoint(const std::string& text) : text_(text) {
    static const std::string kTcp = "tcp://";
    static const std::string kPeer = "pyr://";
    if (text.compare(0, kPeer.size(), kPeer) == 0) {
        id_ = text.substr(kPeer.size());
        if (!id_.empty()) kind_ = Kind::PEER_ID;
        return;
    }
    if (text.compare(0, kTcp.size(), kTcp) != 0) return;
    std::string rest = text.substr(kTcp.size());
    // The last colon splits host from port, so "[::1]:8080" gives "::1" and 8080 once the brackets
    // are dropped.
    size_t colon = rest.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == rest.size()) return;
    std::string host = rest.substr(0, colon);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    const std::string port = rest.substr(colon + 1);
    char* end = nullptr;
    unsigned long value = std::strtoul(port.c_str(), &end, 10);
    // strtoul accepts a sign and can wrap a negative number into range, hence the separate sign
    // checks.
    if (*end != '\0' || value > 65535 || port[0] == '-' || port[0] == '+') return;
    host_ = host;
    port_ = static_cast<uint16_t>(value);
    kind_ = Kind::TCP;
}

bool Endpoint::IsLoopback() const {
    if (kind_ != Kind::TCP) return false;
    if (host_ == "localhost") return true;
    boost::system::error_code ec;
    // No name lookup: a host name other than "localhost" fails to parse and counts as not
    // loopback.
    boost::asio::ip::address address = boost::asio::ip::make_address(host_, ec);
    return !ec && address.is_loopback();
}

}  // namespace pyr::net
