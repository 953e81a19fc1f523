// The command socket served on its own thread, answering requests while the firewall's threshold thread, the
// configuration thread, an alarm reporter and log statements on other threads change and read what the handlers
// show: the handlers read only copies, and the levels they write are read everywhere.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "Eventually.h"
#include "IpfixProfileSupport.h"
#include "TempPaths.h"
#include "cli/CliServer.h"
#include "cli/CliSleep.h"
#include "cli/CommonCliServer.h"
#include "core/Logger.h"
#include "core/ovs/OvsLibrary.h"
#include "dfw/ThresholdMonitor.h"
#include "ipfix/TarnIpfixConfigManager.h"
#include "monitoring/AlarmManager.h"
#include "platform/host/SNDemuxUtil.h"

namespace pyr::cli::test {
namespace {

using pyr::test::DeleteUpdate;
using pyr::test::ProfileShape;
using pyr::test::ProfileValue;
using pyr::test::StoreUpdate;

// One client sends eleven requests in each of 20 rounds, 220 in all, one after another, while four
// owner threads loop until `done`. What a reply shows depends on timing, so only its form is
// checked; the two log levels are exact because nothing but the requests sets them during the
// rounds.
TEST(CliConcurrency, RequestsWhileOwnersChangeTheirState) {
    const pyr::test::TempDir rootDir("pyr-cli-race");
    ASSERT_FALSE(rootDir.path().empty());
    const std::string& root = rootDir.path();
    // setenv must not run while other threads read the environment, so it comes before the first
    // thread is started.
    setenv("PYR_HOST_ROOT", root.c_str(), 1);
    std::filesystem::create_directories(root + "/var/run/quorin/exporter");
    Logger::logLevel = 2;
    SetCliSleepForTest([](unsigned) {});

    // The commands and the state they show are set up before the serving thread exists, so the
    // first request already finds both.
    CliServer::GetInstance()->RegisterCommands();
    AlarmManager::CreateInstance();
    AlarmFeatureConfig config;
    // Feature 31, event type 1 and instance "dfw-cpu" are what the set/alarm request below names;
    // change them together.
    config.featureId = 31;
    AlarmEventTypeConfig cpu;
    cpu.eventTypeId = 1;
    cpu.threshold = 75;
    config.eventTypes[1] = cpu;
    std::shared_ptr<Feature> feature = AlarmManager::GetInstance()->RegisterFeature(config);
    feature->RegisterInstance(1, "dfw-cpu");
    feature->Run();
    dfw::ThresholdManager& thresholds = *dfw::ThresholdManager::GetInstance().manager;
    thresholds.CreateMonitor(dfw::ThresholdMonitor("dfw-cpu", dfw::kMonitorDfwCpu, 90, 2));

    // Serves for the rest of the process, as in the daemon.
    std::thread(&ExporterCommonCliThread, nullptr).detach();
    const std::string socket = CommonCliServer::GetInstance()->SocketPath();
    jsonrpc* client = nullptr;
    // The connection fails until the serving thread listens, so it is tried again. This is the
    // last ASSERT: a return further down would destroy joinable threads, which ends the process.
    ASSERT_TRUE(pyr::test::Eventually([&] { return unixctl_client_create(socket.c_str(), &client) == 0; })) << socket;

    std::atomic<bool> done{false};
    std::vector<std::thread> owners;
    owners.emplace_back([&] {  // the threshold-monitor thread
        // The first figure runs from 0 to 99 and over again, so it keeps passing the 90 given to
        // the monitor.
        for (uint32_t value = 0; !done; ++value) thresholds.UpdateMonitor("dfw-cpu", value % 100, value, 2 * value);
    });
    owners.emplace_back([&] {  // the configuration-database thread
        ipfix::CTarnIpfixConfigManager* manager = ipfix::CTarnIpfixConfigManager::GetInstance();
        std::vector<std::string> filters{"vif-1"};
        manager->UpdateFilters(filters);
        // The stored priority cycles through 0 to 49. Every seventh round also deletes the
        // profile, for example at 7, and round 8 stores it again, so the handlers meet the profile
        // both present and gone.
        for (uint32_t priority = 1; !done; ++priority) {
            const std::string value = ProfileValue(ProfileShape(1).Priority(priority % 50).Vifs({"vif-1"}));
            manager->monitorCallback(StoreUpdate(62, value));
            manager->barrierCallback();
            if (priority % 7 == 0) {
                manager->monitorCallback(DeleteUpdate(62, value));
                manager->barrierCallback();
            }
        }
    });
    owners.emplace_back([&] {  // an alarm reporter
        // The counter wraps from 65535 to 0, which only makes the reported value jump from 35 to
        // 0.
        for (uint16_t value = 0; !done; ++value) feature->UpdateStatus(1, "dfw-cpu", "", value % 100);
    });
    owners.emplace_back([&] {  // log statements of other threads read both levels
        uint64_t seen = 0;
        while (!done) {
            seen += static_cast<uint64_t>(Logger::logLevel.load() + smartnic::demux::library_log_level.load());
            PYR_LOG(6).subcomp("agg-service").put("seen %llu", static_cast<unsigned long long>(seen));
        }
    });

    // Order matters within the pairs: "warning" follows "error" and "info" follows "debug", so
    // every round ends on the levels checked at the end of the test, 3 and 4.
    const std::vector<std::vector<std::string>> requests = {
        {"get/thresholds"},
        {"get/profiles"},
        {"get/vifmap"},
        {"get/allalarmcfg"},
        {"set/loglevel", "error"},
        {"set/loglevel", "warning"},
        {"set/lib-sndemux/loglevel", "debug"},
        {"set/lib-sndemux/loglevel", "info"},
        {"get/lspmetrics"},
        {"set/alarm", "31", "1", "dfw-cpu", "80"},
        {"get/ipfixstats"},
    };
    for (int round = 0; round < 20; ++round) {
        for (const auto& request : requests) {
            std::vector<char*> args;
            // The client call takes char* arguments; the strings belong to `requests`, which
            // outlives the call.
            for (size_t i = 1; i < request.size(); ++i) args.push_back(const_cast<char*>(request[i].c_str()));
            char* result = nullptr;
            char* error = nullptr;
            // A result of 0 only says that the exchange worked. A command that fails reports
            // through `error`, hence the separate check.
            EXPECT_EQ(unixctl_client_transact(client, request[0].c_str(), static_cast<int>(args.size()), args.data(),
                                              &result, &error),
                      0)
                << request[0];
            EXPECT_EQ(error, nullptr) << request[0];
            // Replies must start as a JSON object, except the one to set/lib-sndemux/loglevel,
            // which only has to be there.
            EXPECT_TRUE(result != nullptr && (result[0] == '{' || request[0] == "set/lib-sndemux/loglevel"))
                << request[0] << ": " << (result != nullptr ? result : "no result");
            // Both texts are handed to the caller, and free accepts the one left null.
            free(result);
            free(error);
        }
    }
    jsonrpc_close(client);
    done = true;
    // The owners use this function's locals by reference, so they must end before it returns.
    for (std::thread& owner : owners) owner.join();
    EXPECT_EQ(Logger::logLevel, 3);
    EXPECT_EQ(smartnic::demux::library_log_level, 4);
}

}  // namespace
}  // namespace pyr::cli::test
