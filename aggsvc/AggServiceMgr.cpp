#include "aggsvc/AggServiceMgr.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <boost/make_shared.hpp>
#include <cerrno>

#include "aggsvc/AggSvcLog.h"
#include "aggsvc/AggSvcQenClient.h"
#include "core/CommandRunner.h"
#include "core/Logger.h"
#include "core/WorkGroup.h"
#include "monitoring/StatusSource.h"
#include "monitoring/StatusSourceImpl.h"
#include "monitoring/VigClientWrapper.h"
#include "platform/host/SNUtil.h"
#include "platform/rpc/AsioPyrProvider.h"
#include "qen/QenClient.h"
#include "qen/SNProxyClientCommon.h"

using namespace aggsvc_log;

namespace {

std::atomic<AggServiceMgr*> g_instance{nullptr};
// Read by the SIGHUP reload on the main thread.
std::string g_configName;
std::atomic<bool> g_hupPending{false};
// The wake pipe of the main wait; the handlers write to it.
std::atomic<int> g_wakeWrite{-1};
int g_wakeRead = -1;

// Providers that a receive thread given up on by the stop may still use; kept for the process.
std::vector<std::unique_ptr<pyr::AsioPyrProvider>>& KeptProviders() {
    static auto* kept = new std::vector<std::unique_ptr<pyr::AsioPyrProvider>>;
    return *kept;
}

AggServiceMgr::ClientFactory& ClientFactoryRef() {
    static AggServiceMgr::ClientFactory factory;
    return factory;
}

AggServiceMgr::StatusSourceFactory& StatusSourceFactoryRef() {
    static AggServiceMgr::StatusSourceFactory factory;
    return factory;
}

void Wake() noexcept {
    int fd = g_wakeWrite.load();
    if (fd >= 0) {
        int saved = errno;
        char byte = 0;
        (void)!::write(fd, &byte, 1);
        errno = saved;
    }
}

bool OpenWakePipe() {
    if (g_wakeWrite.load() >= 0) {
        return true;
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        return false;
    }
    g_wakeRead = fds[0];
    g_wakeWrite.store(fds[1]);
    return true;
}

void DrainWakePipe() {
    char buffer[64];
    while (::read(g_wakeRead, buffer, sizeof buffer) > 0) {
    }
}

void SetDisposition(int signo, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = handler == SIG_IGN ? 0 : SA_RESTART;
    sigaction(signo, &action, nullptr);
}

const char* LevelName(int level) {
    switch (level) {
        case 4:
            return "info";
        case 5:
            return "debug";
        case 6:
            return "trace";
        default:
            return "invalid";
    }
}

}  // namespace

AggServiceMgr::AggServiceMgr(const VerticalList& verticals,
                             const boost::shared_ptr<pyr::StatusSource::StatusSource>& statusSource,
                             const boost::shared_ptr<pyr::AggSvc::VigClientWrapper>& wrapper)
    : statusSource_(statusSource), wrapper_(wrapper) {
    static const char* const kName = "AggServiceMgr";
    if (verticals.empty()) {
        AGG_LOG(kError).tag("errorCode:QEN10045").put("[%s] Vertical list is empty", kName);
        throw VerticalInitException("Empty vertical list");
    }
    AGG_LOG(kInfo).put("Adding %zd verticals", static_cast<ssize_t>(verticals.size()));
    for (const boost::shared_ptr<Vertical>& vertical : verticals) {
        if (!vertical || vertical->name.empty()) {
            AGG_LOG(kError).tag("errorCode:QEN10046").put("[%s] Null vertical object or empty vertical name", kName);
            throw VerticalInitException("Vertical object or vertical name is empty");
        }
        if (clients_.count(vertical->name) != 0) {
            AGG_LOG(kError)
                .tag("errorCode:QEN10047")
                .put("[%s] Vertical with name %s is already registered", kName, vertical->name.c_str());
            throw VerticalInitException("Duplicate entries in vertical list");
        }
        AGG_LOG(kInfo).put("Adding vertical %s", vertical->name.c_str());
        const ClientFactory& factory = ClientFactoryRef();
        boost::shared_ptr<AggServiceClient> client =
            factory ? factory(vertical, statusSource_, wrapper_)
                    : boost::make_shared<AggServiceClient>(vertical, statusSource_, wrapper_);
        vertical->Register(client);
        AGG_LOG(kInfo).put("Added vertical %s", vertical->name.c_str());
        clients_.emplace(vertical->name, client);
    }
    stop_.store(0);
}

AggServiceMgr::~AggServiceMgr() = default;

void AggServiceMgr::CreateInstance(const VerticalList& verticals, bool flag) {
    if (g_instance.load() != nullptr) {
        return;
    }
    const StatusSourceFactory& sourceFactory = StatusSourceFactoryRef();
    boost::shared_ptr<pyr::StatusSource::StatusSource> statusSource =
        sourceFactory ? sourceFactory() : boost::make_shared<pyr::StatusSource::StatusSourceImpl>();
    auto wrapper = boost::make_shared<pyr::AggSvc::VigClientWrapper>();
    wrapper->SetStatusSource(statusSource);
    auto* manager = new AggServiceMgr(verticals, statusSource, wrapper);
    manager->createFlag_ = flag;
    g_instance.store(manager);
}

AggServiceMgr* AggServiceMgr::GetInstance() { return g_instance.load(); }

void AggServiceMgr::SetClientFactoryForTest(ClientFactory factory) { ClientFactoryRef() = std::move(factory); }

void AggServiceMgr::SetStatusSourceFactoryForTest(StatusSourceFactory factory) {
    StatusSourceFactoryRef() = std::move(factory);
}

void AggServiceMgr::ResetForTest() {
    delete g_instance.exchange(nullptr);
    pyr::ResumeCommandsForTest();
    ClientFactoryRef() = nullptr;
    StatusSourceFactoryRef() = nullptr;
}

void AggServiceMgr::OnStopSignal(int signo) {
    if (signo != SIGINT && signo != SIGTERM) {
        return;
    }
    if (AggServiceMgr* manager = g_instance.load()) {
        manager->stop_.store(1);
    }
    Wake();
}

void AggServiceMgr::OnSigHup(int signo) {
    if (signo == SIGHUP) {
        g_hupPending.store(true);
        Wake();
    }
}

void AggServiceMgr::OnSigUsr1(int /*signo*/) { Wake(); }

void AggServiceMgr::ReloadLogLevel(const std::string& component) {
    int level = pyr::GetLogLevelFromConfig(component);
    if (level == -1) {
        return;
    }
    pyr::Logger::logLevel = level;
    if (level > 3) {
        AGG_LOG(kInfo).put("Changing %s log level to %s\n", component.c_str(), LevelName(level));
    }
}

int AggServiceMgr::Start(const std::string& programName) {
    static const char* const kName = "Start";
    g_configName = programName;
    pyr::AsioPyrProvider::Options optionsA;
    optionsA.dedicatedThread = true;
    auto providerA = std::make_unique<pyr::AsioPyrProvider>(optionsA, "");
    auto providerB = std::make_unique<pyr::AsioPyrProvider>(pyr::AsioPyrProvider::Options(), "");

    OpenWakePipe();
    SetDisposition(SIGPIPE, SIG_IGN);
    SetDisposition(SIGHUP, &AggServiceMgr::OnSigHup);
    SetDisposition(SIGTSTP, SIG_IGN);
    SetDisposition(SIGCONT, SIG_IGN);
    SetDisposition(SIGUSR2, SIG_IGN);
    SetDisposition(SIGUSR1, &AggServiceMgr::OnSigUsr1);
    SetDisposition(SIGINT, &AggServiceMgr::OnStopSignal);
    SetDisposition(SIGTERM, &AggServiceMgr::OnStopSignal);
    // The main thread takes the signals it waits for, whatever mask it inherited.
    sigset_t waited;
    sigemptyset(&waited);
    for (int signo : {SIGHUP, SIGINT, SIGTERM, SIGUSR1}) {
        sigaddset(&waited, signo);
    }
    pthread_sigmask(SIG_UNBLOCK, &waited, nullptr);

    AGG_LOG(kInfo).put("[%s] Start AggServiceMgr", kName);
    int rc = StartAllAggClients(providerA.get(), providerB.get());
    if (rc < 0) {
        AGG_LOG(kError).tag("errorCode:QEN10048").put("[%s] Failed to start AggServiceMgr", kName);
        // The clients set up so far hold threads and messaging clients on these providers.
        StopClients(setUp_);
        ReleaseProviders(providerA, providerB);
        return rc;
    }
    providerA->RunAsync(1);
    sleep(1);
    while (stop_.load() == 0) {
        struct pollfd wake {
            g_wakeRead, POLLIN, 0
        };
        if (::poll(&wake, 1, -1) < 0 && errno != EINTR) {
            break;
        }
        DrainWakePipe();
        if (g_hupPending.exchange(false)) {
            ReloadLogLevel(g_configName);
        }
    }
    // A vertical's thread inside a host tool or command would hold its client's stop until the tool ended: they
    // end first, and any started from now on at once.
    pyr::EndRunningCommands();
    StopAllAggClients();
    AGG_LOG(kInfo).put("[%s] Shutting down AggServiceMgr", kName);
    ReleaseProviders(providerA, providerB);
    return 0;
}

// The daemon's one teardown order. StopClients has stopped taking work: every dispatcher is joined, every
// messaging client closed and the message-agent layer's connections torn down. What still delivers into the
// clients is stopped and joined next, then the clients are released, then the providers they were built on:
//   1. the SmartNIC proxy's threads, which carry the stream-down and close notices of the teardown (and any call
//      still arriving) into the messaging clients, whose timers and timing live on provider B;
//   2. provider A's thread (the host-side clients' timers);
//   3. the receive threads that Close leaves running (a SmartNIC's), each joined before its messaging client
//      leaves the layer's registries;
//   4. the framework work group, built on provider A;
//   5. provider B, then provider A.
// A receive thread that its stop gave up on (QEN10061, QEN10062) may still be inside a vertical and come back to
// its messaging clients, their timers and metrics: while one runs, the work group and both providers stay for
// the rest of the process, which is ending anyway.
void AggServiceMgr::ReleaseProviders(std::unique_ptr<pyr::AsioPyrProvider>& providerA,
                                     std::unique_ptr<pyr::AsioPyrProvider>& providerB) {
    if (boost::shared_ptr<pyr::SNProxyClientCommon> proxy = pyr::SNProxyClientCommon::getInstance()) {
        proxy->JoinThreads();
    }
    providerA->StopAndWait(true);
    AggSvcQenClient::RemoveAll();
    if (AggSvcQenClient::AbandonedRxThreadRuns()) {
        KeptProviders().push_back(std::move(providerB));
        KeptProviders().push_back(std::move(providerA));
        return;
    }
    pyr::frameworkWorkGroup = pyr::intrusive_ptr<pyr::WorkGroup>();
    providerB.reset();
    providerA.reset();
}

int AggServiceMgr::StartAllAggClients(pyr::AsioPyrProvider* providerA, pyr::AsioPyrProvider* providerB) {
    static const char* const kName = "StartAllAggClients";
    pyr::InitFrameworkWorkGroup(providerA);
    pyr::QenClient::Start("AggSvc", "tcp://127.0.0.1:9004", "tcp://127.0.0.1:4096");
    AGG_LOG(kInfo).put("Starting %zd AggSvc clients", static_cast<ssize_t>(clients_.size()));
    setUp_.clear();
    for (const auto& [name, client] : clients_) {
        AGG_LOG(kInfo).put("[%s] Starting AggSvc client: %s", kName, name.c_str());
        setUp_.push_back(name);
        int rc = client->SetupAggServiceClient(providerA, providerB);
        if (rc < 0) {
            AGG_LOG(kError)
                .tag("errorCode:QEN10049")
                .put("[%s] SetupAggServiceClient failed for app %s", kName, name.c_str());
            return rc;
        }
        AGG_LOG(kInfo).put("[%s] AggSvc client[%s] created", kName, name.c_str());
    }
    for (const auto& [name, client] : clients_) {
        int rc = client->OpenAggServiceClient();
        if (rc < 0) {
            AGG_LOG(kError)
                .tag("errorCode:QEN10049")
                .put("[%s] OpenAggServiceClient failed for app %s", kName, name.c_str());
            return rc;
        }
        AGG_LOG(kInfo).put("[%s] AggSvc client[%s] started", kName, name.c_str());
    }
    if (SNUtil::GetNodePersona() != 3) {
        boost::shared_ptr<pyr::SNProxyClientCommon> proxy = pyr::SNProxyClientCommon::getInstance();
        if (proxy && proxy->numSmartNICs_ >= 1) {
            proxy->Start();
            AGG_LOG(kInfo).put("[%s] SNProxyClientCommon for AggSvc client started", kName);
        }
    }
    return 0;
}

void AggServiceMgr::StopClients(const std::vector<std::string>& names) {
    static const char* const kName = "StopAllAggClients";
    AGG_LOG(kInfo).put("Stopping %zd AggSvc clients", static_cast<ssize_t>(names.size()));
    for (const std::string& name : names) {
        AGG_LOG(kInfo).put("[%s] Stopping AggSvc client: %s", kName, name.c_str());
        clients_.at(name)->Stop();
        AGG_LOG(kInfo).put("[%s] AggSvc client[%s] stopped", kName, name.c_str());
        pyr::QenClient::Stop();
    }
}

void AggServiceMgr::StopAllAggClients() {
    std::vector<std::string> names;
    for (const auto& entry : clients_) {
        names.push_back(entry.first);
    }
    StopClients(names);
}
