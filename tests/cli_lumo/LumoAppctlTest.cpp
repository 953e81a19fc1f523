// The flow-analytics commands as operators reach them: the stock ovs-appctl against the command socket of a
// harness process with flow analytics behind it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "ChildWait.h"
#include "Eventually.h"
#include "LumoCliFixture.h"
#include "ShellCommand.h"

namespace pyr::cli::test {
namespace {

struct Result {
    // Stays -1 for a command that did not exit by itself, so such a run cannot pass for one with
    // an expected exit code.
    int status = -1;
    std::string out;
};

// Runs the command line through the shell; its exit status and standard output.
Result Shell(const std::string& command) {
    pyr::test::ShellResult run = pyr::test::RunShell(command);
    Result result;
    result.out = run.out;
    // The run status is a wait status and has to be unpacked. A shell that exits with 2 gives 2
    // here; one killed by a signal, or a negative run status, gives -1, which lies outside the 0
    // to 255 of real exit codes.
    result.status = run.status >= 0 && WIFEXITED(run.status) ? WEXITSTATUS(run.status) : -1;
    return result;
}

// A file that does not exist or cannot be opened reads as an empty string. SetUp relies on this
// while it polls for a file the harness has yet to write.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class LumoAppctlTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so the template has to be a writable array.
        char dir[] = "/tmp/pyr-cli-lumo-e2e-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        root_ = dir;
        ASSERT_EQ(Shell("mkdir -p " + root_ + "/var/run/quorin/exporter").status, 0);
        child_ = fork();
        ASSERT_GE(child_, 0);
        if (child_ == 0) {
            // Set in the child alone, so the test program's own environment keeps its value.
            setenv("PYR_HOST_ROOT", root_.c_str(), 1);
            execl(PYR_LUMO_CLI_HARNESS, PYR_LUMO_CLI_HARNESS, static_cast<char*>(nullptr));
            // Reached only when execl fails. _exit skips the exit handlers and buffered output
            // that the child copied from the test program, and the non-zero code makes TearDown
            // report the failed start.
            _exit(127);
        }
        // Both signs are awaited, as a test needs the broker list as well as a socket to talk to.
        ASSERT_TRUE(pyr::test::Eventually(
            [&] { return !ReadFile(root_ + "/kafka-bootstrap").empty() && access(Socket().c_str(), F_OK) == 0; },
            30000));
        bootstrap_ = ReadFile(root_ + "/kafka-bootstrap");
    }

    void TearDown() override {
        // child_ is still -1 when SetUp failed before or in the fork, and kill with -1 would
        // signal every process this user may signal. The check must stay in front of it.
        if (child_ > 0) {
            kill(child_, SIGTERM);
            int status = 0;
            EXPECT_TRUE(pyr::test::WaitForChild(child_, &status)) << "the harness did not end within 30 s of SIGTERM";
            // A harness that dies from the signal, rather than handling it and exiting with 0,
            // fails here.
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        }
        Shell("rm -rf " + root_);
    }

    std::string Socket() const { return root_ + "/var/run/quorin/exporter/common-exporter-cli"; }

    // ovs-appctl with the command and its arguments (each quoted); the reply without its line end.
    Result Appctl(const std::string& arguments) {
        // The arguments reach the shell as one string, so blanks separate them and shell
        // characters keep their meaning. With -T 10 ovs-appctl gives up after 10 seconds, which
        // turns a silent harness into a failed status.
        Result result = Shell("ovs-appctl -T 10 -t " + Socket() + " " + arguments);
        while (!result.out.empty() && result.out.back() == '\n') {
            result.out.pop_back();
        }
        return result;
    }

    std::string root_;
    std::string bootstrap_;
    pid_t child_ = -1;
};

TEST_F(LumoAppctlTest, FlowAnalyticsCommandsThroughOvsAppctl) {
    // Without a comma find returns npos and substr keeps the whole text; "a:1,b:2" gives "a:1".
    const std::string broker = bootstrap_.substr(0, bootstrap_.find(','));

    Result r = Appctl("set/lorixcfg default " + broker);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(JsonEquals(r.out, R"({"PYR Lorix configuration":"successful"})"));

    r = Appctl("get/lorixcfg");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, Canonical(r.out));
    EXPECT_NE(r.out.find("\"lorixBroker\":\"" + broker + "\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"lorixEnabledFlag\":true"), std::string::npos) << r.out;

    r = Appctl("set/lorixmasks default");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(JsonEquals(r.out, R"({"PYR Lorix aggregation mask config":"successful"})"));
    r = Appctl("get/lorixmasks");
    // Compared as plain text, so the order of the names counts too.
    EXPECT_EQ(r.out, R"({"lorixMasks":["si","di","p","dp","d","r","sid"]})");

    r = Appctl("get/lorixstats");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(JsonEquals(r.out, R"({"lorixEnabledFlag":true,"lorixBroker":")" + broker +
                                      R"(","lorixHostUuid":"","lorixHostTypeStr":"","lorixHostType":0,)"
                                      R"("lorixSiteId":"00000000-0000-1234-0000-000000004321",)"
                                      R"("lorixStats":[{"topic":"raw_flow","items_sent":0,"msgs_sent":0,)"
                                      R"("bytes_sent":0,"msgs_not_sent":0},{"topic":"raw_metrics","items_sent":0,)"
                                      R"("msgs_sent":0,"bytes_sent":0,"msgs_not_sent":0}]})"));

    // The operator's path is a host path: below the harness's host root.
    r = Appctl("set/lorixdump now json /flows.json");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(JsonEquals(r.out, R"({"Set PYR Lorix dump flows":"successful"})"));
    // No flows were added, and the dump is still written, with an empty list.
    EXPECT_EQ(ReadFile(root_ + "/flows.json"), R"({"aggregated flows":[]})");
    struct stat st;
    EXPECT_EQ(stat((root_ + "/flows.json.log").c_str(), &st), 0);

    // The library answers argument counts itself: the handler is not reached.
    r = Appctl("set/lorixdump now json");
    // ovs-appctl exits with 2 when the server answers with an error. This call is one argument
    // short of the form that worked above.
    EXPECT_EQ(r.status, 2);
}

TEST_F(LumoAppctlTest, ListCommandsNamesAllForty) {
    const Result r = Appctl("list-commands");
    ASSERT_EQ(r.status, 0);
    const char* commands[] = {
        "set/loglevel",
        "get/loglevel",
        "get/lib-sndemux/loglevel",
        "set/lib-sndemux/loglevel",
        "get/rulestats",
        "get/filters",
        "get/profiles",
        "get/container",
        "get/groups",
        "get/lss",
        "get/lsps",
        "get/ipfixstats",
        "get/vifmap",
        "get/thresholds",
        "get/lorixcfg",
        "set/lorixcfg",
        "get/lorixmasks",
        "set/lorixmasks",
        "set/lorixdump",
        "get/lorixflows",
        "get/lorixstats",
        "get/lorixkafkacfg",
        "set/stop",
        "get/allalarmcfg",
        "clr/lorixstats",
        "set/metricsmode",
        "get/metricsmode",
        "set/lorixtablemax",
        "get/tnlorixmetrics",
        "get/lorixbrokerstats",
        "set/alarm",
        "get/ipreputationstats",
        "get/tnmetrics",
        "get/lspmetrics",
        "get/lspdrops",
        "get/lorixprimode",
        "set/lorixprimode",
        "get/lorixlastseento",
        "set/lorixlastseento",
        "get/lorixbfstats",
    };
    std::istringstream lines(r.out);
    std::string line;
    size_t listed = 0;
    while (std::getline(lines, line)) {
        // Extracting a word skips leading blanks and stops at the next one, so the whole command
        // name is compared, without its usage text. Lines that start with some other word add
        // nothing to the count.
        std::istringstream words(line);
        std::string name;
        words >> name;
        for (const char* command : commands) {
            listed += name == command ? 1 : 0;
        }
    }
    EXPECT_EQ(listed, 40u) << r.out;
    // Each with its usage text after the name.
    EXPECT_NE(r.out.find("set/lorixcfg            default|clear|l7|copy [server:port|on|off]\n"), std::string::npos);
    EXPECT_NE(r.out.find("set/lorixdump           [now|export|clear] [json|pb] [path_name]\n"), std::string::npos);
    EXPECT_NE(r.out.find("set/lorixmasks          default|[si,sp,di,dp,r,p,d,a,rt]\n"), std::string::npos);
}

}  // namespace
}  // namespace pyr::cli::test
