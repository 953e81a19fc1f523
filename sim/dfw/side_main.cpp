// The firewall side of the daemon on its own, started as the process start starts it, on the host root's sample
// host: with --harness it waits for SIGTERM (the certificate restart ends it earlier); otherwise it shows the
// threshold monitors of its first cycles and answers one IP-reputation call through a gateway on port 4096.
#include <signal.h>

#include <boost/make_shared.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "app/DfwProcessStart.h"
#include "base/FileLogSink.h"
#include "base/Logger.h"
#include "core/ProcessExit.h"
#include "core/UuidMsg.h"
#include "dfw/DfwPeers.h"
#include "dfw/DfwPollThread.h"
#include "dfw/DfwStartup.h"
#include "dfw/IpReputationDataService.h"
#include "dfw/ThresholdMonitor.h"
#include "keeldb/KeelDbClientExporter.h"
#include "monitoring/AlarmManager.h"
#include "platform/rpc/ConnectionManager.h"
#include "platform/sim/SimHost.h"
#include "rpc/IpReputationDataRpc.h"
#include "rpc/StubCreator.h"
#include "sim/snproxy/SNProxySim.h"

namespace {

// Flow analytics as far as the certificate restart asks: whether flow export is enabled.
class FlowExportPeer : public pyr::dfw::FlowAnalyticsPeer {
public:
    // The answer is fixed at construction from the --flow-export option, so it cannot change while
    // the firewall threads ask for it.
    explicit FlowExportPeer(bool enabled) : enabled_(enabled) {}
    bool IsFlowExportEnabled() const override { return enabled_; }

private:
    bool enabled_;
};

// The round serves only as a label; it stands for seconds because the caller sleeps one second
// before each call.
void PrintMonitors(int round) {
    std::printf("  after %d s:", round);
    auto monitors = pyr::dfw::ThresholdManager::GetInstance().manager->GetMonitorSnapshots();
    if (monitors.empty()) std::printf(" (no monitors yet)");
    std::printf("\n");
    for (const auto& [name, monitor] : monitors) {
        std::printf("    %-14s type %u  value %3u%%  threshold %3u  custom %u/%u  %s\n", name.c_str(), monitor.type,
                    monitor.currentValue, monitor.threshold, monitor.customValue1, monitor.customValue2,
                    monitor.raised ? "RAISED" : "clear");
    }
}

// One call to "pyr://ip-reputation" through the gateway, as the management plane makes it.
int CallIpReputation() {
    using quorin::pyr::firewall::IpReputationDataResponseMsg;
    using quorin::pyr::firewall::IpReputationDataRpc;
    // Uses a provider of its own, separate from the daemon side's, so the call really travels
    // through the gateway. The steps are: connect, obtain a stub for the route, call, and wait for
    // the status. Returns 0 only if the call ended with status 0.
    pyr::AsioPyrProvider client;
    client.RunAsync(1);
    auto manager = std::make_unique<pyr::rpc::ConnectionManager>(client.rpc());
    pyr::rpc::ConnectionParams params;
    params.retryPolicy = pyr::RetryPolicy(100);
    params.rpcConnectionOptions = pyr::rpc::RpcConnectionOptions(pyr::rpc::RpcConnectionOptions::Gateway(true, true));
    // Guards up, done and stub, which the callbacks set and this function waits for on one
    // condition variable.
    std::mutex mutex;
    std::condition_variable changed;
    bool up = false;
    bool done = false;
    boost::optional<IpReputationDataRpc::Stub> stub;
    params.onConnectionUp = [&](const pyr::rpc::ConnectionInfo&) {
        std::lock_guard<std::mutex> lock(mutex);
        up = true;
        changed.notify_all();
    };
    manager->RequestConnection(pyr::net::Endpoint("tcp://127.0.0.1:4096"), params);
    std::unique_lock<std::mutex> lock(mutex);
    // Running out of time here is not final: the stub is requested either way, and whether one was
    // made decides the outcome.
    changed.wait_for(lock, std::chrono::seconds(10), [&] { return up; });
    // Released before CreateStub, since its callback takes the same mutex; holding it on would
    // block the callback, and a callback made on this very thread would deadlock.
    lock.unlock();
    client.rpc().stub_factory().CreateStub<IpReputationDataRpc::Stub>(
        "mp", "pyr://ip-reputation", pyr::rpc::ClientContext(), pyr::RetryPolicy(100, 1000, 2.0, 20), 10000,
        pyr::rpc::RpcChannelOptions(), [&](const boost::optional<IpReputationDataRpc::Stub>& made, auto) {
            std::lock_guard<std::mutex> guard(mutex);
            // An empty optional reports failure. done is set in that case too, so the wait ends at
            // once instead of lasting the full 20 s.
            stub = made;
            done = true;
            changed.notify_all();
        });
    lock.lock();
    changed.wait_for(lock, std::chrono::seconds(20), [&] { return done; });
    lock.unlock();
    if (!stub) {
        std::printf("  no route to pyr://ip-reputation\n");
        return 1;
    }
    // Collects the outcome of the one call: Next keeps the latest message, and CallStatus records
    // the code and wakes the waiter. It has its own mutex and condition variable, apart from those
    // of the connection phase.
    class Answer : public pyr::rpc::CallObserver<IpReputationDataResponseMsg> {
    public:
        void Next(const IpReputationDataResponseMsg& message) override { response = message; }
        void CallStatus(const pyr::rpc::Status& status) override {
            std::lock_guard<std::mutex> guard(mutex);
            code = status.code();
            changed.notify_all();
        }
        std::mutex mutex;
        std::condition_variable changed;
        // Means that no status has arrived yet. The wait looks for a value of 0 or more, so a call
        // that times out is printed as status -1 and makes the function return 1.
        int code = -1;
        IpReputationDataResponseMsg response;
    } answer;
    quorin::pyr::firewall::IpReputationDataRequestMsg request;
    request.set_max_records(10);
    stub->IpReputationData(pyr::rpc::ClientContext(), request, &answer);
    std::unique_lock<std::mutex> wait(answer.mutex);
    answer.changed.wait_for(wait, std::chrono::seconds(10), [&] { return answer.code >= 0; });
    std::printf("  IpReputationData(max 10) through tcp://127.0.0.1:4096: status %d, %d records\n", answer.code,
                answer.response.records_size());
    for (const auto& record : answer.response.records()) {
        std::printf("    %s vm %s allowed %lu blocked %lu threat mask 0x%x first seen %lu\n",
                    record.malicious_ip().c_str(), pyr::UuidMsgToString(record.vm_id()).c_str(),
                    static_cast<unsigned long>(record.allowed_packets()),
                    static_cast<unsigned long>(record.blocked_packets()), record.threat_mask(),
                    static_cast<unsigned long>(record.first_seen_time()));
    }
    wait.unlock();
    // Taken down in the reverse order of construction: the stub goes before the connections, and
    // the manager, built on client.rpc(), goes before its provider is stopped.
    stub.reset();
    manager.reset();
    client.StopAndWait(true);
    return answer.code == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const char* logPath = nullptr;
    bool harness = false;
    bool flowExport = false;
    unsigned seconds = 4;
    for (int i = 1; i < argc; ++i) {
        // The check for a following argument means that an option at the end without its value
        // falls through to the usage text and exit code 2.
        if (std::strcmp(argv[i], "--log") == 0 && i + 1 < argc) {
            logPath = argv[++i];
        } else if (std::strcmp(argv[i], "--harness") == 0) {
            harness = true;
        } else if (std::strcmp(argv[i], "--flow-export") == 0) {
            flowExport = true;
        } else if (std::strcmp(argv[i], "--cert-period-ms") == 0 && i + 1 < argc) {
            // Applied while parsing, and thus before either mode starts the firewall threads.
            pyr::dfw::SetCertMonitorPeriodForTest(static_cast<uint32_t>(std::stoul(argv[++i])));
        } else if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
            seconds = static_cast<unsigned>(std::stoul(argv[++i]));
        } else {
            std::fprintf(stderr,
                         "usage: %s [--log FILE] [--harness [--flow-export]] [--cert-period-ms N] [--seconds N]\n",
                         argv[0]);
            return 2;
        }
    }
    FILE* log = logPath != nullptr ? std::fopen(logPath, "a") : nullptr;
    pyr::FileLogSink sink(log);
    // Without --log, or if the file cannot be opened, the sink is not installed and the program
    // carries on.
    if (log != nullptr) {
        pyr::Logger::logLevel = 5;
        pyr::Logger::SetTestSink(&sink);
    }
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    // Blocked before this program starts its threads, because new threads inherit the mask.
    // Otherwise a thread with SIGTERM unblocked could take it, and its default action would end
    // the process before sigwait returned.
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    std::string error;
    if (!pyr::sim::SimHost::Instance().LoadDefaultOnce(error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    auto holder = boost::make_shared<pyr::keeldb::KeelDbClientExporter>(false, true);
    // Detached, as this program ends through ExitProcess and never joins it; the captured shared
    // pointer keeps the exporter alive.
    std::thread([holder] { holder->RunIoThread(); }).detach();
    pyr::AlarmManager::CreateInstance();

    pyr::dfw::dfwRegisterCLI();
    if (harness) {
        pyr::dfw::DfwPeers::SetFlowAnalytics(std::make_shared<FlowExportPeer>(flowExport));
        // The statistics threads are started only if the initialisation returned 0.
        if (pyr::dfw::dfwStatsInit(holder) == 0) pyr::dfw::dfwStatsStart(false);
        std::printf("ready\n");
        // Stdout is fully buffered when it goes to a pipe, so without the flush a waiting parent
        // process would not see "ready".
        std::fflush(stdout);
        int received = 0;
        // Takes the pending signal synchronously, so no handler is involved and the exit below
        // runs in ordinary thread context.
        sigwait(&stop, &received);
        pyr::ExitProcess(0);
    }

    // The demo: a DFW cycle every 0.5 s instead of every 10.
    pyr::dfw::SetDfwSleepForTest([](unsigned s) { std::this_thread::sleep_for(std::chrono::milliseconds(50 * s)); });
    pyr::dfw::StartFirewallSide(holder);
    // Returns once connected to the sample host's configuration database.
    holder->client_->Start();
    pyr::sim::SNProxySim gateway("tcp://127.0.0.1:5001", "tcp://127.0.0.1:4096");
    if (!gateway.Start()) {
        std::printf("  the gateway could not listen on 4096\n");
        // Other threads are running by now, so this path also leaves through ExitProcess rather
        // than by returning from main.
        pyr::ExitProcess(1);
    }
    pyr::dfw::StartIpReputationDataServer();
    // With the default of 4 seconds this prints four times, about two poll cycles apart.
    for (unsigned round = 1; round <= seconds; ++round) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        PrintMonitors(static_cast<int>(round));
    }
    // Waits at most 100 * 50 ms = 5 s for the server started above to become known to the gateway.
    // If it does not, the call is still tried and reports the missing route itself.
    for (int i = 0; i < 100 && !gateway.KnowsPeer("ip-reputation"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    int rc = CallIpReputation();
    // Written out by hand, so the printed results do not depend on the exit path flushing the
    // stdio buffers.
    std::fflush(stdout);
    // The DFW threads run on: the daemon's own exit, which runs no static destructor under them.
    pyr::ExitProcess(rc);
}
