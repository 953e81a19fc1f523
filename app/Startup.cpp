/*
 * Runs the daemon from its signal set-up to the end of the manager's run loop and returns the
 * resulting status. RunDaemon calls the steps in a fixed order on one thread: the database holder
 * is created before the monitor thread that copies it, the verticals are built from that holder
 * and the shared demux, and the manager receives their list before the database client starts.
 * Long-lived objects sit in heap-allocated statics, and one helper launches the detached threads.
 * Calls that a test can replace go through Or, which falls back to the real function.
 */
#include "app/Startup.h"

#include <signal.h>

#include <boost/make_shared.hpp>
#include <cstring>
#include <memory>

#include "aggsvc/AggServiceMgr.h"
#include "app/CommandSocketPeer.h"
#include "cli/CommonCliServer.h"
#include "core/Logger.h"
#include "core/StringFormat.h"
#include "core/ovs/OvsLibrary.h"
#include "dfw/DFWVerticalImpl.h"
#include "dfw/DfwPeers.h"
#include "dfw/DfwStartup.h"
#include "dfw/IpReputationDataService.h"
#include "dfw/startup/DfwProcessStart.h"
#include "keeldb/KeelDbClientExporter.h"
#include "monitoring/AlarmManager.h"
#include "platform/host/SNDemuxUtil.h"
#include "platform/host/SNUtil.h"
#include "verticals/logical/DlbExporter.h"
#include "verticals/logical/L2Exporter.h"
#include "verticals/logical/L3Exporter.h"
#include "verticals/node/FabricVerticalImpl.h"
#include "verticals/node/HyvHostNodeStatusVertical.h"
#include "verticals/node/PnicBondReporter.h"
#include "verticals/node/TransportNodeStatusReporter.h"
#include "verticals/node/TunnelReporter.h"

#define CORE_LOG(level) PYR_LOG(level).subcomp("agg-service")

namespace pyr::app {
namespace {

// Built during this unit's static initialisation, so a static initialiser in another unit must not
// rely on BuildNumberText.
const std::string g_buildNumberText = pyr::string_format("tracquet: Build Number: %s", GetBuildNumber());

// Set on the main thread before the configuration-database thread starts, read by that thread; never destroyed.
KeelDbHolder& Holder() {
    // The pointer is static and the holder is on the heap, so no destructor runs at exit. It
    // starts empty until CreateKeelDbHolder assigns it.
    static auto* holder = new KeelDbHolder();
    return *holder;
}

// What RunDaemon makes, for the rest of the process: the verticals are called from the clients' threads and from
// the configuration-database thread until the process ends.
struct Daemon {
    boost::shared_ptr<pyr::smartnic::demux::SNDemuxUtil> demux;
    Verticals verticals;
    std::vector<boost::shared_ptr<Vertical>> list;
    std::string programName;
};

boost::shared_ptr<HyvHostNodeStatusVertical> MakeHostNodeVertical() {
    auto vertical = boost::make_shared<HyvHostNodeStatusVertical>("HostNodeStatusVertical");
    vertical->Init();
    return vertical;
}

void StartKeelDbClient(const KeelDbHolder& holder) { holder->client_->Start(); }

int RunManager(const std::string& programName) { return AggServiceMgr::GetInstance()->Run(programName); }

StartupFunctions& Functions() {
    // All members start null, which makes Or choose the real calls. Access takes no lock, so
    // replace the functions only while no other thread is in the start-up.
    static StartupFunctions functions;
    return functions;
}

// The replaced function, or the real one (which may be noexcept).
template <typename F, typename Real>
F Or(F replaced, Real real) {
    // F is deduced from the replacement pointer alone. A noexcept function has its own pointer
    // type since C++17, and the cast brings it to F.
    return replaced != nullptr ? replaced : static_cast<F>(real);
}

// One row of the starters' table: the texts take the starter's name, and on failure the error's text.
struct ThreadStarter {
    const char* name;
    void* (*entry)(void*);
    // Attached to the two failure messages only; the success message is logged without it.
    const char* tag;
    const char* attributeFailure;
    const char* launchFailure;
    const char* launched;
};

void StartDetachedThread(const ThreadStarter& starter) {
    const StartupFunctions& functions = Functions();
    pthread_attr_t attributes;
    // The pthread calls return the error number instead of setting errno, which is why strerror is
    // given rc.
    int rc = Or(functions.threadAttrInit, &pthread_attr_init)(&attributes);
    if (rc != 0) {
        CORE_LOG(2).tag(starter.tag).put(starter.attributeFailure, starter.name, std::strerror(rc));
        return;
    }
    pthread_t thread;
    // The thread receives only the entry pointer and a null argument, so the starter may be a
    // temporary that is gone before the thread runs.
    rc = Or(functions.threadCreate, &pthread_create)(&thread, &attributes, starter.entry, nullptr);
    // The attributes are needed only during the create call, so they are released here whether or
    // not it succeeded.
    pthread_attr_destroy(&attributes);
    if (rc != 0) {
        CORE_LOG(2).tag(starter.tag).put(starter.launchFailure, starter.name, std::strerror(rc));
        return;
    }
    // Nothing joins these threads; detaching lets the system reclaim their resources when an entry
    // returns.
    pthread_detach(thread);
    CORE_LOG(4).put(starter.launched, starter.name);
}

}  // namespace

const char* GetBuildNumber() { return PYR_BUILD_NUMBER; }

const std::string& BuildNumberText() { return g_buildNumberText; }

std::string ProgramName(const char* argv0) {
    if (argv0 == nullptr) return std::string();
    std::string name(argv0);
    size_t slash = name.rfind('/');
    // A path ending in a slash leaves an empty name here, and the search below then finds nothing
    // and returns the empty string.
    if (slash != std::string::npos) name.erase(0, slash + 1);
    static const char* const kBlanks = " \t\n\v\f\r";
    size_t first = name.find_first_not_of(kBlanks);
    if (first == std::string::npos) return std::string();
    // For "/opt/ abc " the name is now " abc ": first is 1, the last non-blank is at 3, and the
    // length 3 - 1 + 1 = 3 gives "abc".
    return name.substr(first, name.find_last_not_of(kBlanks) - first + 1);
}

void IgnoreSigpipe() {
    struct sigaction action {};
    // With the signal ignored, writing to a closed connection fails with EPIPE, which the writer
    // has to handle.
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    sigaction(SIGPIPE, &action, nullptr);
}

KeelDbHolder GetKeelDbHolder() { return Holder(); }

void CreateKeelDbHolder() {
    Holder() = boost::make_shared<pyr::keeldb::KeelDbClientExporter>(false, false);
    CORE_LOG(4).put("[Core][%s] keeldb client is created", "main");
}

void* KeeldbClientMonitorThread(void*) {
    // The local copy keeps the exporter alive while the loop runs. An empty holder ends the thread
    // at once, so the holder must be created before this thread starts.
    KeelDbHolder holder = Holder();
    if (holder) {
        CORE_LOG(4).put("[Core][%s] keeldb client starting monitor", "KeeldbClientMonitorThread");
        holder->RunIoThread();
    }
    return nullptr;
}

void* IpReputationDataThread(void*) {
    CORE_LOG(4).put("[Core][%s] Starting IpReputationData server", "IpReputationDataThread");
    pyr::dfw::RunIpReputationDataServer(0);
    return nullptr;
}

void StartKeeldbClientMonitor() {
    StartDetachedThread({"StartKeeldbClientMonitor", &KeeldbClientMonitorThread, "errorCode:QENERR_INTERNAL_ERROR",
                         "[Core][%s] Initializing exporter keeldb client thread attribute failed with errno(%s).",
                         "[Core][%s] Launching exporter keeldb client monitor thread failed with errno(%s).",
                         "[Core][%s] Launching exporter keeldb client monitor thread completed."});
}

void StartExporterCommonCli() {
    StartDetachedThread({"StartExporterCommonCli", &pyr::cli::ExporterCommonCliThread, "errorCode:QEN12101",
                         "[Core][%s] Initializing exporter common CLI thread attribute failed with errno(%s).",
                         "[Core][%s] Launching exporter common CLI thread failed with errno(%s).",
                         "[Core][%s] Launching exporter common CLI thread completed."});
}

void StartIpReputationDataServer() {
    StartDetachedThread(
        {"StartIpReputationDataServer", &IpReputationDataThread, "errorCode:QENERR_INTERNAL_ERROR",
         "[Core][%s] Initializing exporter ip reputation server thread attribute failed with errno(%s).",
         "[Core][%s] Launching exporter ip reputation server thread failed with errno(%s).",
         "[Core][%s] Launching exporter ip reputation server thread completed."});
}

void RegisterCommandSocketPeer() { pyr::dfw::DfwPeers::SetCli(std::make_shared<CommandSocketPeer>()); }

void CreateAlarmManager() { pyr::AlarmManager::CreateInstance(); }

bool BuildVerticals(const KeelDbHolder& holder, const boost::shared_ptr<pyr::smartnic::demux::SNDemuxUtil>& demux,
                    Verticals& out) {
    // Order matters: the transport node reporter takes both of these reporters, and the L2
    // exporter takes the transport node reporter.
    out.bondReporter = boost::make_shared<PnicBondReporter>();
    out.tunnelReporter = boost::make_shared<TunnelReporter>();
    out.transportNode =
        boost::make_shared<TransportNodeStatusReporter>(holder, out.bondReporter, out.tunnelReporter, demux);
    out.l2 = boost::make_shared<L2Exporter>(holder, out.transportNode, demux);
    out.l3 = boost::make_shared<L3Exporter>(holder, demux);
    try {
        // Only this step is guarded; an exception from another constructor leaves the function.
        // After a failure here, the members assigned earlier stay set and the later ones are
        // untouched.
        out.hostNode = Or(Functions().makeHostNodeVertical, &MakeHostNodeVertical)();
    } catch (...) {
        CORE_LOG(3).put("[Core][%s] [%s] Exception while initializing HyvHostNodeStatusVertical in DPU", "main",
                        "main");
        return false;
    }
    out.dfw = boost::make_shared<pyr::dfw::DFWVerticalImpl>("DFWRuleStats");
    out.idps = boost::make_shared<pyr::dfw::IdpsVerticalImpl>("IDPSRuleStats");
    out.fabric = boost::make_shared<FabricVerticalImpl>("FabricStats");
    out.dlb = boost::make_shared<DlbExporter>(demux);
    return true;
}

std::vector<boost::shared_ptr<Vertical>> VerticalList(const Verticals& verticals) {
    // The bond and tunnel reporters are left out; they were handed to the transport node reporter
    // instead. The entries share ownership with the struct.
    return {verticals.l2,   verticals.l3,     verticals.hostNode,      verticals.dfw,
            verticals.idps, verticals.fabric, verticals.transportNode, verticals.dlb};
}

void StartFirewallStatistics(const KeelDbHolder& holder) {
    const StartupFunctions& functions = Functions();
    // The result is dropped, so a failure shows only in the log and does not change the status
    // RunDaemon returns.
    pyr::dfw::StartFirewallSide(
        holder, {Or(functions.statsInit, &pyr::dfw::dfwStatsInit), Or(functions.statsStart, &pyr::dfw::dfwStatsStart)});
}

int RunDaemon(int argc, char** argv) {
    // First, while no other thread runs: the library's fatal-signal set-up asks for that, and a signal sent to the
    // process meanwhile then reaches no thread but this one, which blocks it until the daemon's dispositions are back.
    pyr::ovs::InitOvsLibrary();
    IgnoreSigpipe();
    // A failure costs only the log-level signal, so the start-up continues.
    if (!pyr::InstallSigUser1Handler()) {
        CORE_LOG(3).put("[Core][%s] Cannot register handler to change log level", "main");
    }
    SNUtil::Init();
    CreateKeelDbHolder();
    StartKeeldbClientMonitor();

    // Kept reachable: nothing it holds is ever released.
    static auto* daemon = new Daemon();
    KeelDbHolder holder = Holder();
    daemon->demux = boost::make_shared<pyr::smartnic::demux::SNDemuxUtil>();
    // This dereferences the holder, so CreateKeelDbHolder must have run before it.
    daemon->demux->Init(holder->client_);

    // The peer has to be set before the next call, which registers the commands through it; the
    // command socket's thread starts only after that.
    RegisterCommandSocketPeer();
    pyr::dfw::dfwRegisterCLI();
    StartExporterCommonCli();
    CreateAlarmManager();

    // This return comes before the firewall statistics are started, so dfwStatsStop is not called
    // on this path.
    if (!BuildVerticals(holder, daemon->demux, daemon->verticals)) return 1;
    daemon->list = VerticalList(daemon->verticals);

    StartFirewallStatistics(holder);
    daemon->programName = ProgramName(argc > 0 ? argv[0] : nullptr);
    const StartupFunctions& functions = Functions();
    // The manager must exist before RunManager fetches it through GetInstance, and it is given the
    // complete list before the database client starts.
    Or(functions.createManager, &AggServiceMgr::CreateInstance)(daemon->list, false);
    Or(functions.startKeelDbClient, &StartKeelDbClient)(holder);
    StartIpReputationDataServer();
    // Blocks for the daemon's working life; the status is kept so that the stop below cannot
    // replace it.
    const int status = Or(functions.runManager, &RunManager)(daemon->programName);
    // The run loop has ended (SIGTERM, SIGINT or a failed start) and the process ends next: the firewall side stops
    // as the command socket's stop stops it, so that the flow-analytics producer first delivers what it holds or
    // logs each message as a failed delivery.
    Or(functions.statsStop, &pyr::dfw::dfwStatsStop)();
    return status;
}

StartupFunctions SetStartupFunctionsForTest(const StartupFunctions& functions) {
    // Copied before the overwrite so that a test can pass the result back and restore the earlier
    // set.
    StartupFunctions previous = Functions();
    Functions() = functions;
    return previous;
}

}  // namespace pyr::app
