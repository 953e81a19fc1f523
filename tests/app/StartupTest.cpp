/*
 * Exercises the daemon's start-up first in pieces, then as a whole. A test replaces some steps
 * through SetStartupFunctionsForTest, sets the globals its replacement functions read, calls the
 * start-up code and compares both the calls made and the log records captured. StartupTest gives
 * each test its own host root and log level; StartupVerticalsTest adds a database holder and a
 * demultiplexer for the tests that build verticals. The replaced functions and several globals are
 * shared by the process, so each TearDown puts the functions back and each test sets the globals
 * it relies on.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/make_shared.hpp>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Eventually.h"
#include "LogCapture.h"
#include "StartupSteps.h"
#include "TempPaths.h"
#include "aggsvc/Vertical.h"
#include "app/Startup.h"
#include "cli/CliServer.h"
#include "cli/CommonCliServer.h"
#include "core/HostFirewallQueue.h"
#include "dfw/DFWVerticalImpl.h"
#include "dfw/DfwStartup.h"
#include "keeldb/KeelDbClientExporter.h"
#include "platform/host/SNDemuxUtil.h"
#include "platform/rpc/AsioPyrProvider.h"
#include "platform/sim/SimHost.h"
#include "verticals/logical/DlbExporter.h"
#include "verticals/logical/L2Exporter.h"
#include "verticals/logical/L3Exporter.h"
#include "verticals/node/FabricVerticalImpl.h"
#include "verticals/node/HyvHostNodeStatusVertical.h"
#include "verticals/node/TransportNodeStatusReporter.h"

namespace pyr::app::test {
namespace {

using pyr::test::Eventually;

// A record of the start-up: its level name, its error code ("" without one) and its text.
struct Record {
    std::string level;
    std::string code;
    std::string text;
    // Lets a test compare whole vectors of records, so an extra, lacking or reordered record fails
    // as well as a wrong text.
    bool operator==(const Record& other) const {
        return level == other.level && code == other.code && text == other.text;
    }
};

// gtest finds this operator when a comparison fails and prints the records as text instead of raw
// bytes.
std::ostream& operator<<(std::ostream& out, const Record& record) {
    return out << record.level << " [" << record.code << "] " << record.text;
}

// Returns what lies between the first `open` and the next `close` after it. With open level=" and
// a closing quote, level="INFO" gives INFO. Without `open` the result is empty, which is how a
// record without an error code gets its "". Without `close` the length becomes huge and substr
// cuts it to the rest of the line.
std::string Between(const std::string& line, const std::string& open, char close) {
    size_t start = line.find(open);
    if (start == std::string::npos) return std::string();
    start += open.size();
    return line.substr(start, line.find(close, start) - start);
}

// Each test with a host root of its own: a database holder queues the IPFIX clean-up of the host's ruleset files.
class StartupTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(root_.path().empty());
        setenv("PYR_HOST_ROOT", root_.path().c_str(), 1);
        // The tests compare INFO records too, so the level must let them through. TearDown sets 4
        // whatever the level was before.
        pyr::Logger::logLevel = 6;
        sim::SimHost::Instance().Reset();
    }
    void TearDown() override {
        // The default functions come back first, so no replacement outlives the test that
        // installed it.
        SetStartupFunctionsForTest({});
        pyr::Logger::logLevel = 4;
        // The clean-up still queued would write below the root.
        HostFirewallQueue().WaitUntilIdleForTest();
        unsetenv("PYR_HOST_ROOT");
    }

    // The records whose text begins with "[Core]" (the start-up's own), in order.
    std::vector<Record> CoreRecords() const {
        std::vector<Record> records;
        for (const auto& entry : capture_.Entries()) {
            // The header's last field ends with a quote, a bracket and a blank; the text starts
            // three characters later. The first match counts, so the same characters inside the
            // text do no harm. A text shorter than six characters compares unequal and is skipped.
            size_t end = entry.line.find("\"] ");
            if (end == std::string::npos || entry.line.compare(end + 3, 6, "[Core]") != 0) continue;
            // An EXPECT, since gtest's ASSERT macros need a function returning void. A record with
            // another subcomponent fails the test but is still collected.
            EXPECT_NE(entry.line.find("subcomp=\"agg-service\""), std::string::npos) << entry.line;
            records.push_back({Between(entry.line, "level=\"", '"'), Between(entry.line, "errorCode=\"", '"'),
                               entry.line.substr(end + 3)});
        }
        return records;
    }

    // Declared before capture_ and so destroyed after it: the directory outlives the log capture.
    pyr::test::TempDir root_{"pyr-app"};
    pyr::test::LogCapture capture_;
};

// The path is cut after its last "/" and blanks go from both ends of what is left. For
// "/usr/lib/x/  pyr-exporter\r\n" the cut leaves two blanks in front of the name, so trimming the
// whole argument before the cut would not be enough. Null, empty and all-blank arguments, and
// paths that end in "/", give an empty name.
TEST(ProgramNameTest, BaseNameOfArgv0Trimmed) {
    const struct {
        const char* argv0;
        const char* name;
    } cases[] = {
        {"/usr/lib/x/pyr-exporter", "pyr-exporter"},
        {"pyr-exporter", "pyr-exporter"},
        {"./pyr-exporter", "pyr-exporter"},
        {" \t\n\v\f\rpyr-exporter \t\n\v\f\r", "pyr-exporter"},
        {"/usr/lib/x/  pyr-exporter\r\n", "pyr-exporter"},
        // Only the ends are trimmed; a blank inside the name stays, and a "/" after the blanks still cuts.
        {"/opt/my dir/pyr exporter ", "pyr exporter"},
        {"  /usr/lib/x/pyr-exporter", "pyr-exporter"},
        {"/usr/lib/x/", ""},
        {"/", ""},
        {" \t ", ""},
        {"", ""},
        {nullptr, ""},
    };
    for (const auto& c : cases) {
        // Streaming a null char pointer is undefined, so the null case needs a text of its own.
        EXPECT_EQ(ProgramName(c.argv0), c.name) << (c.argv0 != nullptr ? c.argv0 : "(null)");
    }
}

TEST(BuildNumberTest, FixedByTheBuildAndFormatted) {
    // Compares the characters; EXPECT_EQ on two C strings would compare their addresses.
    EXPECT_STREQ(GetBuildNumber(), PYR_EXPECTED_BUILD_NUMBER);
    EXPECT_EQ(BuildNumberText(), std::string("tracquet: Build Number: ") + PYR_EXPECTED_BUILD_NUMBER);
}

TEST(SigpipeTest, WritingToAPipeWithoutReaderFailsWithEpipe) {
    // The disposition belongs to the whole process and is not put back, so SIGPIPE stays ignored
    // for the tests that run after this one.
    IgnoreSigpipe();
    struct sigaction current {};
    // With a null new action sigaction changes nothing and only reports the current one.
    ASSERT_EQ(sigaction(SIGPIPE, nullptr, &current), 0);
    EXPECT_EQ(current.sa_handler, SIG_IGN);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The read end must be closed before the write; with a reader the byte would just go into the
    // pipe's buffer.
    close(fds[0]);
    // With the default action this write would end the test binary.
    EXPECT_EQ(write(fds[1], "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
    close(fds[1]);
}

// Thread creation as the starters see it: which entries were asked for, and the error to return.
std::vector<void* (*)(void*)> g_entries;
// Plain integers are enough for the two errors: the starters call the replacement functions on the
// test's own thread.
int g_attributeError = 0;
int g_createError = 0;
// Atomic because Ran counts on the new thread while the test polls from its own. It is not reset,
// so tests compare it with an earlier reading.
std::atomic<int> g_ran{0};

// Returns the error number as pthread_attr_init does, leaving errno alone. Without an error it
// makes a real attribute object, which the pthread_create in FakeCreate needs.
int FakeAttributeInit(pthread_attr_t* attributes) {
    return g_attributeError != 0 ? g_attributeError : pthread_attr_init(attributes);
}

void* Ran(void*) {
    ++g_ran;
    return nullptr;
}

// The entry is noted before the error is returned, so a test can tell a refused request from one
// not made. On success the thread runs Ran, not the entry, so no server or monitor loop starts
// here.
int FakeCreate(pthread_t* thread, const pthread_attr_t* attributes, void* (*entry)(void*), void*) {
    g_entries.push_back(entry);
    if (g_createError != 0) return g_createError;
    return pthread_create(thread, attributes, &Ran, nullptr);
}

// Puts each of the three starters through three outcomes: attribute failure, creation failure and
// success. The starters return nothing, so the log record and the requested entry are the only
// evidence. The command socket's starter uses another error code than the other two, hence the
// code column.
TEST_F(StartupTest, ThreadStartersLogTheirOutcomeAndGoOn) {
    struct Starter {
        void (*start)();
        void* (*entry)(void*);
        const char* name;
        const char* code;
        const char* attribute;
        const char* launch;
    };
    const Starter starters[] = {
        {&StartExporterCommonCli, &pyr::cli::ExporterCommonCliThread, "StartExporterCommonCli", "QEN12101",
         "Initializing exporter common CLI thread attribute", "exporter common CLI thread"},
        {&StartKeeldbClientMonitor, &KeeldbClientMonitorThread, "StartKeeldbClientMonitor", "QENERR_INTERNAL_ERROR",
         "Initializing exporter keeldb client thread attribute", "exporter keeldb client monitor thread"},
        {&StartIpReputationDataServer, &IpReputationDataThread, "StartIpReputationDataServer", "QENERR_INTERNAL_ERROR",
         "Initializing exporter ip reputation server thread attribute", "exporter ip reputation server thread"},
    };
    StartupFunctions functions;
    // Both replacements read the globals at each call, so one installation serves every round of
    // the loop below.
    functions.threadAttrInit = &FakeAttributeInit;
    functions.threadCreate = &FakeCreate;
    SetStartupFunctionsForTest(functions);
    const std::string prefix = "[Core][";
    for (const Starter& s : starters) {
        SCOPED_TRACE(s.name);
        const std::string core = prefix + s.name + "] ";

        // The attribute object cannot be made: no thread is asked for.
        capture_.Clear();
        g_entries.clear();
        g_attributeError = ENOMEM;
        g_createError = 0;
        s.start();
        EXPECT_TRUE(g_entries.empty());
        EXPECT_EQ(CoreRecords(),
                  (std::vector<Record>{
                      {"ERROR", s.code, core + s.attribute + " failed with errno(" + std::strerror(ENOMEM) + ")."}}));

        // The thread cannot be created: the text of the returned number, not of errno.
        capture_.Clear();
        g_entries.clear();
        g_attributeError = 0;
        g_createError = EAGAIN;
        // pthread functions return their error and need not set errno. Were the starter to format
        // errno, the record would hold the text for 0 and differ from the EAGAIN text expected
        // below.
        errno = 0;
        s.start();
        EXPECT_EQ(g_entries, (std::vector<void* (*)(void*)>{s.entry}));
        EXPECT_EQ(CoreRecords(), (std::vector<Record>{{"ERROR", s.code,
                                                       core + "Launching " + s.launch + " failed with errno(" +
                                                           std::strerror(EAGAIN) + ")."}}));

        // Launched: the entry runs on a thread of its own.
        capture_.Clear();
        g_entries.clear();
        g_createError = 0;
        // The counter runs on across starters, so success means one more than this reading, not a
        // fixed number.
        int ran = g_ran.load();
        s.start();
        EXPECT_EQ(g_entries, (std::vector<void* (*)(void*)>{s.entry}));
        EXPECT_EQ(CoreRecords(), (std::vector<Record>{{"INFO", "", core + "Launching " + s.launch + " completed."}}));
        // The starter may return before the new thread has run, so the count is polled.
        EXPECT_TRUE(Eventually([&] { return g_ran.load() == ran + 1; }));
    }
}

// Checks the monitor thread's entry twice: without a holder it returns at once and logs nothing,
// with one it stays in the provider's loop until the provider is stopped.
TEST_F(StartupTest, MonitorThreadRunsTheHolderProviderOnlyOnceThereIsAHolder) {
    // Needs a process in which no holder has been made yet. With one, this call would enter the
    // provider's loop on the test's thread and not come back.
    ASSERT_EQ(KeeldbClientMonitorThread(nullptr), nullptr);
    EXPECT_TRUE(CoreRecords().empty());

    CreateKeelDbHolder();
    KeelDbHolder holder = GetKeelDbHolder();
    ASSERT_TRUE(holder);
    ASSERT_TRUE(holder->client_);
    std::atomic<bool> returned{false};
    std::thread monitor([&] {
        KeeldbClientMonitorThread(nullptr);
        returned = true;
    });
    // The provider's loop runs on that thread: work posted to it is done there.
    std::atomic<bool> ran{false};
    std::thread::id ranOn;
    // The work may be posted before the monitor thread enters the loop; it waits in the io
    // context's queue until a thread runs it.
    boost::asio::post(holder->provider_->io(), [&] {
        // ranOn needs no atomic: it is written before `ran` is set and read after the wait on
        // `ran`.
        ranOn = std::this_thread::get_id();
        ran = true;
    });
    EXPECT_TRUE(Eventually([&] { return ran.load(); }));
    EXPECT_EQ(ranOn, monitor.get_id());
    // Doing the posted work did not end the loop; the entry is still inside it.
    EXPECT_FALSE(returned.load());
    // Must come before the join: the loop goes on until it is stopped, and join would wait for it
    // without end.
    holder->provider_->StopAndWait(true);
    monitor.join();
    EXPECT_TRUE(returned.load());
    // Just one record from the thread's entry: the earlier call without a holder added none.
    EXPECT_EQ(CoreRecords(), (std::vector<Record>{{"INFO", "", "[Core][main] keeldb client is created"},
                                                  {"INFO", "",
                                                   "[Core][KeeldbClientMonitorThread] keeldb client "
                                                   "starting monitor"}}));
}

// dfwStatsInit and dfwStatsStart as the start-up sees them.
int g_initResult = 0;
int g_startResult = 0;
std::vector<std::string> g_firewallCalls;

// Whether a holder came in becomes part of the recorded text, so a start-up that passed null would
// fail on the call list.
int FakeStatsInit(const KeelDbHolder& holder) {
    g_firewallCalls.push_back(holder ? "init holder" : "init");
    return g_initResult;
}

// The flag is recorded too: the cases expect "start false", so asking for the extra thread would
// show.
int FakeStatsStart(bool startAggSvcThread) {
    g_firewallCalls.push_back(std::string("start ") + (startAggSvcThread ? "true" : "false"));
    return g_startResult;
}

// Any nonzero result counts as a failure, negative or positive. With init 3 the call list ends
// after "init holder" and one init error is logged; with init 0 and start EAGAIN both calls are
// made and only the start error is logged.
TEST_F(StartupTest, FirewallStatisticsFailuresAreLoggedAndStartOnlyFollowsASuccessfulInit) {
    const struct {
        int init;
        int start;
        std::vector<std::string> calls;
        std::vector<Record> records;
    } cases[] = {
        {0, 0, {"init holder", "start false"}, {}},
        {-1, 0, {"init holder"}, {{"ERROR", "QEN12101", "[Core][main] dfwStatsInit() failed"}}},
        {3, 0, {"init holder"}, {{"ERROR", "QEN12101", "[Core][main] dfwStatsInit() failed"}}},
        {0, -1, {"init holder", "start false"}, {{"ERROR", "QEN12101", "[Core][main] dfwStatsStart() failed"}}},
        {0, EAGAIN, {"init holder", "start false"}, {{"ERROR", "QEN12101", "[Core][main] dfwStatsStart() failed"}}},
    };
    StartupFunctions functions;
    functions.statsInit = &FakeStatsInit;
    functions.statsStart = &FakeStatsStart;
    SetStartupFunctionsForTest(functions);
    auto holder = boost::make_shared<pyr::keeldb::KeelDbClientExporter>(false, true);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.init) + "/" + std::to_string(c.start));
        capture_.Clear();
        g_firewallCalls.clear();
        g_initResult = c.init;
        g_startResult = c.start;
        StartFirewallStatistics(holder);
        EXPECT_EQ(g_firewallCalls, c.calls);
        EXPECT_EQ(CoreRecords(), c.records);
    }
}

boost::shared_ptr<HyvHostNodeStatusVertical> ThrowStd() { throw std::runtime_error("no alarms provider"); }
// Throws an int, which a handler for std::exception does not catch; the construction must stop
// this one as well.
boost::shared_ptr<HyvHostNodeStatusVertical> ThrowOther() { throw 7; }

class StartupVerticalsTest : public StartupTest {
protected:
    void SetUp() override {
        // The base goes first because it resets the simulated host; a SmartNIC set before it would
        // be lost.
        StartupTest::SetUp();
        // A SmartNIC without peers: the host node vertical's Init has no provider to ask and returns at once.
        sim::SmartNicState state;
        state.persona = 2;
        sim::SimHost::Instance().SetSmartNic(state);
        holder_ = boost::make_shared<pyr::keeldb::KeelDbClientExporter>(false, true);
        demux_ = boost::make_shared<pyr::smartnic::demux::SNDemuxUtil>();
        demux_->Init(holder_->client_);
    }
    void TearDown() override {
        // The exporters' database callbacks stay with the client, which never runs here; the demultiplexer
        // shares the client, which must go before the holder's provider.
        verticals_ = Verticals();
        demux_.reset();
        holder_.reset();
        // Last, so the host root is still set while the verticals and the holder are destroyed.
        StartupTest::TearDown();
    }

    KeelDbHolder holder_;
    boost::shared_ptr<pyr::smartnic::demux::SNDemuxUtil> demux_;
    Verticals verticals_;
};

TEST_F(StartupVerticalsTest, ListHoldsTheVerticalsInTheirOrder) {
    // An ASSERT, since the lines below dereference what this call makes.
    ASSERT_TRUE(BuildVerticals(holder_, demux_, verticals_));
    std::vector<boost::shared_ptr<Vertical>> list = VerticalList(verticals_);
    std::vector<std::string> names;
    for (const auto& vertical : list) {
        ASSERT_TRUE(vertical);
        names.push_back(vertical->name);
    }
    // This is the list's order, not that of construction: the transport-node vertical stands
    // seventh, though BuildVerticals makes it before the host node one.
    EXPECT_EQ(names, (std::vector<std::string>{"AggSvc-L2-Switching", "AggSvc-Routing", "HostNodeStatusVertical",
                                               "DFWRuleStats", "IDPSRuleStats", "FabricStats",
                                               "TransportNodeStatusVertical", "AggSvc-Lb"}));
    // The same objects the start-up made, not copies: the transport-node reporter is the one the layer-2
    // vertical was given.
    EXPECT_EQ(list[0].get(), verticals_.l2.get());
    EXPECT_EQ(list[1].get(), verticals_.l3.get());
    EXPECT_EQ(list[2].get(), verticals_.hostNode.get());
    EXPECT_EQ(list[3].get(), verticals_.dfw.get());
    EXPECT_EQ(list[4].get(), verticals_.idps.get());
    EXPECT_EQ(list[5].get(), verticals_.fabric.get());
    EXPECT_EQ(list[6].get(), verticals_.transportNode.get());
    EXPECT_EQ(list[7].get(), verticals_.dlb.get());
    EXPECT_TRUE(verticals_.bondReporter);
    EXPECT_TRUE(verticals_.tunnelReporter);
    // Init ran right after construction.
    EXPECT_TRUE(capture_.Contains("[HyvHostNodeStatusVertical][Init] Retrieved snId , snicAlias  from AlarmsProvider"));
    EXPECT_TRUE(CoreRecords().empty());
}

// BuildVerticals turns either exception into one warning and a false result. It fills the caller's
// structure as it goes, so after a failure that structure is partly filled and the return value
// must be checked before it is used.
TEST_F(StartupVerticalsTest, HostNodeVerticalThrowingStopsTheConstructionWithItsWarning) {
    for (auto make : {&ThrowStd, &ThrowOther}) {
        capture_.Clear();
        // Drops the objects of the previous round, so the null checks below see only what this
        // round made.
        verticals_ = Verticals();
        StartupFunctions functions;
        functions.makeHostNodeVertical = make;
        SetStartupFunctionsForTest(functions);
        EXPECT_FALSE(BuildVerticals(holder_, demux_, verticals_));
        EXPECT_EQ(CoreRecords(), (std::vector<Record>{{"WARNING", "",
                                                       "[Core][main] [main] Exception while initializing "
                                                       "HyvHostNodeStatusVertical in DPU"}}));
        // Those before it were made; nothing after it.
        EXPECT_TRUE(verticals_.transportNode && verticals_.l2 && verticals_.l3);
        EXPECT_FALSE(verticals_.hostNode || verticals_.dfw || verticals_.idps || verticals_.fabric || verticals_.dlb);
    }
}

TEST_F(StartupVerticalsTest, TheDaemonTakesItsStepsInOrderAndReturnsWhatRunReturns) {
    SetStartupFunctionsForTest(RecordingStartup());
    // A writable array because argv holds char*, not const char*.
    char argv0[] = "/usr/lib/x/pyr-exporter";
    char* argv[] = {argv0, nullptr};
    // The 7 comes from the recorded run loop. The statistics stop runs after it and returns 0, so
    // the daemon must keep the loop's result across that call.
    EXPECT_EQ(RunDaemon(1, argv), 7);
    // Compared as a whole, which also rules out repeated steps. "Run pyr-exporter" shows that the
    // directory part of argv0 was cut before the name was passed on.
    EXPECT_EQ(Steps(), (std::vector<std::string>{"keeldb client thread", "command socket thread", "dfwStatsInit",
                                                 "dfwStatsStart", "CreateInstance of 8 verticals",
                                                 "Start of the holder's client", "IP reputation thread",
                                                 "Run pyr-exporter", "dfwStatsStop"}));
    EXPECT_TRUE(OvsLibrarySetUpBeforeThreads()) << "a thread was made before the Open vSwitch library's set-up";
}

TEST_F(StartupTest, FirewallCommandRegistrationReachesTheCommandSet) {
    // Done before the firewall's registration, which is expected to reach the command set through
    // this peer.
    RegisterCommandSocketPeer();
    pyr::dfw::dfwRegisterCLI();
    std::vector<std::string> texts = capture_.Texts();
    auto called = std::find(texts.begin(), texts.end(), "dfwRegisterCLI called");
    // Must stop the test on failure: the next search starts at `called`.
    ASSERT_NE(called, texts.end());
    // Searching from `called` onwards checks the order too; the same text logged earlier would not
    // count.
    EXPECT_NE(std::find(called, texts.end(), "Registering DFW CLI commands"), texts.end());
    EXPECT_EQ(pyr::cli::CliServer::AggregationMaskNames.size(), 8u);
}

}  // namespace
}  // namespace pyr::app::test
