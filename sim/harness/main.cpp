// pyr-aggsvc-harness --log FILE [--fail-setup VERTICAL]
//
// Runs AggServiceMgr with two verticals, "AggSvc-Routing" and "AggSvc-L2-Switching", on the host root that
// PYR_HOST_ROOT names, with the real messaging clients on that host's persona and the daemon's status source. Each
// vertical answers its pulls with target "port-1" (type "Port") and the counter "polls", the number of its polls so
// far. Every log line goes to FILE. --fail-setup makes that vertical's messaging client unavailable, so that the
// start fails.

#include <atomic>
#include <boost/make_shared.hpp>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "aggsvc/AggServiceMgr.h"
#include "aggsvc/IStatsStoreFactory.h"
#include "base/FileLogSink.h"
#include "base/Logger.h"

namespace {

// The client of the real messaging client, except for the vertical whose messaging client is made unavailable.
class HarnessClient : public AggServiceClient {
public:
    HarnessClient(const boost::shared_ptr<Vertical>& vertical,
                  const boost::shared_ptr<pyr::StatusSource::StatusSource>& source,
                  const boost::shared_ptr<pyr::AggSvc::VigClientWrapper>& wrapper, bool fail)
        : AggServiceClient(vertical, source, wrapper), fail_(fail) {}
    boost::shared_ptr<QenMessageSender> RegisterVertical(pyr::AsioPyrProvider* providerA,
                                                         pyr::AsioPyrProvider* providerB) override {
        if (fail_) {
            return {};
        }
        return AggServiceClient::RegisterVertical(providerA, providerB);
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
            store->GetTargetStatsStore("port-1", "Port", "", "")->AddStat("polls", n, false);
        });
        // An on-demand request reads the count without polling.
        auto current = [this](boost::shared_ptr<IStatsStoreFactory> store) {
            store->GetTargetStatsStore("port-1", "Port", "", "")->AddStat("polls", polls.load(), false);
        };
        client->RegisterOnDemandStatsHandler(
            [current](const AggServiceClient::TargetContextList&, AggServiceClient::StorePtr store) { current(store); },
            [current](const AggServiceClient::TargetContextNewList&, AggServiceClient::StorePtr store) {
                current(store);
            });
    }
    std::atomic<int> polls{0};
};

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
    pyr::FileLogSink sink(log);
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
    const char* slash = std::strrchr(argv[0], '/');
    rc = AggServiceMgr::GetInstance()->Run(slash != nullptr ? slash + 1 : argv[0]);
    PYR_LOG(2).subcomp("harness").put("polls AggSvc-Routing %d AggSvc-L2-Switching %d exit %d", routing->polls.load(),
                                      switching->polls.load(), rc);
    pyr::Logger::SetTestSink(nullptr);
    std::fclose(log);
    return rc == 0 ? 0 : 1;
}
