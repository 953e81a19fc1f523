/*
 * Brings the firewall statistics up and down. dfwStatsInit hands the KeelDB holder to its
 * consumers and installs the certificate monitor, dfwStatsStart launches the worker threads, and
 * dfwStatsStop raises the stop flag, shuts flow analytics down and stops the provider of the
 * holder that init stored. The threads are detached, so the stop does not wait for them; the poll
 * and threshold loops leave when they next check the flag. A certificate change leads through
 * OnHostCertificateChanged to the same stop and then to process exit.
 */
#include "dfw/DfwStartup.h"

#include <atomic>
#include <cstring>
#include <exception>
#include <mutex>

#include "core/Locks.h"
#include "core/ProcessExit.h"
#include "dfw/CDFWCollector.h"
#include "dfw/CTarnIpReputationTable.h"
#include "dfw/DFWKPRService.h"
#include "dfw/DfwLog.h"
#include "dfw/DfwPeers.h"
#include "dfw/DfwPollThread.h"
#include "dfw/ThresholdMonitor.h"
#include "keeldb/KeelDbClientExporter.h"
#include "monitoring/CertKeyMonitor.h"
#include "platform/rpc/AsioPyrProvider.h"
#include "platform/tarnfw/TarnFWException.h"

namespace pyr::dfw {
namespace {

constexpr unsigned kThresholdSeconds = 10;
constexpr unsigned kRestartSeconds = 10;
constexpr const char* kHostCertPath = "/etc/quorin/pyr/host-cert.pem";
constexpr const char* kHostKeyPath = "/etc/quorin/pyr/host-privkey.pem";

// The holder is set on the start-up thread and read by the stop on the command-socket or a timer thread.
std::mutex holderMutex;
// Callers hold holderMutex while they use the reference.
boost::shared_ptr<pyr::keeldb::KeelDbClientExporter>& Holder() {
    static auto* holder = new boost::shared_ptr<pyr::keeldb::KeelDbClientExporter>();
    return *holder;
}

// Made once and never destroyed: its timer may still fire while the process exits.
pyr::CertKeyMonitor* certMonitor = nullptr;
// Read once, when the monitor is created; a later change does not affect an existing monitor.
std::atomic<uint32_t> certPeriodMs{60000};

Locks::Mutex startMutex;
std::atomic<uint8_t> started{0};

std::mutex creatorMutex;
DfwThreadCreator& Creator() {
    static auto* creator = new DfwThreadCreator();
    return *creator;
}

// Returns 0 or an error number, as pthread_create does, and does not report through errno. The
// callers detach the thread after a 0, so a replacement creator must then have stored a joinable
// thread.
int CreateThread(const char* name, pthread_t* thread, void* (*body)(void*)) {
    DfwThreadCreator creator;
    {
        std::lock_guard<std::mutex> lock(creatorMutex);
        creator = Creator();
    }
    if (creator) return creator(name, thread, body);
    pthread_attr_t attributes;
    int rc = pthread_attr_init(&attributes);
    if (rc != 0) return rc;
    rc = pthread_create(thread, &attributes, body, nullptr);
    pthread_attr_destroy(&attributes);
    return rc;
}

// The aggregation-service runner: a provider made and given back, nothing lasting.
void* aggSvcThread(void*) {
    pyr::AsioPyrProvider::Options options;
    options.dedicatedThread = true;
    pyr::AsioPyrProvider provider(options, std::string());
    return nullptr;
}

void* opsStackPollThr(void*) {
    // The temporary shared_ptr lives until the call returns, so the peer cannot be destroyed while
    // its loop runs. A peer registered later is not picked up by this thread.
    DfwPeers::Ipfix()->StackPollThread();
    return nullptr;
}

}  // namespace

void SetDfwThreadCreatorForTest(DfwThreadCreator creator) {
    std::lock_guard<std::mutex> lock(creatorMutex);
    Creator() = std::move(creator);
}

void SetCertMonitorPeriodForTest(uint32_t periodMs) { certPeriodMs = periodMs; }

void ResetDfwStartForTest() {
    // Stops no threads. Those of an earlier start should have ended by now, because clearing the
    // flag would let them carry on.
    started = 0;
    SetDfwStopFlag(0);
    std::lock_guard<std::mutex> lock(holderMutex);
    Holder().reset();
}

void dfwRegisterCLI() {
    DFW_LOG(dfw_log::kInfo).put("%s called", "dfwRegisterCLI");
    std::shared_ptr<CliPeer> cli = DfwPeers::Cli();
    cli->GetInstance();
    cli->RegisterCommands();
}

int dfwStatsInit(const boost::shared_ptr<pyr::keeldb::KeelDbClientExporter>& holder) {
    // One reference is kept so that Init and SetKeeldbClient reach the same peer even if the
    // registered one is replaced in between.
    std::shared_ptr<FlowAnalyticsPeer> flowAnalytics = DfwPeers::FlowAnalytics();
    flowAnalytics->Init(false);
    DfwPeers::Ipfix()->SetKeeldbClient(holder);
    flowAnalytics->SetKeeldbClient(holder);
    CTarnIpReputationTable::GetInstance()->SetKeeldbClient(holder);
    ThresholdManager::GetInstance();
    DFW_LOG(dfw_log::kVerbose).put("TARN Threshold Manager started.");
    // Creates the KPR service with monitors for the profiles registered so far, so the profile
    // clients must have registered before dfwStatsInit.
    CDFWKPRService::GetInstance()->SetKeeldbClient(holder);
    {
        std::lock_guard<std::mutex> lock(holderMutex);
        Holder() = holder;
    }
    // Made at most once, and only if the holder has a provider to lend its timers. A second init
    // replaces the stored holder but keeps the first monitor. The pointer has no lock, so init
    // must not run on two threads at once.
    if (certMonitor == nullptr && holder && holder->provider_) {
        certMonitor = new pyr::CertKeyMonitor(&holder->provider_->timers(), certPeriodMs.load(),
                                              &OnHostCertificateChanged, kHostCertPath, kHostKeyPath);
        certMonitor->Run();
        DFW_LOG(dfw_log::kInfo).put("Installed certificate/key monitor.");
    }
    return 0;
}

int dfwStatsStart(bool startAggSvcThread) {
    // Used only to find out early whether attributes can be initialised; CreateThread sets up its
    // own.
    pthread_attr_t attributes;
    if (int rc = pthread_attr_init(&attributes)) {
        DFW_LOG_ERROR("QEN11006").put("Failed to create thread attributes.\n");
        return rc;
    }
    pthread_attr_destroy(&attributes);
    {
        // Held across the check and the launches, so two concurrent starts cannot both pass the
        // check. A refused start returns before the opsStackPollThr launch as well.
        Locks::ScopedLock lock(startMutex);
        if (started.load() != 0) {
            DFW_LOG_ERROR("QEN11006").put("start failed - already started.\n");
            return -1;
        }
        pthread_t thread;
        int rc = CreateThread("dfwStatsPollThread", &thread, &dfwStatsPollThread);
        if (rc != 0) {
            DFW_LOG_ERROR("QEN11006").put("Launching polling thread failed with rc(%d).\n", rc);
        } else {
            DFW_LOG(dfw_log::kInfo).put("Launching polling thread completed.\n");
            pthread_detach(thread);
            if (startAggSvcThread) {
                rc = CreateThread("aggSvcThread", &thread, &aggSvcThread);
                // A failure here is only logged; rc is overwritten by the next launch, which goes
                // ahead regardless.
                if (rc != 0) {
                    DFW_LOG_ERROR("QEN11006").put("Launching AggSvc thread failed with rc(%d).\n", rc);
                } else {
                    DFW_LOG(dfw_log::kInfo).put("Launching AggSvc thread completed.\n");
                    pthread_detach(thread);
                }
            }
            rc = CreateThread("dfwThMonitorThread", &thread, &dfwThMonitorThread);
            if (rc != 0) {
                DFW_LOG_ERROR("QEN11006").put("Launching threshold monitor thread failed with rc(%d).\n", rc);
            } else {
                DFW_LOG(dfw_log::kInfo).put("Launching threshold monitor thread completed.\n");
                pthread_detach(thread);
                // Reached only when both the poll thread and the threshold thread were launched.
                started = 1;
            }
        }
    }
    pthread_t thread;
    // The result of this launch alone decides the return value from here on. Failures of the
    // launches above show only in the log and in IsDfwStarted.
    int rc = CreateThread("opsStackPollThr", &thread, &opsStackPollThr);
    if (rc != 0) {
        char text[128];
        // This form of strerror_r returns the message pointer, which need not point into text, so
        // the result is what gets logged.
        const char* message = strerror_r(rc, text, sizeof text);
        DFW_LOG_ERROR("QEN11006").put("Launching opsStackPollThr thread failed with rc (%d) error %s\n", rc, message);
        return rc;
    }
    pthread_detach(thread);
    DFW_LOG(dfw_log::kInfo).put(" OpsStackPollThr thread launch completed.\n");
    return 0;
}

int dfwStatsStop() {
    DfwPeers::Cli()->GetInstance();
    // Raised before the teardown below, so loops that wake meanwhile already see it. started stays
    // 1, so IsDfwStarted remains true and a later dfwStatsStart returns -1.
    SetDfwStopFlag(1);
    DfwPeers::FlowAnalytics()->Deinit();
    boost::shared_ptr<pyr::keeldb::KeelDbClientExporter> holder;
    {
        std::lock_guard<std::mutex> lock(holderMutex);
        // Copied so that holderMutex is not held during StopAndWait, which can block.
        holder = Holder();
    }
    if (holder && holder->provider_) {
        // Called on one of its own timer threads (the certificate restart) the provider leaves that thread
        // running, so the caller goes on to its exit.
        boost::shared_ptr<pyr::AsioPyrProvider> provider = holder->provider_;
        provider->StopAndWait(true);
    }
    DFW_LOG(dfw_log::kVerbose).put("completed\n");
    return 0;
}

bool IsDfwStarted() { return started.load() != 0; }

void* dfwThMonitorThread(void*) {
    ThresholdManager::Instance& instance = ThresholdManager::GetInstance();
    for (;;) {
        try {
            ThresholdManager::MonitorThresholds(instance);
        } catch (const TarnFirewall::CTarnFWException& e) {
            // Unlike in the poll thread, this exception does not end the loop; the next pass comes
            // after the usual sleep.
            DFW_LOG(dfw_log::kWarning).put("Exception: %s\n. Continue threshold monitoring loop", e.what());
        } catch (const std::exception& e) {
            DFW_LOG(dfw_log::kWarning).put("Caught std exception %s", e.what());
        } catch (...) {
            DFW_LOG(dfw_log::kWarning).put("ipfix:Caught unknown exception");
        }
        DfwSleep(kThresholdSeconds);
        if (GetDfwStopFlag()) break;
    }
    DFW_LOG(dfw_log::kWarning).put("Exiting %s", "dfwThMonitorThread");
    return nullptr;
}

void OnHostCertificateChanged() {
    if (DfwPeers::FlowAnalytics()->IsFlowExportEnabled()) {
        DFW_LOG(dfw_log::kInfo).put("Host certificate or key was changed. Exiting and restarting exporter.");
        CDFWCollector::GetInstance()->SetStopping();
        dfwStatsStop();
        // The loops check the flag after 10-second sleeps, so this wait gives them about one
        // interval to leave. A long cycle may outlast it.
        DfwSleep(kRestartSeconds);
        pyr::ExitProcess(0);
        // Keeps the "Ignored" record below from being written should ExitProcess return.
        return;
    }
    DFW_LOG(dfw_log::kVerbose).put("Host certificate or key was changed. LUMO was not enabled. Ignored.");
}

}  // namespace pyr::dfw
