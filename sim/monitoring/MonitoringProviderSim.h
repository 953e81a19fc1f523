#pragma once

#include <boost/optional.hpp>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/rpc/AsioPyrProvider.h"
#include "platform/rpc/Server.h"
#include "rpc/MonitoringProviderService.h"

namespace pyr::sim {

// A message a status source wrote, with the number of its stream (1 for the first stream opened).
struct MonitoringSourceMessage {
    size_t stream;
    quorin::pyr::monitoring::MonitoringStatusSourceMsg message;
};

// A GetHostData call the provider served.
struct MonitoringHostDataCall {
    std::string callerId;  // the endpoint id the call came from
    std::string clientId;
    quorin::pyr::monitoring::MonitoringHostDataRequestMsg request;
};

// The host's monitoring provider, for tests and the demo. RegisterStatusSource records every message of every
// stream and writes what a test asks for on the newest one; GetHostData answers a scripted id and alias, fails
// a given number of calls with an error code first, or holds its answers until released. It listens on an
// endpoint of its own (Start), or its service joins a gateway peer that carries it under a host's id.
class MonitoringProviderSim {
public:
    explicit MonitoringProviderSim(std::string endpoint = "tcp://127.0.0.1:9100");
    ~MonitoringProviderSim();
    MonitoringProviderSim(const MonitoringProviderSim&) = delete;
    MonitoringProviderSim& operator=(const MonitoringProviderSim&) = delete;

    // False when the listener cannot be opened (logged).
    bool Start();
    // Closes every connection and the listener, as a provider that went away; Start opens them again.
    void Stop();
    // For a gateway peer to serve; it must not outlive the sim.
    rpc::ServiceBase* service();
    // Called with one line per stream opened or ended and per message, on the provider's threads.
    void SetPrinter(std::function<void(const std::string&)> printer);

    // RegisterStatusSource.
    size_t StreamCount();
    bool WaitStreams(size_t count, int timeoutMs);
    std::vector<MonitoringSourceMessage> Received();
    bool WaitReceived(size_t count, int timeoutMs);
    // On the newest open stream; false when there is none.
    bool Send(const quorin::pyr::monitoring::MonitoringStatusProviderMsg& message);
    bool SendFullSyncRequest(boost::optional<bool> globalCollection = boost::none);
    bool SendStartPeriodicPoll();
    bool SendPollConfig(const std::vector<std::pair<std::string, int64_t>>& intervals,
                        boost::optional<bool> globalCollection = boost::none);
    // Ends the newest open stream from the provider's side.
    bool EndStream();

    // GetHostData. An absent uuid leaves the answer's id out.
    void SetHostData(const boost::optional<std::string>& snicUuid, const std::string& alias);
    void FailHostDataCalls(int count, int32_t code);
    // While held, calls wait unanswered; releasing answers them.
    void HoldHostData(bool hold);
    std::vector<MonitoringHostDataCall> HostDataCalls();
    bool WaitHostDataCalls(size_t count, int timeoutMs);

private:
    class Service;
    class SourceObserver;
    struct Stream {
        rpc::CallHandlePtr<quorin::pyr::monitoring::MonitoringStatusProviderMsg> call;
        bool open = true;
    };

    void Print(const std::string& line);
    void OnStreamOpened(const rpc::ServerContext& context,
                        rpc::CallHandlePtr<quorin::pyr::monitoring::MonitoringStatusProviderMsg> call, size_t* number);
    void OnSourceMessage(size_t stream, const quorin::pyr::monitoring::MonitoringStatusSourceMsg& message);
    void OnStreamEnded(size_t stream, const rpc::Status& status);
    void OnHostData(const rpc::ServerContext& context,
                    const quorin::pyr::monitoring::MonitoringHostDataRequestMsg& request,
                    rpc::CallHandlePtr<quorin::pyr::monitoring::MonitoringHostDataResponseMsg> call);
    quorin::pyr::monitoring::MonitoringHostDataResponseMsg Answer();

    std::string endpoint_;
    std::unique_ptr<Service> service_;
    std::unique_ptr<AsioPyrProvider> provider_;
    std::unique_ptr<rpc::Server> server_;

    std::mutex mutex_;  // everything below
    std::condition_variable changed_;
    std::function<void(const std::string&)> printer_;
    std::vector<Stream> streams_;
    std::vector<MonitoringSourceMessage> received_;
    boost::optional<std::string> snicUuid_;
    std::string alias_;
    int failCalls_ = 0;
    int32_t failCode_ = 0;
    bool hold_ = false;
    std::vector<rpc::CallHandlePtr<quorin::pyr::monitoring::MonitoringHostDataResponseMsg>> held_;
    std::vector<MonitoringHostDataCall> hostDataCalls_;
};

}  // namespace pyr::sim
