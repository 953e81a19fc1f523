/*
 * Runs up to two listeners on separate providers: one streams reports to subscribers, the other
 * routes calls between the peers connected to it. InfoService holds the current report and the
 * open streams under its own mutex; a new subscriber gets the current report first, and SetReport
 * then writes each later one to the streams still open. The service is created with the simulator
 * and outlives Start and Stop, so a report may be set before Start. The gateway methods do
 * nothing, or return an empty value, while there is no gateway provider.
 */
#include "sim/snproxy/SNProxySim.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <exception>

#include "base/Logger.h"
#include "core/UuidMsg.h"

namespace pyr::sim {

using quorin::pyr::messaging::SNProxyInfoReqMsg;
using quorin::pyr::messaging::SNProxyInfoRspMsg;

namespace {

// The message is written only after the whole text has parsed, so a bad uuid leaves it as it was.
bool FillUuid(const std::string& text, quorin::pyr::UuidMsg* msg) {
    uint64_t first = 0, second = 0;
    if (!ParseUuidStrict(text, first, second)) return false;
    msg->set_hi(first);
    msg->set_lo(second);
    return true;
}

SNProxyInfoRspMsg ToMessage(const SNProxyReport& report) {
    SNProxyInfoRspMsg msg;
    if (!report.localUuid.empty()) FillUuid(report.localUuid, msg.mutable_local_sn_uuid());
    for (const auto& peer : report.peers) FillUuid(peer, msg.add_sn_info()->mutable_id());
    // mutable_product_version() creates the submessage on first use. With major 4 and no minor the
    // version carries only major; with neither, the message has no version.
    if (report.major) msg.mutable_product_version()->set_major(*report.major);
    if (report.minor) msg.mutable_product_version()->set_minor(*report.minor);
    return msg;
}

}  // namespace

bool LoadSNProxyReport(const std::string& path, SNProxyReport* report, std::string* error) {
    boost::property_tree::ptree tree;
    try {
        boost::property_tree::read_json(path, tree);
        // Everything is read into a local report first, so a failure halfway, such as a bad third
        // peer, leaves the caller's *report untouched.
        SNProxyReport loaded;
        loaded.localUuid = tree.get<std::string>("local_uuid", "");
        uint64_t a, b;
        // a and b only receive the parsed halves; the text itself is what the report keeps.
        if (!loaded.localUuid.empty() && !ParseUuidStrict(loaded.localUuid, a, b)) {
            *error = "bad local_uuid: " + loaded.localUuid;
            return false;
        }
        if (auto peers = tree.get_child_optional("peers")) {
            // Elements of a JSON array have empty keys in a ptree, so the uuid is the value of
            // entry.second.
            for (const auto& entry : *peers) {
                std::string peer = entry.second.get_value<std::string>();
                if (!ParseUuidStrict(peer, a, b)) {
                    *error = "bad peer uuid: " + peer;
                    return false;
                }
                loaded.peers.push_back(peer);
            }
        }
        if (auto version = tree.get_child_optional("product_version")) {
            // A missing part stays unset and is no error, so major and minor can be given
            // independently.
            if (auto major = version->get_optional<uint32_t>("major")) loaded.major = *major;
            if (auto minor = version->get_optional<uint32_t>("minor")) loaded.minor = *minor;
        }
        *report = loaded;
        return true;
    } catch (const std::exception& e) {
        *error = e.what();
        return false;
    }
}

// Keeps every open subscription and writes each report to all of them.
class SNProxySim::InfoService : public quorin::pyr::messaging::SNProxyInfoService::Service {
public:
    // The first write and the push into calls_ happen under one lock, so SetReport cannot slip in
    // between: a subscriber gets the old report and then the new one, or just the new one. Next
    // leaves the stream open, and the stored handle is what later reports are written to.
    void Subscribe(const rpc::ServerContext& context, const SNProxyInfoReqMsg&,
                   rpc::CallHandlePtr<SNProxyInfoRspMsg> call) override {
        std::lock_guard<std::mutex> lock(mutex_);
        ++subscribeCalls_;
        clientIds_.push_back(context.client_id());
        call->writer()->Next(ToMessage(report_));
        calls_.push_back(call);
    }
    void SetReport(const SNProxyReport& report) {
        std::lock_guard<std::mutex> lock(mutex_);
        report_ = report;
        // Ended streams are dropped before writing: of three subscriptions with one gone, two get
        // the report.
        Prune();
        for (auto& call : calls_) call->writer()->Next(ToMessage(report_));
    }
    size_t Open() {
        std::lock_guard<std::mutex> lock(mutex_);
        Prune();
        return calls_.size();
    }
    // A running total that neither Prune nor EndAll lowers: after three subscriptions of which one
    // has ended, this gives 3 and Open gives 2. The client ids are kept in the same way.
    size_t SubscribeCalls() {
        std::lock_guard<std::mutex> lock(mutex_);
        return subscribeCalls_;
    }
    std::vector<std::string> ClientIds() {
        std::lock_guard<std::mutex> lock(mutex_);
        return clientIds_;
    }
    // Ends each stream without a further message and forgets it; the report stays for later
    // subscribers.
    void EndAll() {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& call : calls_) call->writer()->Done();
        calls_.clear();
    }

private:
    // Calls whose stream has ended (the subscriber went away) are let go.
    void Prune() {
        std::vector<rpc::CallHandlePtr<SNProxyInfoRspMsg>> open;
        for (auto& call : calls_) {
            if (call->status().code() == rpc::StatusCode::OPEN) open.push_back(call);
        }
        calls_.swap(open);
    }

    std::mutex mutex_;
    SNProxyReport report_;
    std::vector<rpc::CallHandlePtr<SNProxyInfoRspMsg>> calls_;
    std::vector<std::string> clientIds_;
    size_t subscribeCalls_ = 0;
};

SNProxySim::SNProxySim(std::string infoEndpoint, std::string forwardingEndpoint)
    : infoEndpoint_(std::move(infoEndpoint)),
      forwardingEndpoint_(std::move(forwardingEndpoint)),
      infoService_(std::make_unique<InfoService>()) {}

SNProxySim::~SNProxySim() { Stop(); }

// Both servers are built before either provider runs, so a failed listener is found before any
// call is served.
bool SNProxySim::Start() {
    if (!infoEndpoint_.empty()) {
        infoProvider_ = std::make_unique<AsioPyrProvider>(AsioPyrProvider::Options(), "snproxy-info");
        rpc::ServerBuilder info(infoProvider_->rpc());
        info.RegisterService(infoService_.get()).AddListeningPort(infoEndpoint_);
        infoServer_ = info.BuildStarted();
    }
    gatewayProvider_ = std::make_unique<AsioPyrProvider>(AsioPyrProvider::Options(), "snproxy-gateway");
    // Routing makes this transport pass on calls meant for other peers; the gateway server itself
    // registers no service.
    gatewayProvider_->rpc().transport().SetRouting(true);
    rpc::ServerBuilder gateway(gatewayProvider_->rpc());
    gateway.AddListeningPort(forwardingEndpoint_);
    gatewayServer_ = gateway.BuildStarted();
    // A null server means its listener failed. The information server is checked only if its
    // provider exists, as an empty endpoint leaves both null on purpose.
    if ((infoProvider_ && !infoServer_) || !gatewayServer_) {
        PYR_LOG(2)
            .subcomp("snproxy-sim")
            .put("SNProxySim: cannot listen on %s or %s", infoEndpoint_.c_str(), forwardingEndpoint_.c_str());
        Stop();
        return false;
    }
    if (infoProvider_) infoProvider_->RunAsync(1);
    gatewayProvider_->RunAsync(1);
    return true;
}

// Streams are ended while the providers still run, then the providers stop, and only then are the
// servers and at last the providers released. Each step allows for null, so this also serves a
// half-finished Start, a second call and the destructor.
void SNProxySim::Stop() {
    if (infoService_) infoService_->EndAll();
    if (infoProvider_) infoProvider_->StopAndWait(true);
    if (gatewayProvider_) gatewayProvider_->StopAndWait(true);
    infoServer_.reset();
    gatewayServer_.reset();
    gatewayInfoServer_.reset();
    infoProvider_.reset();
    gatewayProvider_.reset();
}

void SNProxySim::SetReport(const SNProxyReport& report) { infoService_->SetReport(report); }

size_t SNProxySim::SubscriptionCount() { return infoService_->Open(); }

size_t SNProxySim::SubscribeCallCount() { return infoService_->SubscribeCalls(); }

std::vector<std::string> SNProxySim::SubscriberClientIds() { return infoService_->ClientIds(); }

void SNProxySim::DropForwarding() {
    if (gatewayProvider_)
        gatewayProvider_->rpc().transport().DropConnections(net::Endpoint(), rpc::CloseReason::CONNECTION_LOST);
}

void SNProxySim::DropInformation() {
    if (infoProvider_)
        infoProvider_->rpc().transport().DropConnections(net::Endpoint(), rpc::CloseReason::CONNECTION_LOST);
}

// Registers the same InfoService on the gateway's provider, without a port of its own, so
// subscriptions made there share the report and the counts. It needs a started gateway, and Stop
// undoes it.
void SNProxySim::ServeInformationOnForwarding(bool serve) {
    if (!gatewayProvider_) return;
    if (!serve) {
        gatewayInfoServer_.reset();
        return;
    }
    // Already served: a repeated true keeps the existing server.
    if (gatewayInfoServer_) return;
    rpc::ServerBuilder builder(gatewayProvider_->rpc());
    builder.RegisterService(infoService_.get());
    gatewayInfoServer_ = builder.BuildStarted();
}

bool SNProxySim::KnowsPeer(const std::string& id) {
    return gatewayProvider_ && gatewayProvider_->rpc().transport().HasPeerWithId(id);
}

std::vector<std::string> SNProxySim::PeerIds() {
    return gatewayProvider_ ? gatewayProvider_->rpc().transport().PeerIds() : std::vector<std::string>();
}

size_t SNProxySim::ForwardingConnectionCount() {
    return gatewayProvider_ ? gatewayProvider_->rpc().transport().OpenConnectionCount() : 0;
}

}  // namespace pyr::sim
