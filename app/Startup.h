#pragma once

#include <pthread.h>

#include <boost/shared_ptr.hpp>
#include <string>
#include <vector>

class Vertical;
class PnicBondReporter;
class TunnelReporter;
class TransportNodeStatusReporter;
class L2Exporter;
class HyvHostNodeStatusVertical;
class FabricVerticalImpl;
class L3Exporter;
class DlbExporter;

namespace pyr::keeldb {
class KeelDbClientExporter;
}
namespace pyr::smartnic::demux {
class SNDemuxUtil;
}
namespace pyr::dfw {
class DFWVerticalImpl;
class IdpsVerticalImpl;
}  // namespace pyr::dfw

// The daemon's start-up, step by step, as main runs it (RunDaemon). Everything it makes lives for the rest of the
// process: detached threads use the holder and the verticals until the process ends, and the process ends through
// ExitProcess, which runs no static destructor under them.
namespace pyr::app {

using KeelDbHolder = boost::shared_ptr<pyr::keeldb::KeelDbClientExporter>;

// The build number fixed when the program is built, and the text the main unit's static initialisation makes of
// it ("tracquet: Build Number: <number>"), which nothing in the daemon reads.
const char* GetBuildNumber();
const std::string& BuildNumberText();

// The base name of argv[0] (all of it without a "/"), trimmed of blanks, tabs, newlines, vertical tabs, form feeds
// and carriage returns at both ends; empty for a null argv[0].
std::string ProgramName(const char* argv0);

// SIGPIPE ignored for the whole run: the command socket and the RPC connections serve long before the
// aggregation-service manager installs its own dispositions, and a client that goes away must not end the daemon.
void IgnoreSigpipe();

// The process-wide configuration-database holder: made once by CreateKeelDbHolder, never destroyed (its thread
// runs its provider until the process ends). Empty before.
KeelDbHolder GetKeelDbHolder();
void CreateKeelDbHolder();

// The three detached start-up threads (default attributes, create, detach); a failure is logged with the text of
// the returned error number and the start-up goes on without that thread.
void StartKeeldbClientMonitor();
void StartExporterCommonCli();
void StartIpReputationDataServer();
// Their entries besides the command socket's (cli's ExporterCommonCliThread).
void* KeeldbClientMonitorThread(void* unused);
void* IpReputationDataThread(void* unused);

// The command set of the command socket becomes the firewall side's command peer, so that dfwRegisterCLI
// registers it. On the main thread, before any thread but the signal worker runs.
void RegisterCommandSocketPeer();

void CreateAlarmManager();

// The verticals and reporters, held for the process.
struct Verticals {
    boost::shared_ptr<PnicBondReporter> bondReporter;
    boost::shared_ptr<TunnelReporter> tunnelReporter;
    boost::shared_ptr<TransportNodeStatusReporter> transportNode;
    boost::shared_ptr<L2Exporter> l2;
    boost::shared_ptr<L3Exporter> l3;
    boost::shared_ptr<HyvHostNodeStatusVertical> hostNode;
    boost::shared_ptr<pyr::dfw::DFWVerticalImpl> dfw;
    boost::shared_ptr<pyr::dfw::IdpsVerticalImpl> idps;
    boost::shared_ptr<FabricVerticalImpl> fabric;
    boost::shared_ptr<DlbExporter> dlb;
};

// Constructs them in the start-up's order, the host node vertical followed at once by its Init. False when the
// host node vertical threw (logged; nothing after it is made and the caller ends the start-up with status 1).
bool BuildVerticals(const KeelDbHolder& holder, const boost::shared_ptr<pyr::smartnic::demux::SNDemuxUtil>& demux,
                    Verticals& out);
// The list handed to the aggregation-service manager: L2, L3, host node, DFW, IDPS, fabric, transport node, DLB.
std::vector<boost::shared_ptr<Vertical>> VerticalList(const Verticals& verticals);

// The firewall statistics, IPFIX and flow analytics: dfwStatsInit with the holder and, when it succeeds,
// dfwStatsStart(false); a failure is logged and the start-up goes on.
void StartFirewallStatistics(const KeelDbHolder& holder);

// The whole start-up, the Open vSwitch library's set-up first; then the aggregation-service manager's run loop, whose
// result it returns (also 1 when the host node vertical failed), after the firewall side's stop (dfwStatsStop),
// which drains the Kafka producer.
int RunDaemon(int argc, char** argv);

// What the tests replace to reach the branches that cannot be reached from outside. Null members put the real
// calls back.
struct StartupFunctions {
    int (*threadAttrInit)(pthread_attr_t* attributes) = nullptr;
    int (*threadCreate)(pthread_t* thread, const pthread_attr_t* attributes, void* (*entry)(void*),
                        void* argument) = nullptr;
    int (*statsInit)(const KeelDbHolder& holder) = nullptr;
    int (*statsStart)(bool startAggSvcThread) = nullptr;
    int (*statsStop)() = nullptr;
    // Constructs the host node vertical with its name and runs its Init.
    boost::shared_ptr<HyvHostNodeStatusVertical> (*makeHostNodeVertical)() = nullptr;
    // AggServiceMgr::CreateInstance, the configuration-database client's Start and the manager's Run.
    void (*createManager)(const std::vector<boost::shared_ptr<Vertical>>& verticals, bool flag) = nullptr;
    void (*startKeelDbClient)(const KeelDbHolder& holder) = nullptr;
    int (*runManager)(const std::string& programName) = nullptr;
};
// Returns the functions in place before.
StartupFunctions SetStartupFunctionsForTest(const StartupFunctions& functions);

}  // namespace pyr::app
