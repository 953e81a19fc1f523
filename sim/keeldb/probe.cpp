// pyr-keeldb-probe: a small driver of the daemon's configuration-database client for the demo and the
// end-to-end test, until the daemon's start-up wires the client in. It connects to "tcp://127.0.0.1:2480"
// through the daemon's holder, watches control-plane sessions, writes one, echoes, and prints what it sees.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "keeldb/KeelDbClientExporter.h"

namespace kdb = quorin::pyr::keeldb;

int main() {
    pyr::keeldb::KeelDbClientExporter holder(false, true);
    std::thread io([&holder]() { holder.RunIoThread(); });
    std::mutex mutex;
    std::condition_variable changed;
    bool sawOwnWrite = false;
    bool acknowledged = false;
    std::string echoed;

    auto& client = *holder.client_;
    client.AddChannelStatusCallback([](bool up) { std::printf("channel %s\n", up ? "up" : "down"); });
    client.RegisterMonitorCallback(
        1,
        [&](const kdb::MonitorUpdateMsg& update) {
            kdb::OperationMsg operation;
            operation.ParseFromString(update.operation());
            std::printf("update %s %s op %u value '%s'\n", kdb::ObjectType_Name(update.object_type()).c_str(),
                        update.id().c_str(), operation.header().op_code(), update.value().c_str());
            std::lock_guard<std::mutex> guard(mutex);
            sawOwnWrite = sawOwnWrite || update.id() == "probe-session";
            changed.notify_all();
        },
        []() { std::printf("barrier\n"); }, 1);
    kdb::MonitorStatementMsg statement;
    statement.mutable_statement()->set_object_type(kdb::CCP_SESSION);
    statement.set_initial(true);
    client.ConfigureMonitor({statement}, {}, 1, 1);

    client.Start();
    std::printf("connected\n");
    std::fflush(stdout);

    kdb::ModifyRequestMsg request;
    kdb::TypedObjectMsg* object = request.add_modifies()->mutable_put()->mutable_object();
    object->set_object_type(kdb::CCP_SESSION);
    object->set_id("probe-session");
    object->set_value("written by the probe");
    client.Modify({request}, [&]() {
        std::printf("modification acknowledged\n");
        std::lock_guard<std::mutex> guard(mutex);
        acknowledged = true;
        changed.notify_all();
    });
    client.Echo("ping", [&](const std::string& reply, const pyr::rpc::Status& status) {
        std::lock_guard<std::mutex> guard(mutex);
        echoed = reply + " (status " + std::to_string(status.code()) + ")";
        changed.notify_all();
    });

    bool complete = false;
    {
        std::unique_lock<std::mutex> lock(mutex);
        complete = changed.wait_for(lock, std::chrono::seconds(10),
                                    [&] { return sawOwnWrite && acknowledged && !echoed.empty(); });
    }
    std::printf("echo %s\n", echoed.c_str());
    std::printf("%s\n", complete ? "done" : "timed out");
    std::fflush(stdout);
    // The client goes first, so that nothing reconnects; then the connections, so that the open monitor stream
    // ends and frees its observer while the loop still runs; then the loop.
    holder.client_.reset();
    holder.provider_->dispatcher().Post([&holder]() {
        holder.provider_->rpc().transport().DropConnections(pyr::net::Endpoint(),
                                                            pyr::rpc::CloseReason::CLOSED_LOCALLY);
    });
    for (int i = 0; i < 200 && holder.provider_->rpc().transport().OpenConnectionCount() != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::promise<void> drained;
    holder.provider_->dispatcher().Post([&drained]() { drained.set_value(); });
    drained.get_future().wait();
    holder.provider_->StopAndWait(true);
    io.join();
    return complete ? 0 : 1;
}
