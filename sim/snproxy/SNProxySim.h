#pragma once

#include <boost/optional.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/rpc/AsioPyrProvider.h"
#include "platform/rpc/Server.h"
#include "rpc/SNProxyInfoService.h"

namespace pyr::sim {

// What the proxy tells its subscribers: the local SmartNIC, the SmartNIC set and the product version.
struct SNProxyReport {
    std::string localUuid;
    std::vector<std::string> peers;
    boost::optional<uint32_t> major;
    boost::optional<uint32_t> minor;
};

// Reads {"local_uuid": "...", "peers": ["..."], "product_version": {"major": 4, "minor": 2}}; every key is
// optional. False (with the reason in *error) on a file that is not such a document or holds a bad uuid.
bool LoadSNProxyReport(const std::string& path, SNProxyReport* report, std::string* error);

// A SmartNIC proxy for tests and the demo, on loopback: the information service (Subscribe streams the current
// report, and every later one) and a forwarding gateway that routes calls for "pyr://<id>" to the connection
// whose peer announced <id>. An empty information endpoint leaves the information service out (a bare gateway).
class SNProxySim {
public:
    explicit SNProxySim(std::string infoEndpoint = "tcp://127.0.0.1:5001",
                        std::string forwardingEndpoint = "tcp://127.0.0.1:4999");
    ~SNProxySim();
    SNProxySim(const SNProxySim&) = delete;
    SNProxySim& operator=(const SNProxySim&) = delete;

    // False when a listener cannot be opened (logged).
    bool Start();
    void Stop();

    // Replaces the report and sends it on every open subscription.
    void SetReport(const SNProxyReport& report);
    size_t SubscriptionCount();
    size_t SubscribeCallCount();
    // The client ids the subscriptions were made with, in order.
    std::vector<std::string> SubscriberClientIds();
    // Closes the forwarding (or information) connections as a lost socket would.
    void DropForwarding();
    void DropInformation();
    size_t ForwardingConnectionCount();
    // True once a peer announced that id on the gateway: calls to it are routed from then on. A peer's own
    // connection comes up before the gateway has read its announcement.
    bool KnowsPeer(const std::string& id);
    // Every id the gateway's peers have announced so far.
    std::vector<std::string> PeerIds();
    // Tests: serve the information service on the forwarding port as well (a client that names that port
    // for its information stream then subscribes).
    void ServeInformationOnForwarding(bool serve);

private:
    class InfoService;

    std::string infoEndpoint_;
    std::string forwardingEndpoint_;
    std::unique_ptr<AsioPyrProvider> infoProvider_;
    std::unique_ptr<AsioPyrProvider> gatewayProvider_;
    std::unique_ptr<InfoService> infoService_;
    std::unique_ptr<rpc::Server> infoServer_;
    std::unique_ptr<rpc::Server> gatewayServer_;
    std::unique_ptr<rpc::Server> gatewayInfoServer_;
};

}  // namespace pyr::sim
