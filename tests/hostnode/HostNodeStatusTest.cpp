/*
 * Checks how HyvHostNodeStatusVertical turns the output of host tools into a node status, a
 * runtime status and metrics. Most tests set a tool's output, call one setter, then look at the
 * protobuf fields and the captured log, while the pull test runs the setters together and checks
 * the order of the commands. Another group runs real shell commands through ExporterTools to check
 * output bounds, deadlines and the ending of process groups. The deadline, the record interval and
 * the processor-count hook are shared by the whole process, so the tests that change them put them
 * back at their end.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

#include "Eventually.h"
#include "HostNodeTestSupport.h"
#include "LiveProcesses.h"
#include "core/CommandRunner.h"
#include "core/ProcessExit.h"
#include "core/UuidMsg.h"
#include "dfw/ThresholdMonitor.h"
#include "verticals/node/ExporterTools.h"

namespace pyr::test {
namespace {

namespace node = quorin::pyr::agg_service::node;
using NodeStatus = node::NodeStatusPropertiesMsg;

const char* kSnId = "c0ffee00-0000-4000-8000-0000000000c0";

class NodeStatusTest : public HostNodeTest {
protected:
    // Hands out a copy of the single status a pull appends. If there is none, the failure is
    // recorded and an empty message returned, so the caller does not index an empty vector.
    NodeStatus Pull() {
        std::vector<boost::shared_ptr<NodeStatus>> out;
        vertical_.GetNodeStatusProperties({}, out);
        EXPECT_EQ(out.size(), 1u);
        return out.empty() ? NodeStatus() : *out[0];
    }
    HyvHostNodeStatusVertical vertical_{"HostNodeStatusVertical"};
};

// The size counts the terminating null: "1234567" just fits into 8 bytes and gives 7, while eight
// characters do not fit and give -1. A size of zero or below gives -1 too, but an empty line is a
// success of length 0.
TEST(LineFunctionsTest, CopyLineAndGetNextLine) {
    struct Case {
        const char* source;
        int size;
        int result;
        const char* copied;  // null: unterminated
    } cases[] = {
        {"1234567\nrest", 8, 7, "1234567"},
        {"12345678\n", 8, -1, nullptr},
        {"12345678", 8, -1, nullptr},
        {"\nnext", 8, 0, ""},
        {"", 8, 0, ""},
        {"abc", 0, -1, nullptr},
        {"abc", -3, -1, nullptr},
    };
    for (const Case& c : cases) {
        char buffer[16];
        // Filled with a visible character, so that a terminator found by the string comparison was
        // written by CopyLine and was not there by chance.
        std::memset(buffer, 'X', sizeof buffer);
        EXPECT_EQ(CopyLine(c.source, buffer, c.size), c.result) << c.source;
        if (c.copied != nullptr) {
            EXPECT_STREQ(buffer, c.copied) << c.source;
        }
    }
    const char* text = "a\nb";
    EXPECT_STREQ(GetNextLine(text), "b");
    const char* noNewline = "abc";
    // Without a newline the result points at the terminating null, so a caller going from line to
    // line arrives at an empty string and not past the text.
    EXPECT_EQ(GetNextLine(noNewline), noNewline + 3);
}

TEST_F(NodeStatusTest, ExecStopsAtItsBufferAndReportsWhatItRead) {
    // The tool offers 5000 bytes, but the limit passed is 100, below the real buffer size; the
    // result counts the bytes kept, not those offered.
    Output("probectl", "-e get /timer/info", std::string(5000, 'x'));
    char buffer[300];
    EXPECT_EQ(ExporterTools::Exec("probectl -e get /timer/info", buffer, 100), 100);
    Output("probectl", "-e get /timer/info", "short");
    EXPECT_EQ(ExporterTools::Exec("probectl -e get /timer/info", buffer, 100), 5);
    // Compared by the returned length, since the result is a run of bytes and nothing here relies
    // on a terminator after it.
    EXPECT_EQ(std::string(buffer, 5), "short");
    // A tool without output for its arguments prints nothing and fails: 0 bytes, not an error.
    EXPECT_EQ(ExporterTools::Exec("probectl -e get /none", buffer, 100), 0);
}

// The three averages are set together or not at all: one missing or unreadable figure leaves all
// of them absent. In the last case the figures are good, but 200 trailing spaces bring the output
// to 286 bytes, more than is accepted.
TEST_F(NodeStatusTest, LoadAverageOutputs) {
    const std::string kCommand = "system process stats load get";
    struct Case {
        std::string output;
        bool set;
    } cases[] = {
        {"Load Average:\n   Load 1 Minute: 0.50\n   Load 15 Minutes: 0.20\n   Load 5 Minutes: 0.30\n", true},
        {"Load Average:\n   Load 1 Minute: 0.50\n   Load 15 Minutes: 0.20\n", false},
        {"Load Average:\n   Load 1 Minute: x\n   Load 15 Minutes: 0.20\n   Load 5 Minutes: 0.30\n", false},
        {"Load Average:\n   Load 1 Minute: 0.50\n   Load 15 Minutes: 0.20\n   Load 5 Minutes: 0.30\n" +
             std::string(200, ' '),
         false},
    };
    for (const Case& c : cases) {
        Output("nodecli", kCommand, c.output);
        log_.Clear();
        NodeStatus status;
        vertical_.SetLoadAverage(status);
        const node::NodeOverallStatusPropertiesMsg& overall = status.node_status();
        EXPECT_EQ(overall.has_load_average_1min(), c.set) << c.output;
        if (c.set) {
            EXPECT_FLOAT_EQ(overall.load_average_1min(), 0.50f);
            // The tool prints the 15-minute figure before the 5-minute one, so the third number,
            // 0.30, belongs here; taking the figures in ascending order of minutes would swap the
            // two.
            EXPECT_FLOAT_EQ(overall.load_average_5min(), 0.30f);
            EXPECT_FLOAT_EQ(overall.load_average_15min(), 0.20f);
        } else {
            EXPECT_FALSE(overall.has_load_average_5min() || overall.has_load_average_15min());
            // The record shows at most 255 characters of the output, so the 286-byte case is
            // expected without its last 31 spaces.
            std::string shown = c.output.size() >= 256 ? c.output.substr(0, 255) : c.output;
            std::replace(shown.begin(), shown.end(), '\n', ' ');  // one record, one line
            EXPECT_TRUE(
                log_.Contains("[HyvHostNodeStatusVertical][SetLoadAverage] Could not get load average: output of "
                              "/sbin/nodecli system process stats load get changed: " +
                              shown));
        }
    }
    EXPECT_TRUE(log_.Contains("errorCode=\"QEN12102\""));
}

// The figure is expected on the fourth line, after three header lines, and must be followed by a
// newline. Used memory is total minus free, 8388608 - 5242880 = 3145728 in the first case, and
// stays at 0 when free exceeds total, where an unsigned subtraction would wrap to a huge number.
TEST_F(NodeStatusTest, MemoryOutputs) {
    const std::string kHeader = "Component statistics\nName: total\n-----\n";
    struct Case {
        std::string total;
        std::string free;
        bool set;
        uint64_t used;
    } cases[] = {
        {kHeader + "Memory (KB): 8388608\n", kHeader + "5242880\n", true, 3145728},
        {kHeader + "8388608", kHeader + "1\n", false, 0},      // the number ends the output
        {kHeader + "100\n", kHeader + "200\n", true, 0},       // free above total
        {"two\nlines\n8388608\n", kHeader + "1\n", false, 0},  // fewer than three lines before it
        {kHeader + "no digits\n", kHeader + "1\n", false, 0},
        {kHeader + "99999999999\n", kHeader + "1\n", false, 0},  // not a 32-bit figure
        {kHeader + std::string(600, '1') + "\n", kHeader + "1\n", false, 0},
    };
    for (const Case& c : cases) {
        Output("memtally", "-r comp-stats -s total", c.total);
        Output("memtally", "-r comp-stats -s free", c.free);
        NodeStatus status;
        vertical_.SetMemoryInfo(status);
        const node::NodeOverallStatusPropertiesMsg& overall = status.node_status();
        ASSERT_EQ(overall.has_mem_total(), c.set) << c.total;
        if (c.set) {
            EXPECT_EQ(overall.mem_used(), c.used);
            // Cache and swap are present with the value 0, so a reader can tell them from figures
            // that could not be read.
            EXPECT_TRUE(overall.has_mem_cache() && overall.has_swap_total() && overall.has_swap_used());
            EXPECT_EQ(overall.mem_cache() + overall.swap_total() + overall.swap_used(), 0u);
        }
    }
    EXPECT_TRUE(
        log_.Contains("[HyvHostNodeStatusVertical][GetMemInfo] Could not get mem info: output of memtally -r "
                      "comp-stats -s total changed: "));
    EXPECT_TRUE(
        log_.Contains("[HyvHostNodeStatusVertical][GetMemInfo] Could not get mem info: Failed to get number "
                      "99999999999: "));
}

// No output is set for the tool, so reading the total fails. The list of calls then shows that the
// command for the free figure is not run at all.
TEST_F(NodeStatusTest, MemoryTotalThatFailsSkipsTheFreeFigure) {
    NodeStatus status;
    vertical_.SetMemoryInfo(status);
    EXPECT_FALSE(status.node_status().has_mem_total());
    EXPECT_EQ(Calls(), std::vector<std::string>{"memtally -r comp-stats -s total"});
}

// Microseconds become whole seconds by dropping the remainder: 86400999999 gives 86400 and 1999999
// gives 1. The space after the colon is optional.
TEST_F(NodeStatusTest, UptimeOutputs) {
    struct Case {
        std::string output;
        bool set;
        uint64_t seconds;
    } cases[] = {
        {"Timer {\n   System uptime (us):86400999999\n}\n", true, 86400},
        {"Timer {\n   System uptime (us): 1999999\n}\n", true, 1},
        {"Timer {\n   Uptime:86400999999\n}\n", false, 0},
        {"", false, 0},
        {std::string(255, ' ') + "System uptime (us):5000000", false, 0},  // the label lies past the 255th
    };
    for (const Case& c : cases) {
        Output("probectl", "-e get /timer/info", c.output);
        NodeStatus status;
        vertical_.SetUptime(status);
        ASSERT_EQ(status.node_status().has_uptime(), c.set) << c.output;
        if (c.set) {
            EXPECT_EQ(status.node_status().uptime(), c.seconds);
        }
    }
    EXPECT_TRUE(
        log_.Contains("[HyvHostNodeStatusVertical][SetUptime] Could not get uptime: output changed for probectl "
                      "-e get /timer/info: Timer {"));
}

TEST_F(NodeStatusTest, RamdiskRows) {
    const std::string kHeader = "Ramdisk Name System ...\n------------ ------\n";
    // A full row has 19 tokens, units and percent signs included. The name is the first, the total
    // the sixth, the used size the eighth and the mount point the last.
    const std::string k19 = "root true true 0 KiB 32768 KiB 2888 KiB 3084 KiB 91 % 100 % 8192 4096 3410 /";
    // Without the mount point the row has 18 tokens and is skipped.
    const std::string k18 = "var true true 0 KiB 32768 KiB 2888 KiB 3084 KiB 91 % 100 % 8192 4096 3410";
    const std::string kAbc = "bad true true 0 KiB abc KiB 2888 KiB 3084 KiB 91 % 100 % 8192 4096 3410 /bad";
    const std::string kUsedAbc = "bad2 true true 0 KiB 1 KiB abc KiB 3084 KiB 91 % 100 % 8192 4096 3410 /bad2";
    // Each bad row is dropped by itself and the rows after it are still read. The good ones come
    // with awkward spacing: one is surrounded by blanks, the other has no newline at its end.
    Output("nodecli", "system hostvfs ramdisk list",
           kHeader + k18 + "\n" + kAbc + "\n" + kUsedAbc + "\n\n   " + k19 +
               "   \ntmp  x x 0 KiB 64 KiB 8 KiB 3 KiB 9 % "
               "1 % 2 3 4 /tmp");
    NodeStatus status;
    vertical_.SetFileSystemInfo(status);
    ASSERT_EQ(status.file_systems_size(), 2);
    const node::NodeFileSystemPropertiesMsg& root = status.file_systems(0);
    EXPECT_EQ(root.file_system(), "root");
    EXPECT_EQ(root.mount(), "/");
    // The message keeps the tool's KiB figures; the conversion to bytes happens only in the
    // metrics, as RuntimeStatusAndMetrics checks.
    EXPECT_EQ(root.total(), 32768u);
    EXPECT_EQ(root.used(), 2888u);
    EXPECT_EQ(root.type(), "ramdisk");
    EXPECT_EQ(status.file_systems(1).mount(), "/tmp");
    EXPECT_TRUE(
        log_.Contains("[HyvHostNodeStatusVertical][SetFileSystemInfo] Exception stoll converting FS max string "
                      "abc to int"));
    EXPECT_TRUE(
        log_.Contains("[HyvHostNodeStatusVertical][SetFileSystemInfo] Exception stoll converting FS used string "
                      "abc to int"));
    EXPECT_TRUE(
        log_.Contains("[HyvHostNodeStatusVertical][SetFileSystemInfo] Doing popen() of /sbin/nodecli system "
                      "hostvfs ramdisk list"));
}

// A listing is read up to what one reply frame can carry: one of exactly that size gives its rows, one byte more
// is refused whole, the rows before the bound included, with one record.
TEST_F(NodeStatusTest, RamdiskListingPastTheFrameBoundIsRefused) {
    const size_t kBound = ExporterTools::kMaxLinesOutputBytes;
    ASSERT_EQ(kBound, 64u * 1024u * 1024u);
    std::string output =
        "Ramdisk Name System ...\n------------ ------\n"
        "root true true 0 KiB 32768 KiB 2888 KiB 3084 KiB 91 % 100 % 8192 4096 3410 /\n";
    const std::string filler = std::string(4095, 'x') + "\n";  // rows of one token, skipped
    while (output.size() + filler.size() <= kBound) output += filler;
    // The loop stops with less than one 4096-byte filler row to go. This fills the rest, so the
    // output has exactly the bound's size, and a single added byte later crosses it.
    output.append(kBound - output.size(), 'x');
    const std::string kRefused =
        "[HyvHostNodeStatusVertical][SetFileSystemInfo] Output of /sbin/nodecli system hostvfs ramdisk list exceeds "
        "67108864 bytes, refused";
    Output("nodecli", "system hostvfs ramdisk list", output);
    NodeStatus atBound;
    vertical_.SetFileSystemInfo(atBound);
    EXPECT_EQ(atBound.file_systems_size(), 1);
    EXPECT_FALSE(log_.Contains(kRefused));

    Output("nodecli", "system hostvfs ramdisk list", output + "x");
    NodeStatus past;
    vertical_.SetFileSystemInfo(past);
    EXPECT_EQ(past.file_systems_size(), 0);
    EXPECT_EQ(log_.Count(kRefused), 1u);
    // The refusal's own line must carry the error code, so the code is looked for in that line and
    // not anywhere in the log.
    for (const std::string& line : log_.Lines()) {
        if (line.find(kRefused) != std::string::npos) {
            EXPECT_NE(line.find("errorCode=\"QEN12105\""), line.npos);
        }
    }
}

// `work` on a thread of its own, waited for with a bound. The tool it runs writes its pid to `pidFile` first: should
// the work never end, that process and what it started are ended so that the thread can be joined.
bool EndsOnItsOwn(
    const std::function<void()>& work, const std::string& pidFile, const std::function<void()>& meanwhile = [] {}) {
    // Atomic because the worker sets it while this thread polls it.
    std::atomic<bool> done{false};
    std::thread thread([&] {
        work();
        done = true;
    });
    // A file that does not exist and one that is still empty both give EOF here. Waiting for the
    // pid first means `meanwhile` acts on a running tool and the clean-up below has a process to
    // end.
    EXPECT_TRUE(Eventually([&] { return std::ifstream(pidFile).peek() != EOF; }, 60000)) << "the tool never ran";
    meanwhile();
    bool ended = Eventually([&] { return done.load(); }, 60000);
    if (!ended) {
        pid_t pid = 0;
        std::ifstream(pidFile) >> pid;
        // The pid stays 0 if the file cannot be read, and kill with 0 would signal the test's own
        // process group.
        if (pid > 0) {
            // Descendants go first: once their parent is dead they get another parent and can no
            // longer be found from its pid.
            KillAll(LiveDescendantsOf(pid));
            kill(pid, SIGKILL);
        }
    }
    // Joined only after the clean-up, since a worker still waiting for its tool would block here
    // for good.
    thread.join();
    return ended;
}

// The shell's first words for a tool: it writes its pid and its process group to `file`, whole at once.
std::string WritesItsPidAndGroup(const std::string& file) {
    // The command name in the stat line may hold spaces, so sed first removes everything through
    // the last ") ". From "12 (sh) S 1 12 ..." this leaves "S 1 12 ...", whose third field is the
    // process group. The rename at the end keeps a polling reader from seeing a file with only
    // part of the text.
    return "echo $$ $(/bin/sed 's/.*) //' /proc/$$/stat | /usr/bin/cut -d' ' -f3) > " + file + ".new && /bin/mv " +
           file + ".new " + file;
}

// The tool that wrote `pidFile` (WritesItsPidAndGroup) ran in a process group of its own, and nothing is left of
// that group, nor any process whose command line holds `marker`. Whatever is left is killed.
void ExpectNothingLeft(const std::string& pidFile, const std::string& marker, const std::string& label) {
    pid_t pid = 0;
    pid_t group = 0;
    std::ifstream(pidFile) >> pid >> group;
    // A group of 0 means that the file could not be read, and the checks below would have nothing
    // to look for.
    ASSERT_GT(group, 0) << label;
    // Were the group the test's own, waiting for it to become empty could not succeed and killing
    // its members would end the test itself, so both steps are skipped then.
    const bool own = group != getpgrp();
    EXPECT_TRUE(own) << label << ": the tool ran in the test's own process group";
    if (own) {
        EXPECT_TRUE(Eventually([&] { return LiveGroupMembers(group).empty(); })) << label << ": its group lives on";
        KillAll(LiveGroupMembers(group));
    }
    // The search by command line also finds processes that have moved to another group.
    EXPECT_TRUE(Eventually([&] { return LiveProcessesWith(marker).empty(); })) << label << ": left running";
    KillAll(LiveProcessesWith(marker));
}

// A tool that never stops printing is read no further than the bound, its listing is dropped, and it is ended with
// whatever it started, also when that does not end on the broken pipe.
TEST_F(NodeStatusTest, EndlessInterfaceListingIsRefusedAndItsToolEnded) {
    const std::string tool = root_ + "/bin/hyvcfg-qrknic";
    const std::string pidFile = root_ + "/tool.pid";
    // The host root in every command line of the tool's processes.
    const std::string row = root_ + std::string(4000, 'x');
    // The first tool is replaced by `yes`, which a broken pipe ends. The second ignores that
    // signal and starts a new `yes` whenever one fails to write, so only killing the group stops
    // it.
    const struct {
        const char* tool;
        std::string body;
    } cases[] = {
        {"ends on its broken pipe", "exec /usr/bin/yes " + row},
        {"ignores its broken pipe", "trap '' PIPE; while :; do /usr/bin/yes " + row + "; done"},
    };
    for (const auto& [label, body] : cases) {
        log_.Clear();
        // A pid file left by the previous case would make EndsOnItsOwn believe that the new tool
        // is already running.
        std::remove(pidFile.c_str());
        // The script prints a valid interface row before its endless output, so the empty result
        // below shows that complete rows are dropped too. The stream is a temporary and closes
        // with this statement, before the script is run.
        std::ofstream(tool, std::ios::trunc)
            << "#!/bin/sh\n"
            << WritesItsPidAndGroup(pidFile) << "\necho header\necho 'qrk0 1:p IPv4 192.0.2.1 m b g 1600'\n"
            << body << "\n";
        ASSERT_EQ(chmod(tool.c_str(), 0755), 0);
        NodeStatus status;
        EXPECT_TRUE(EndsOnItsOwn([&] { vertical_.SetInterfaceInfo(status); }, pidFile)) << label;
        EXPECT_EQ(status.interfaces_size(), 0) << label;
        EXPECT_TRUE(
            log_.Contains("[HyvHostNodeStatusVertical][GetQrkInterfaces] Output of hyvcfg-qrknic -l exceeds "
                          "67108864 bytes, refused"))
            << label;
        ExpectNothingLeft(pidFile, root_, label);
    }
}

// A tool whose output overflows a fixed buffer is ended once the buffer is full, with whatever it started, also
// when that does not end on the broken pipe; one that just fills it ends on its own.
TEST_F(NodeStatusTest, ToolOverflowingItsBufferIsEnded) {
    const std::string pidFile = root_ + "/tool.pid";
    // The host root after the script becomes the inner shell's $0. It has no effect on the loop
    // but puts the marker into its command line, where ExpectNothingLeft searches for it.
    const std::string loop = "/bin/sh -c 'trap \"\" PIPE; while :; do /usr/bin/yes; done' " + root_;
    const struct {
        const char* label;
        std::string body;
    } cases[] = {
        {"ends on its broken pipe", "exec /usr/bin/yes"},
        {"ignores its broken pipe", "exec " + loop},
        {"fills the buffer exactly", "printf 'y\\ny\\n'"},
    };
    for (const auto& [label, body] : cases) {
        std::remove(pidFile.c_str());
        char buffer[4];
        // Neither a byte count nor the -1 of a failure, so a call that never stored its result is
        // noticed.
        int bytes = -2;
        // The words in front write only to the pid file and print nothing, so the buffer holds the
        // output of `body` alone.
        const std::string command = WritesItsPidAndGroup(pidFile) + "; " + body;
        EXPECT_TRUE(EndsOnItsOwn([&] { bytes = ExporterTools::Exec(command.c_str(), buffer, sizeof buffer); }, pidFile))
            << label;
        // A full buffer is no failure: all three cases give the same four bytes, two lines of "y",
        // whether or not more output was waiting.
        EXPECT_EQ(bytes, 4) << label;
        EXPECT_EQ(std::string(buffer, 4), "y\ny\n") << label;
        ExpectNothingLeft(pidFile, root_, label);
    }
}

// A tool that does not end within its deadline is ended with its group and answered as failed, whether it stalls
// in its output, once its reader's buffer is full, or after closing its output; one record tells of them all while
// they repeat.
TEST_F(NodeStatusTest, ToolPastItsDeadlineIsEndedAndAnsweredAsFailed) {
    ExporterTools::SetToolDeadlineForTest(300);
    // Far longer than the test runs, so the overdue tools after the first one add no record of
    // their own.
    ExporterTools::SetOverdueRecordIntervalForTest(3600 * 1000);
    const std::string pidFile = root_ + "/tool.pid";
    // The sleep is a child of the shell, so ending the shell alone would leave it running; the
    // whole group has to go.
    const std::string hang = "/bin/sleep 300; echo late";
    const struct {
        const char* label;
        std::string body;
        int size;
    } cases[] = {
        {"stalls in its output", "echo part; " + hang, 100},
        {"stalls once the buffer is full", "printf 'y\\ny\\n'; " + hang, 4},
        {"stalls with its output closed", "exec >&-; " + hang, 100},
    };
    for (const auto& c : cases) {
        std::remove(pidFile.c_str());
        char buffer[100];
        int bytes = -2;
        const std::string command = WritesItsPidAndGroup(pidFile) + "; " + c.body;
        EXPECT_TRUE(EndsOnItsOwn([&] { bytes = ExporterTools::Exec(command.c_str(), buffer, c.size); }, pidFile))
            << c.label;
        // The deadline outweighs what was read: even the case that printed "part" and the one that
        // filled its buffer answer -1.
        EXPECT_EQ(bytes, -1) << c.label;
        ExpectNothingLeft(pidFile, root_, c.label);
    }
    // The one record names the first case's command. Its count of further tools is 0 because none
    // had been overdue before.
    EXPECT_EQ(log_.Count("[ExporterTools][Exec] " + WritesItsPidAndGroup(pidFile) + "; " + cases[0].body +
                         " did not end within 300 ms; ended with its process group (0 more since the last record)"),
              1u);
    std::remove(pidFile.c_str());
    std::vector<std::string> lines;
    // Starts with a value other than the expected one, so the check below cannot pass unless
    // ReadLines has answered.
    ExporterTools::LinesResult result = ExporterTools::LinesResult::kRead;
    EXPECT_TRUE(EndsOnItsOwn(
        [&] {
            result = ExporterTools::ReadLines("Test", WritesItsPidAndGroup(pidFile) + "; echo line; " + hang, 0, false,
                                              [&](const std::string& line) { lines.push_back(line); });
        },
        pidFile));
    EXPECT_EQ(result, ExporterTools::LinesResult::kTimedOut);
    ExpectNothingLeft(pidFile, root_, "lines");
    // Still one record after a fourth overdue tool, which came through ReadLines and not Exec:
    // both share the same limit on records.
    EXPECT_EQ(log_.Count(" did not end within 300 ms; ended with its process group"), 1u);
    for (const std::string& line : log_.Lines()) {
        if (line.find(" did not end within ") != std::string::npos) {
            EXPECT_NE(line.find("errorCode=\"QEN12105\""), line.npos);
        }
    }
    // Both settings are static and would otherwise shorten the deadline of every tool run by later
    // tests in this process.
    ExporterTools::SetToolDeadlineForTest(ExporterTools::kToolDeadlineSeconds * 1000);
    ExporterTools::SetOverdueRecordIntervalForTest(10 * 1000);
}

// A tool still running at the end of the process is ended; its reader sees the output it had.
TEST_F(NodeStatusTest, ToolStillRunningAtTheEndIsEnded) {
    const std::string pidFile = root_ + "/tool.pid";
    std::vector<std::string> lines;
    // The tool prints its line before it writes its pid, and EndRunningCommands is called only
    // once the pid is there. The line is therefore already in the pipe when the tool is ended, and
    // the reader must still deliver it.
    EXPECT_TRUE(EndsOnItsOwn(
        [&] {
            ExporterTools::ReadLines("Test", "echo first; echo $$ > " + pidFile + "; exec /bin/sleep 300", 0, false,
                                     [&](const std::string& line) { lines.push_back(line); });
        },
        pidFile, [] { pyr::EndRunningCommands(); }));
    pyr::ResumeCommandsForTest();
    EXPECT_EQ(lines, std::vector<std::string>{"first"});
}

// The process's real exit ends the commands and the host tools still running, with whatever they started.
TEST_F(NodeStatusTest, TheRealExitEndsTheCommandsAndToolsStillRunning) {
    // Each leaves a loop of its own running, `marker` in its command line only (the quotes go when it starts).
    const std::string marker = root_ + "/loop";
    // `& wait` keeps the outer shell alive as the parent of the loop. Its own command line still
    // has the quotes in the name and does not match `marker`, so each tool accounts for exactly
    // one match, and two matches mean that both loops are running.
    const std::string loop = "/bin/sh -c 'while :; do /bin/sleep 1; done' " + root_ + "/lo\"\"op & wait";
    const std::string commandPid = root_ + "/command.pid";
    const std::string toolPid = root_ + "/tool.pid";
    // A child that shares this process's memory, the host root's name included.
    ::testing::FLAGS_gtest_death_test_style = "fast";
    // The exit must happen in a child process, as it would otherwise end the test program. The two
    // threads are detached because their calls are still waiting for endless commands when the
    // process exits.
    EXPECT_EXIT(
        {
            pyr::SetExitFunction(nullptr);
            std::thread([&] {
                // The script is a local of the thread, so the text that argv points into lives as
                // long as the call using it.
                std::string script = "echo $$ > " + commandPid + "; " + loop;
                char* argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"), script.data(), nullptr};
                pyr::RunCommandWithTimeout("/bin/sh", argv, nullptr, nullptr, nullptr, nullptr, nullptr, 0);
            }).detach();
            std::thread([&] {
                ExporterTools::ReadLines("Test", "echo $$ > " + toolPid + "; " + loop, 0, false,
                                         [](const std::string&) {});
            }).detach();
            if (!Eventually([&] { return LiveProcessesWith(marker).size() == 2; }, 60000)) {
                // Any code but 0 fails the test, so loops that never started are not taken for a
                // clean exit.
                _exit(3);
            }
            pyr::ExitProcess(0);
        },
        ::testing::ExitedWithCode(0), "");
    // Searches for the host root and not for `marker`, which covers the outer shells as well as
    // the loops.
    EXPECT_TRUE(Eventually([&] { return LiveProcessesWith(root_).empty(); })) << "left running after the exit";
    KillAll(LiveProcessesWith(root_));
}

TEST_F(NodeStatusTest, RemoteLoggingOutputs) {
    struct Case {
        std::string output;
        int configured;  // -1 unset
        const char* warning;
    } cases[] = {
        {"   Remote Host: <none>\n", 0, nullptr},
        {"   Remote Host: udp://192.0.2.50:514\n", 1, nullptr},
        {"   Remote Host: <none>x\n", 1, nullptr},
        {"", -1, "Failed to exec /sbin/nodecli system syslog config get | grep \"Remote Host\""},
        {"   Remote Hosts none\n", -1, "Failed to read Remote Host:  from cmd out"},
        {"   Remote Host: \n", -1, "Failed to get remote host from output"},
        {"   Remote Host: " + std::string(5000, 'a'), 1, nullptr},  // a word longer than any buffer
    };
    for (const Case& c : cases) {
        // The added first line gives the tool some output in every case, so with the empty one it
        // is grep that finds nothing.
        Output("nodecli", "system syslog config get", "   Default Network Retry Timeout: 180\n" + c.output);
        log_.Clear();
        NodeStatus status;
        vertical_.SetRemoteLoggingServerInfo(status);
        ASSERT_EQ(status.node_status().has_remote_logging_configured(), c.configured >= 0) << c.output;
        if (c.configured >= 0) {
            EXPECT_EQ(status.node_status().remote_logging_configured(), c.configured == 1);
        }
        if (c.warning != nullptr) {
            EXPECT_TRUE(log_.Contains(c.warning)) << c.output;
            EXPECT_TRUE(
                log_.Contains("[HyvHostNodeStatusVertical][SetRemoteLoggingServerInfo] Could not get remote "
                              "host: output changed for /sbin/nodecli system syslog config get | grep \"Remote "
                              "Host\": "));
        }
    }
}

// A monitor with a maximum of 0 reports a used size and a percentage of 0, although 7 was recorded
// as used, and so avoids dividing by zero. The other gives 100 / 400 = 25 percent.
TEST_F(NodeStatusTest, HeapsOfEveryMonitorType) {
    auto& manager = *dfw::ThresholdManager::GetInstance().manager;
    ASSERT_TRUE(manager.CreateMonitor(dfw::ThresholdMonitor("dfw-heap", 1, 90, 0)));
    ASSERT_TRUE(manager.CreateMonitor(dfw::ThresholdMonitor("dfw-cpu", 2, 90, 0)));
    ASSERT_TRUE(manager.UpdateMonitor("dfw-heap", 40, 100, 400));
    ASSERT_TRUE(manager.UpdateMonitor("dfw-cpu", 10, 7, 0));
    NodeStatus status;
    vertical_.SetHeapStatus(status);
    // The manager is shared with other tests, so the monitors are removed right after the status
    // is taken, before the ASSERT_EQ below can leave the test early.
    manager.MarkAllStale();
    manager.MarkAllStale();
    manager.DeleteStaleMonitors();
    ASSERT_EQ(status.node_status().memory_usage_size(), 2);
    const node::NodeMemoryUsageMsg& cpu = status.node_status().memory_usage(0);
    EXPECT_EQ(cpu.name(), "dfw-cpu");
    EXPECT_EQ(cpu.description(), "dfw-cpu heap memory usage");
    EXPECT_EQ(cpu.max_size(), 0u);
    EXPECT_EQ(cpu.used_size(), 0u);
    EXPECT_EQ(cpu.used_percent(), 0.0f);
    const node::NodeMemoryUsageMsg& heap = status.node_status().memory_usage(1);
    EXPECT_EQ(heap.max_size(), 400u);
    EXPECT_EQ(heap.used_size(), 100u);
    EXPECT_FLOAT_EQ(heap.used_percent(), 25.0f);
    EXPECT_TRUE(heap.has_peak_ever() && heap.has_time_since_peak());
}

TEST_F(NodeStatusTest, CpuCountIsCachedOnceRead) {
    NodeStatus status;
    vertical_.SetCpuCount(status);
    EXPECT_EQ(status.node_status().cpu_cores(), sysconf(_SC_NPROCESSORS_ONLN));
    EXPECT_EQ(vertical_.GetStatCount(), 11);
}

// SetDpuInfo copies figures already in the same message, so it has to run after the setters that
// gather them. A figure that is absent there stays absent in the entry. The id is left out when
// the text is not a uuid, and the alias when it is empty.
TEST_F(NodeStatusTest, DpuEntryCopiesTheGatheredFigures) {
    struct Case {
        std::string snId;
        std::string alias;
    } cases[] = {{kSnId, "dpu-1"}, {kSnId, ""}, {"", ""}, {"not-a-uuid", "dpu-1"}};
    for (const Case& c : cases) {
        vertical_.SetHostInfoForTest(c.snId, c.alias);
        NodeStatus status;
        status.mutable_node_status()->set_cpu_cores(8);
        status.mutable_node_status()->set_mem_total(1024);
        vertical_.SetDpuInfo(status);
        ASSERT_EQ(status.dpus_size(), 1);
        const node::NodeDpuStatusPropertiesMsg& dpu = status.dpus(0);
        EXPECT_EQ(dpu.has_id(), c.snId == kSnId) << c.snId;
        if (dpu.has_id()) {
            EXPECT_EQ(UuidMsgToString(dpu.id()), kSnId);
        }
        EXPECT_EQ(dpu.cpu_cores(), 8);
        EXPECT_EQ(dpu.mem_total(), 1024u);
        EXPECT_FALSE(dpu.has_mem_used() || dpu.has_load_average_1min());
        EXPECT_EQ(dpu.has_alias(), !c.alias.empty());
    }
}

// The sample host's outputs, all at once: every tool's exact command line, in order.
TEST_F(NodeStatusTest, PullRunsTheToolsInOrder) {
    CopySampleToolOutputs(root_);
    vertical_.SetHostInfoForTest(kSnId, "dpu-1");
    NodeStatus status = Pull();
    // The comparison is exact, so an added, missing or reordered command fails it. The last
    // command appears without its grep, which the shell runs as a separate process.
    EXPECT_EQ(Calls(), (std::vector<std::string>{
                           "nodecli system process stats load get",
                           "memtally -r comp-stats -s total",
                           "memtally -r comp-stats -s free",
                           "probectl -e get /timer/info",
                           "nodecli system hostvfs ramdisk list",
                           "nodecli network nic list",
                           "hyvcfg-qrknic -l",
                           "nodecli system syslog config get",
                       }));
    const node::NodeOverallStatusPropertiesMsg& overall = status.node_status();
    EXPECT_FLOAT_EQ(overall.load_average_15min(), 0.20f);
    EXPECT_EQ(overall.mem_total(), 8388608u);
    EXPECT_EQ(overall.mem_used(), 3145728u);
    EXPECT_EQ(overall.uptime(), 86400u);
    EXPECT_TRUE(overall.remote_logging_configured());
    EXPECT_GT(overall.system_time(), 1700000000u);
    EXPECT_EQ(status.file_systems_size(), 2);
    EXPECT_EQ(status.interfaces_size(), 4);
    ASSERT_EQ(status.dpus_size(), 1);
    // The same value as in the overall status, which shows that the DPU entry was filled after the
    // memory figures.
    EXPECT_EQ(status.dpus(0).mem_used(), 3145728u);
    EXPECT_EQ(status.dpus(0).alias(), "dpu-1");
    EXPECT_TRUE(log_.Contains("Node Status protobuf message set"));
}

TEST_F(NodeStatusTest, RuntimeStatusAndMetrics) {
    // The second disk has a total of 0, so its percentage must come out as 0 and not as a division
    // by zero. The first gives 250 / 1000 = 25 percent.
    Output("nodecli", "system hostvfs ramdisk list",
           "h\nh\nroot a b 0 KiB 1000 KiB 250 KiB 3 KiB 9 % 1 % 2 3 4 /\ntmp a b 0 KiB 0 KiB 0 KiB 3 KiB 9 % 1 % 2 3 4 "
           "/tmp\n");
    Output("nodecli", "network nic list", "h\nh\nhwnic0 p d Up Down 1 2 3 1500\n");
    Output("memtally", "-r comp-stats -s total", "a\nb\nc\n1000\n");
    Output("memtally", "-r comp-stats -s free", "a\nb\nc\n750\n");
    sim::SmartNicState smartNic;
    smartNic.persona = 2;
    smartNic.smartNicUuid = "5f3c2a10-8e4b-4d71-9a26-0c7e1b94d3a8";
    sim::SimHost::Instance().SetSmartNic(smartNic);
    vertical_.SetHostInfoForTest(kSnId, "dpu-1");

    // Without the option the status is still built, but no metrics come with it.
    boost::optional<RuntimeStatus> plain = vertical_.GetRuntimeStatusWithMetrics(RuntimeStatusOptionsGet{false});
    ASSERT_TRUE(plain && plain->status);
    EXPECT_FALSE(plain->metrics);
    EXPECT_FALSE(vertical_.CompareRuntimeStatus(plain->status, plain->status));

    boost::optional<RuntimeStatus> full = vertical_.GetRuntimeStatusWithMetrics(RuntimeStatusOptionsGet{true});
    ASSERT_TRUE(full && full->status && full->metrics);
    const auto& entity = full->status->entity_status(0);
    // The entity takes the SmartNIC's uuid, while the DPU record further down keeps the id given
    // through SetHostInfoForTest; the two must not be mixed up.
    EXPECT_EQ(UuidMsgToString(entity.entity_id()), smartNic.smartNicUuid);
    const MetricsAgentMessage& metrics = *full->metrics;
    EXPECT_EQ(metrics.node_type(), 21);
    EXPECT_EQ(metrics.node_id(), smartNic.smartNicUuid);
    EXPECT_EQ(metrics.entity_id(), smartNic.smartNicUuid);
    EXPECT_GT(metrics.timestamp(), 1700000000u);
    // Metrics are in bytes: 1000 KB * 1024 = 1024000. Used memory is 1000 - 750 = 250, hence 25
    // percent.
    EXPECT_EQ(metrics.hyv_system().mem_total(), 1024000u);
    EXPECT_DOUBLE_EQ(metrics.hyv_system().mem_percent(), 25.0);
    EXPECT_DOUBLE_EQ(metrics.hyv_system().swap_percent(), 0.0);
    EXPECT_EQ(metrics.hyv_system().n_cpus(), static_cast<uint32_t>(sysconf(_SC_NPROCESSORS_ONLN)));
    ASSERT_EQ(metrics.hyv_disk_size(), 2);
    EXPECT_EQ(metrics.hyv_disk(0).obj_id(), "/");
    EXPECT_EQ(metrics.hyv_disk(0).total(), 1024000u);
    EXPECT_DOUBLE_EQ(metrics.hyv_disk(0).percent(), 25.0);
    EXPECT_DOUBLE_EQ(metrics.hyv_disk(1).percent(), 0.0);
    ASSERT_EQ(metrics.dpu_size(), 1);
    EXPECT_EQ(metrics.dpu(0).obj_id(), kSnId);
    EXPECT_DOUBLE_EQ(metrics.dpu(0).mem_percent(), 25.0);
    // One interface gives two entries under the same object id, first the admin and then the link
    // status, with the tool's "Up" and "Down" turned into capitals.
    ASSERT_EQ(metrics.string_key_val_size(), 2);
    EXPECT_EQ(metrics.string_key_val(0).obj_id(), "hwnic0");
    EXPECT_EQ(metrics.string_key_val(0).key(), "tn.admin_status");
    EXPECT_EQ(metrics.string_key_val(0).value(), "UP");
    EXPECT_EQ(metrics.string_key_val(1).key(), "tn.link_status");
    EXPECT_EQ(metrics.string_key_val(1).value(), "DOWN");

    RuntimeStatus written;
    // Two equal statuses give false, yet the metrics are still written to the third argument.
    EXPECT_FALSE(vertical_.CompareRuntimeStatusWithMetrics(full->status, full->status, written));
    ASSERT_TRUE(written.metrics);
    EXPECT_EQ(written.metrics->hyv_disk_size(), 2);
}

// With no usable id the field is left out of both messages, not filled with zeros, and the node's
// figures are sent all the same.
TEST_F(NodeStatusTest, PlainHostStatusGoesWithoutIds) {
    sim::SmartNicState smartNic;
    smartNic.persona = 3;
    sim::SimHost::Instance().SetSmartNic(smartNic);
    boost::optional<RuntimeStatus> result = vertical_.GetRuntimeStatusWithMetrics(RuntimeStatusOptionsGet{true});
    ASSERT_TRUE(result && result->status && result->metrics);
    EXPECT_FALSE(result->status->entity_status(0).has_entity_id());
    EXPECT_TRUE(result->status->entity_status(0).has_node_status_properties());
    EXPECT_FALSE(result->metrics->has_entity_id());
    EXPECT_EQ(result->metrics->node_type(), 21);
    // No status at all still gives a record, of the header only.
    boost::shared_ptr<MetricsAgentMessage> empty = vertical_.GetMetricsAgentMessage(nullptr);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->string_key_val_size(), 0);
}

}  // namespace
}  // namespace pyr::test

namespace pyr::test {
namespace {

// The hook is a plain function pointer and cannot carry a value, so the number it answers with is
// kept here.
long g_processors = 0;
long Processors() { return g_processors; }

TEST_F(NodeStatusTest, FailedAndZeroCpuCounts) {
    HyvHostNodeStatusVertical::SetProcessorCountForTest(&Processors);
    // The steps share one vertical and build on each other: the final 4 is not seen because the 0
    // read before it is already stored. A count of 0 or below never reaches the message.
    struct Step {
        long read;
        bool set;
    } steps[] = {{-1, false}, {0, false}, {4, false}};  // -1 is retried; 0 stays cached
    for (const Step& step : steps) {
        g_processors = step.read;
        NodeStatus status;
        vertical_.SetCpuCount(status);
        EXPECT_EQ(status.node_status().has_cpu_cores(), step.set) << step.read;
    }
    // The cached count belongs to the object, so a new vertical reads again and gets 6.
    HyvHostNodeStatusVertical fresh("HostNodeStatusVertical");
    g_processors = 6;
    NodeStatus status;
    fresh.SetCpuCount(status);
    EXPECT_EQ(status.node_status().cpu_cores(), 6);
    // Removes the hook, which is static and would otherwise answer for the verticals of later
    // tests too.
    HyvHostNodeStatusVertical::SetProcessorCountForTest(nullptr);
}

}  // namespace
}  // namespace pyr::test
