// pyr-cli-harness --log FILE
//
// The command socket as a process: registers the command table on the main thread, fills the firewall engine
// (simulated filters, rule counters, a threshold monitor), the IPFIX configuration manager (through its monitor
// callbacks) and one alarm feature, blocks SIGINT and SIGTERM, runs the command-socket thread on the host root that
// PYR_HOST_ROOT names and waits for a stop signal as the daemon's main does. Every log line goes to FILE.
//
// Test-only commands: "test/throw" throws from its handler; "test/signals" names the disposition of SIGTERM,
// SIGINT, SIGHUP (the harness's own handler counts it) and SIGALRM, and the SIGHUPs counted.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>

#include "FakeDfwStartup.h"
#include "IpfixProfileSupport.h"
#include "TarnRecordBuilder.h"
#include "cli/CliServer.h"
#include "cli/CommonCliServer.h"
#include "core/FileLogSink.h"
#include "core/Logger.h"
#include "core/ovs/OvsLibrary.h"
#include "dfw/CDFWCollector.h"
#include "dfw/FilterTable.h"
#include "dfw/ThresholdMonitor.h"
#include "ipfix/TarnIpfixConfigManager.h"
#include "monitoring/AlarmManager.h"
#include "platform/sim/SimHost.h"

namespace {

using pyr::cli::CliServer;

volatile sig_atomic_t g_hups = 0;
void CountHup(int) { g_hups = g_hups + 1; }

void Throw(unixctl_conn*, int, const char*[], void*) { throw std::runtime_error("harness fault"); }

const struct {
    int number;
    const char* name;
} kSignals[] = {{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}, {SIGALRM, "SIGALRM"}};
// Each signal's handler as the harness left it before the library was prepared.
void (*g_initial[4])(int);

void (*HandlerOf(int number))(int) {
    struct sigaction action;
    sigaction(number, nullptr, &action);
    return action.sa_handler;
}

// Each signal's disposition now, the signals whose disposition changed since start-up, and the SIGHUPs counted.
void Signals(unixctl_conn* conn, int, const char*[], void*) {
    json* reply = json_object_create();
    json* changed = json_array_create_empty();
    for (size_t i = 0; i < 4; ++i) {
        void (*handler)(int) = HandlerOf(kSignals[i].number);
        const char* kind = handler == SIG_DFL     ? "default"
                           : handler == SIG_IGN   ? "ignore"
                           : handler == &CountHup ? "harness"
                                                  : "other";
        json_object_put_string(reply, kSignals[i].name, kind);
        if (handler != g_initial[i]) json_array_add(changed, json_string_create(kSignals[i].name));
    }
    json_object_put(reply, "changed", changed);
    json_object_put(reply, "hups", json_integer_create(g_hups));
    CliServer::ReplyJson(conn, reply);
}

void StopCalled() { PYR_LOG(4).subcomp("agg-service").put("harness: dfwStatsStop called"); }

void FillFirewall() {
    pyr::sim::FirewallState state;
    for (const char* name : {"filter-a", "filter-b"}) {
        pyr::sim::FirewallFilter filter;
        const std::string suffix = std::string(name).substr(7);
        filter.record = pyr::test::FilterRecord(name, "vif-" + suffix, "", "lsp-" + suffix);
        filter.dropCounters = {{40, 7}, {41, 9}};
        state.filters.push_back(filter);
    }
    pyr::sim::SimHost::Instance().SetFirewall(std::move(state));
    pyr::dfw::FilterTable::GetInstance()->UpdateFilters();
    pyr::dfw::CDFWCollector::GetInstance()->UpdateKifStats();
    pyr::dfw::CDFWCollector::GetInstance()->SetStats(
        {{1, {5, 50, 1, 1, 0}}, {7, {10, 2000, 3, 4, 0}}, {9, {0, 0, 0, 0, 4}}});
}

// One collector configuration, one profile on vif-a, vif-b and a container that a port's relation resolves.
void FillIpfix() {
    using namespace pyr::test;
    pyr::ipfix::CTarnIpfixConfigManager* manager = pyr::ipfix::CTarnIpfixConfigManager::GetInstance();
    const quorin::pyr::keeldb::MonitorUpdateMsg updates[] = {
        StoreUpdate(61, CollectorValue(9, {4739})),
        StoreUpdate(1, SwitchValue(0x30)),
        StoreUpdate(2, PortValue(0x20, "vif-p", 0x30)),
        StoreUpdate(31, ContainerValue(0xabcdef)),
        StoreUpdate(130, RelationValue(0x20, {0xabcdef})),
        StoreUpdate(
            62,
            ProfileValue(
                ProfileShape(1).Priority(2).Domain(3).Collector(9).Vifs({"vif-a", "vif-b"}).Containers({0xabcdef}))),
    };
    for (const auto& update : updates) manager->monitorCallback(update);
    manager->barrierCallback();
    std::vector<std::string> filters{"vif-a", "vif-b"};
    manager->UpdateFilters(filters);
}

void FillAlarms() {
    pyr::AlarmManager::CreateInstance();
    pyr::AlarmFeatureConfig config;
    config.featureId = 31;
    pyr::AlarmEventTypeConfig cpu;
    cpu.eventTypeId = 1;
    cpu.threshold = 75;
    config.eventTypes[1] = cpu;
    pyr::AlarmEventTypeConfig heap = cpu;
    heap.eventTypeId = 3;
    config.eventTypes[3] = heap;
    std::shared_ptr<pyr::Feature> feature = pyr::AlarmManager::GetInstance()->RegisterFeature(config);
    feature->RegisterInstance(1, "dfw-cpu");
    feature->RegisterInstance(3, "heap\"x");
    feature->Run();
}

// The firewall's CPU monitor with a few samples.
void FillThresholds() {
    pyr::dfw::ThresholdManager& manager = *pyr::dfw::ThresholdManager::GetInstance().manager;
    manager.CreateMonitor(pyr::dfw::ThresholdMonitor("dfw-cpu", pyr::dfw::kMonitorDfwCpu, 90, 2));
    for (uint32_t value : {20, 95, 40}) manager.UpdateMonitor("dfw-cpu", value, 0, 0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || std::strcmp(argv[1], "--log") != 0) {
        std::fprintf(stderr, "usage: %s --log FILE\n", argv[0]);
        return 2;
    }
    FILE* log = std::fopen(argv[2], "a");
    if (log == nullptr) {
        std::perror(argv[2]);
        return 1;
    }
    pyr::FileLogSink sink(log);
    pyr::Logger::SetTestSink(&sink);
    pyr::Logger::logLevel = 5;

    // The harness's own SIGHUP disposition, in place before the library is prepared.
    struct sigaction hup {};
    hup.sa_handler = &CountHup;
    sigemptyset(&hup.sa_mask);
    sigaction(SIGHUP, &hup, nullptr);
    for (size_t i = 0; i < 4; ++i) g_initial[i] = HandlerOf(kSignals[i].number);

    pyr::cli::test::FakeDfwStartup::onStop = &StopCalled;
    CliServer::GetInstance()->RegisterCommands();
    CliServer::Register<&Throw>("test/throw", "", 0, 0, nullptr);
    CliServer::Register<&Signals>("test/signals", "", 0, 0, nullptr);

    FillFirewall();
    FillIpfix();
    FillAlarms();
    FillThresholds();

    // Blocked before the command thread starts, so that it inherits the mask and sigwait alone takes them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    pthread_t thread;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    if (pthread_create(&thread, &attributes, &pyr::cli::ExporterCommonCliThread, nullptr) != 0) {
        std::fprintf(stderr, "cannot start the command thread\n");
        return 1;
    }
    pthread_attr_destroy(&attributes);

    int received = 0;
    sigwait(&stopSignals, &received);
    PYR_LOG(4).subcomp("agg-service").put("harness: received signal %d, stopping", received);
    return 0;
}
