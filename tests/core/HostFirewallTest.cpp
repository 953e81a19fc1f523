#include <gtest/gtest.h>
#include <stdlib.h>
#include <syslog.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "HostCommands.h"
#include "LogCapture.h"
#include "core/HostFirewall.h"

namespace pyr {
namespace {

namespace fs = std::filesystem;

constexpr const char* kEnableFailure = "Error while enabling firewall rules for test ports: %u";
constexpr const char* kDisableFailure = "Error while disabling firewall rules for test ports: %u";
constexpr const char* kContent = "<ConfigRoot>\n</ConfigRoot>\n";

// A host root of the test's own; each case puts the recording "/bin/hyvcli" there or leaves it out.
class HostFirewallTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/pyr-host-firewall-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        setenv("PYR_HOST_ROOT", root_.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("PYR_HOST_ROOT");
        fs::remove_all(root_);
    }
    std::string root_;
};

std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// A change is taken only when the file changed and the refresh ran; a file that could not be removed refreshes
// nothing, and every failure leaves its one record.
TEST_F(HostFirewallTest, AChangeIsTakenOnlyWhenTheFileChangedAndTheRefreshRan) {
    const std::string path = root_ + "/ruleset.xml";
    struct Case {
        const char* name;
        bool install;  // else a removal
        bool fileBefore;
        bool refreshRuns;
        bool taken;
        bool fileAfter;
        int severity;        // of the failure's record
        std::string record;  // empty: no failure
    } cases[] = {
        {"installed", true, false, true, true, true, 0, ""},
        {"installed, the refresh cannot run", true, false, false, false, true, LOG_ERR,
         "Error while enabling firewall rules for test ports: 9092"},
        {"removed", false, true, true, true, false, 0, ""},
        {"removed, the refresh cannot run", false, true, false, false, false, LOG_ERR,
         "Error while disabling firewall rules for test ports: 9092"},
        {"no file to remove", false, false, true, false, false, LOG_WARNING,
         "ipfix:Unable to remove ruleset file " + path},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root_ + "/bin");
        fs::remove_all(root_ + "/var");
        if (c.refreshRuns) {
            ASSERT_TRUE(test::InstallHyvcli(root_));
        }
        if (c.fileBefore) std::ofstream(path) << kContent;
        test::LogCapture log;

        const bool taken = c.install ? InstallRulesetFile(path, kContent, FilePlace::kOwn, kEnableFailure, 9092)
                                     : RemoveRulesetFile(path, kDisableFailure, 9092);

        EXPECT_EQ(taken, c.taken);
        EXPECT_EQ(fs::exists(path), c.fileAfter);
        if (c.fileAfter) {
            EXPECT_EQ(Read(path), kContent);
        }
        // The refresh runs after every change of the file, and only then.
        const bool changed = c.install || c.fileBefore;
        EXPECT_EQ(test::HyvcliCalls(root_), changed && c.refreshRuns
                                                ? std::vector<std::string>{"network firewall refresh"}
                                                : std::vector<std::string>{});
        // The failure's one record; the command runner's own records of a refresh that cannot run aside.
        size_t records = 0;
        for (const test::LogCapture::Entry& entry : log.Entries()) {
            const int severity = entry.priority & 7;
            if (c.record.empty()) {
                EXPECT_GT(severity, LOG_WARNING) << entry.line;
            } else if (entry.line.find(c.record) != std::string::npos) {
                ++records;
                EXPECT_EQ(severity, c.severity) << entry.line;
                EXPECT_EQ(entry.line.find("errorCode=\"QEN11006\"") != std::string::npos, severity == LOG_ERR)
                    << entry.line;
            }
        }
        EXPECT_EQ(records, c.record.empty() ? 0u : 1u);
        fs::remove(path);
    }
}

}  // namespace
}  // namespace pyr
