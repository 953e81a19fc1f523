// pyr-aggsvc-harness --log FILE [--fail-setup VERTICAL]
//
// Runs AggServiceMgr with two verticals, "AggSvc-Routing" and "AggSvc-L2-Switching", each counting its polls,
// on the host root that PYR_HOST_ROOT names. Every log line goes to FILE. The verticals' messaging clients are
// senders that log each reply; once they are open, one full-sync and one delta pull are fed to each client.
// --fail-setup makes that vertical's messaging client unavailable, so that the start fails.

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include <boost/make_shared.hpp>

#include "aggsvc/AggServiceMgr.h"
#include "aggsvc/IStatsStoreFactory.h"
#include "core/Logger.h"
#include "proto/agg_stats.pb.h"

namespace {

class FileSink : public pyr::LogSink {
public:
    explicit FileSink(FILE* file) : file_(file) {}
    void Write(int /*priority*/, const std::string& line) override {
        std::lock_guard<std::mutex> lock(mutex_);
        std::fprintf(file_, "%s\n", line.c_str());
        std::fflush(file_);
    }

private:
    std::mutex mutex_;
    FILE* file_;
};

// Counts the senders that were opened, so that the feeder knows when requests may flow.
struct Opened {
    std::mutex mutex;
    std::condition_variable changed;
    int count = 0;
    bool done = false;
} g_opened;

class HarnessSender : public QenMessageSender {
public:
    explicit HarnessSender(const std::string& app) : app_(app) {}
    bool SendMsgToQenWrapper(const std::string& payload, const std::string& typeId, const std::string& correlationId,
                             const std::string& /*replyTo*/) override {
        quorin::pyr::agg_service::messaging::SummationStatsResponseMsg reply;
        reply.ParseFromString(payload);
        PYR_LOG(4).subcomp("harness").put("%s sent %s for %s seq %llu", app_.c_str(), typeId.c_str(),
                                         correlationId.c_str(), static_cast<unsigned long long>(reply.seq_num()));
        return true;
    }
    void SetAggServiceClient(const boost::shared_ptr<AggServiceClient>&) override {}
    bool SendMsg(const char*, int, const std::string&, const std::string&, const std::string&) override { return true; }
    bool Open() override {
        std::lock_guard<std::mutex> lock(g_opened.mutex);
        ++g_opened.count;
        g_opened.changed.notify_all();
        return true;
    }
    void Close() override { PYR_LOG(4).subcomp("harness").put("%s closed", app_.c_str()); }
    int ForwardRecord(rmqClientMessage*) override { return 0; }
    bool SendToPYRWrapper(rmqClientMessage*) override { return true; }

private:
    std::string app_;
};

class HarnessClient : public AggServiceClient {
public:
    HarnessClient(const boost::shared_ptr<Vertical>& vertical,
                  const boost::shared_ptr<pyr::StatusSource::StatusSource>& source,
                  const boost::shared_ptr<pyr::AggSvc::VigClientWrapper>& wrapper, bool fail)
        : AggServiceClient(vertical, source, wrapper), fail_(fail) {}
    boost::shared_ptr<QenMessageSender> RegisterVertical(pyr::AsioPyrProvider*, pyr::AsioPyrProvider*) override {
        if (fail_) {
            return {};
        }
        return boost::make_shared<HarnessSender>(GetVertical()->name);
    }

private:
    bool fail_;
};

class HarnessVertical : public Vertical {
public:
    explicit HarnessVertical(const std::string& name) : Vertical(name, true) {}
    const char* GetName() override { return name.c_str(); }
    void Register(const boost::shared_ptr<AggServiceClient>& client) override {
        client->RegisterStatsHandler([this](PollStatType, boost::shared_ptr<IStatsStoreFactory> store) {
            int n = ++polls;
            store->GetTargetStatsStore("port-1", "Port", "", "")->AddStat("rx", 100 * n, false);
        });
    }
    std::atomic<int> polls{0};
};

// Stands where the messaging client's receive thread stands: one full sync and one delta pull per client.
void Feed(int clients) {
    {
        std::unique_lock<std::mutex> lock(g_opened.mutex);
        g_opened.changed.wait(lock, [&] { return g_opened.count >= clients || g_opened.done; });
        if (g_opened.done) {
            return;
        }
    }
    AggServiceMgr* manager = AggServiceMgr::GetInstance();
    for (const auto& [name, client] : manager->GetClients()) {
        for (uint64_t seq : {1, 2}) {
            quorin::pyr::agg_service::messaging::PullSummationStatsRequestMsg request;
            request.set_seq_num(seq);
            request.set_last_ack(seq - 1);
            std::string bytes = request.SerializeAsString();
            MsgMetadata meta("com.quorin.pyr.management.agg.messaging.PullSummationStatsRequestMsg",
                             name + "-" + std::to_string(seq), "harness");
            client->ProcessReceivedMessage(bytes.data(), static_cast<int>(bytes.size()), &meta);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    const char* logPath = nullptr;
    std::string failing;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--log") == 0) {
            logPath = argv[i + 1];
        } else if (std::strcmp(argv[i], "--fail-setup") == 0) {
            failing = argv[i + 1];
        }
    }
    if (logPath == nullptr) {
        std::fprintf(stderr, "usage: %s --log FILE [--fail-setup VERTICAL]\n", argv[0]);
        return 2;
    }
    FILE* log = std::fopen(logPath, "a");
    if (log == nullptr) {
        std::perror(logPath);
        return 2;
    }
    FileSink sink(log);
    pyr::Logger::SetTestSink(&sink);
    // As the daemon's entry does: the SIGUSR1 level toggle, which the manager's own handling replaces.
    pyr::InstallSigUser1Handler();

    AggServiceMgr::SetClientFactoryForTest([&failing](const boost::shared_ptr<Vertical>& vertical,
                                                      const boost::shared_ptr<pyr::StatusSource::StatusSource>& source,
                                                      const boost::shared_ptr<pyr::AggSvc::VigClientWrapper>& wrapper) {
        return boost::make_shared<HarnessClient>(vertical, source, wrapper, vertical->name == failing);
    });
    auto routing = boost::make_shared<HarnessVertical>("AggSvc-Routing");
    auto switching = boost::make_shared<HarnessVertical>("AggSvc-L2-Switching");
    int rc;
    try {
        AggServiceMgr::CreateInstance({routing, switching});
    } catch (const VerticalInitException& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    std::thread feeder(Feed, 2);
    const char* slash = std::strrchr(argv[0], '/');
    rc = AggServiceMgr::GetInstance()->Run(slash != nullptr ? slash + 1 : argv[0]);
    {
        std::lock_guard<std::mutex> lock(g_opened.mutex);
        g_opened.done = true;
        g_opened.changed.notify_all();
    }
    feeder.join();
    PYR_LOG(2).subcomp("harness").put("polls AggSvc-Routing %d AggSvc-L2-Switching %d exit %d", routing->polls.load(),
                                     switching->polls.load(), rc);
    pyr::Logger::SetTestSink(nullptr);
    std::fclose(log);
    return rc == 0 ? 0 : 1;
}
