// The flow-analytics commands while the firewall poll thread feeds and exports flow analytics, and while the
// firewall side's stop de-initialises it under them.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "FakeDfwStartup.h"
#include "HostCommands.h"
#include "TarnRecordBuilder.h"
#include "TempPaths.h"
#include "cli/CliServer.h"
#include "flowanalytics/CDFWFlowAggregator.h"
#include "flowanalytics/CDFWLumoManager.h"
#include "proto/keeldb.pb.h"

namespace pyr::cli::test {
namespace {

// Runs the flow-analytics command handlers on the test's thread while a second thread feeds and
// exports flows and a third one de-initialises the manager part of the way through. The handlers
// reply through a replaced reply function that counts into this atomic, and the count is compared
// with the number of calls after each command. The poll thread outlives the stop, so both it and
// the commands also run against a manager whose aggregator is gone.
std::atomic<int> g_replies{0};
// Counts just the replies that open with a brace. A null, empty or plain text reply leaves the
// count behind and so fails the comparison after the call.
void CountReply(unixctl_conn*, const char* text) {
    if (text != nullptr && text[0] == '{') {
        ++g_replies;
    }
}

struct Command {
    CliServer::Handler handler;
    std::vector<std::string> argv;
};

// The pointers borrow from the command's own strings, which must outlive the handler call. The
// argument count includes the command name at index 0, and no null pointer ends the array.
// CountReply ignores the connection, so null is passed for it.
void Call(const Command& command) {
    std::vector<const char*> argv;
    for (const std::string& arg : command.argv) argv.push_back(arg.c_str());
    command.handler(nullptr, static_cast<int>(argv.size()), argv.data(), nullptr);
}

// Hands over one batch of 20 records under a single filter. Flow ids are round * 100 + i, so round
// 3 uses 300 to 319 and successive rounds don't reuse each other's ids.
void Feed(lumo::CDFWFlowAggregator& aggregator, uint32_t round) {
    static const std::string filter = pyr::test::FilterRecord("nic-1", "vif-1", "", "");
    const auto now = static_cast<uint32_t>(std::time(nullptr));
    std::string records;
    for (uint32_t i = 0; i < 20; ++i) {
        pyr::test::FlowRecordBuilder builder;
        builder.FlowId(round * 100 + i).Protocol(6).RuleId(1001).Ipv4("10.0.0.1", "10.0.0.2");
        builder.Ports(40000, static_cast<uint16_t>(1000 + i)).Direction(1).Flags(0x04).Packets(1, 1).Bytes(10, 10);
        // Even records get state 2 and a second time ten seconds ago, odd ones state 1 and a zero
        // there, so each batch mixes ten of both.
        records += builder.State(i % 2 == 0 ? 2 : 1).Times(now - 3600, i % 2 == 0 ? now - 10 : 0, 0).Build();
    }
    // The records lie back to back in one string, so the count of 20 must match the loop above.
    // The string ends with this function.
    aggregator.AddRecords(reinterpret_cast<const dfw::TarnFlowRecord*>(records.data()), records.size(), 20,
                          *reinterpret_cast<const dfw::TarnFilterRecord*>(filter.data()));
}

TEST(LumoCliConcurrency, CommandsDuringPollsAndAStop) {
    const pyr::test::TempDir temp("pyr-cli-lumo-tsan");
    ASSERT_FALSE(temp.path().empty());
    const char* dir = temp.path().c_str();
    // The environment is changed before the test starts its threads, as setenv isn't safe against
    // concurrent readers.
    setenv("PYR_HOST_ROOT", dir, 1);
    ASSERT_TRUE(pyr::test::InstallHyvcli(dir));
    CliServer::GetInstance()->RegisterCommands();
    // The previous function is kept and put back at the end, so later tests in the same process
    // don't reply into this counter.
    const CliServer::ReplyFunction saved = CliServer::SetReplyFunctionForTest(&CountReply);

    lumo::CDFWLumoManager* manager = lumo::CDFWLumoManager::GetInstance();
    manager->ResetForTest();
    manager->Init(true);
    quorin::pyr::keeldb::LumoHostConfigMsg config;
    config.set_enabled(true);
    config.set_export_interval(1);
    config.set_max_aggregated_flows(1000);
    config.set_max_active_flows(1000);
    // The aggregator is used without a null check, which relies on Init having just created it and
    // on no stop running yet.
    manager->GetAggregator()->Configure(config);
    FakeDfwStartup::dfwStarted = true;

    std::atomic<bool> stop{false};
    std::thread poll([&] {
        for (uint32_t round = 0; !stop; ++round) {
            manager->StartExportCycle();
            // The result is held in a local so that the check and the use see the same value. It
            // turns null once the stop has gone through, and the loop then goes on without
            // feeding.
            if (const auto aggregator = manager->GetAggregator()) {
                Feed(*aggregator, round);
            }
            manager->ExportCycle();
            if (round % 7 == 0) manager->ForceExport();
        }
    });

    // The order matters within a pass: the metrics and pri modes are switched on before the
    // commands that read them and switched back at the end, so the next pass changes them again.
    const std::vector<Command> commands = {
        {&CliServer::GetLumoConfig, {"get/lorixcfg"}},
        {&CliServer::SetLumoConfig, {"set/lorixcfg", "l7", "off"}},
        {&CliServer::SetLumoConfig, {"set/lorixcfg", "copy", "on"}},
        {&CliServer::GetLumoMasks, {"get/lorixmasks"}},
        {&CliServer::SetLumoMasks, {"set/lorixmasks", "si,sp,dp"}},
        {&CliServer::SetLumoMasks, {"set/lorixmasks", "default"}},
        {&CliServer::SetLumoDump, {"set/lorixdump", "now", "json", "/dump.json"}},
        {&CliServer::SetLumoDump, {"set/lorixdump", "export", "pb", "/dump.pb"}},
        {&CliServer::GetLumoFlows, {"get/lorixflows", "aggregated", "0"}},
        {&CliServer::GetLumoFlows, {"get/lorixflows", "active", "0"}},
        {&CliServer::GetLumoStats, {"get/lorixstats", "ack"}},
        {&CliServer::GetLumoKafkaCfg, {"get/lorixkafkacfg"}},
        {&CliServer::ClearLumoStats, {"clr/lorixstats"}},
        {&CliServer::SetMetricsMode, {"set/metricsmode", "true"}},
        {&CliServer::GetMetricsMode, {"get/metricsmode"}},
        {&CliServer::SetLumoTableMax, {"set/lorixtablemax", "term", "500"}},
        {&CliServer::GetTnLumoMetrics, {"get/tnlorixmetrics"}},
        {&CliServer::GetLumoBrokerStats, {"get/lorixbrokerstats"}},
        {&CliServer::SetLumoPriMode, {"set/lorixprimode", "2"}},
        {&CliServer::GetLumoPriMode, {"get/lorixprimode"}},
        {&CliServer::SetLumoLastSeenTo, {"set/lorixlastseento", "30"}},
        {&CliServer::GetLumoLastSeenTo, {"get/lorixlastseento"}},
        {&CliServer::GetLumoBfStats, {"get/lorixbfstats"}},
        {&CliServer::SetMetricsMode, {"set/metricsmode", "false"}},
        {&CliServer::SetLumoPriMode, {"set/lorixprimode", "0"}},
    };
    int calls = 0;
    std::thread stopper;
    // With 25 commands a pass, 500 calls are made before the stop begins and 250 run during or
    // after it.
    for (int pass = 0; pass < 30; ++pass) {
        if (pass == 20) {
            // The firewall side's stop, on its own thread, while the commands go on.
            stopper = std::thread([manager] { manager->Deinit(); });
        }
        for (const Command& command : commands) {
            Call(command);
            ++calls;
            // The handler must have replied by the time it returns, exactly once, even after the
            // stop. Both numbers are running totals, so one lost or doubled reply also fails the
            // checks that follow.
            EXPECT_EQ(g_replies.load(), calls) << command.argv[0];
        }
    }
    // Joining the stopper first keeps the poll thread running through the whole of Deinit; setting
    // the flag earlier could end the overlap too soon. The join needs the thread to have been
    // started, so the pass that starts it must stay below the number of passes.
    stopper.join();
    stop = true;
    poll.join();
    // After the stop the components are gone and the commands that need one say so.
    EXPECT_EQ(manager->GetAggregator(), nullptr);

    FakeDfwStartup::dfwStarted = false;
    CliServer::SetReplyFunctionForTest(saved);
}

}  // namespace
}  // namespace pyr::cli::test
