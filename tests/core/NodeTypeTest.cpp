/*
 * Checks how the node type is read from the issue file under PYR_HOST_ROOT and which daemon name
 * follows from it. Each test gets its own temporary root, and the table rewrites the one file
 * before both functions are called on it.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/NodeType.h"

namespace pyr {
namespace {

namespace fs = std::filesystem;

class NodeTypeTest : public ::testing::Test {
protected:
    void SetUp() override {
        char dir[] = "/tmp/pyr-nodetype-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        root_ = dir;
        // Created up front because an ofstream does not create missing folders, and Issue would
        // then write nothing.
        fs::create_directories(root_ + "/etc");
        setenv("PYR_HOST_ROOT", root_.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("PYR_HOST_ROOT");
        fs::remove_all(root_);
    }
    // Opening truncates, so no text of the previous case remains. The temporary stream is closed
    // at the end of the statement, which flushes the text before the functions read the file.
    void Issue(const std::string& text) { std::ofstream(root_ + "/etc/pyr_issue") << text; }

    std::string root_;
};

TEST_F(NodeTypeTest, DaemonNameByNodeType) {
    struct Case {
        const char* issue;
        int rc;
        const char* nodeType;
        const char* daemon;
    } cases[] = {
        {"node-type: pyr-public-cloud-gateway\n", 0, "pyr-public-cloud-gateway", "pyr-edge-exporter"},
        {"banner\nnode-type: pyr-edge\n", 0, "pyr-edge", "pyr-edge-exporter"},
        {"node-type: pyr-manager\n", 0, "pyr-manager", "pyr-host-node-status-reporter"},
        {"node-type: pyr-global-manager-x\n", 0, "pyr-global-manager-x", "pyr-host-node-status-reporter"},
        // Manager before edge: the substring tests go in that order.
        {"node-type: pyr-edge-pyr-manager\n", 0, "pyr-edge-pyr-manager", "pyr-host-node-status-reporter"},
        {"node-type: hypervisor\n", 0, "hypervisor", "pyr-exporter"},
        {"nodetype: pyr-edge\nkind: x\n", -1, "untouched", "pyr-exporter"},
        // The value is taken from the twelfth character of the line that holds the key.
        {"# node-type: pyr-edge\n", 0, ": pyr-edge", "pyr-edge-exporter"},
        {"node-type: \n", 0, "", "pyr-exporter"},
    };
    for (const Case& c : cases) {
        Issue(c.issue);
        // Set anew for each case, so that a failed lookup can be seen to leave the output alone.
        // An empty value is different: it succeeds with 0 and overwrites this with "".
        std::string nodeType = "untouched";
        EXPECT_EQ(GetNodeType(nodeType), c.rc) << c.issue;
        EXPECT_EQ(nodeType, c.nodeType) << c.issue;
        EXPECT_EQ(GetDaemonName(), c.daemon) << c.issue;
    }
    // Without the file the result is the same as for a file without the key: -1, the output
    // untouched and the fallback daemon name.
    fs::remove(root_ + "/etc/pyr_issue");
    std::string nodeType = "untouched";
    EXPECT_EQ(GetNodeType(nodeType), -1);
    EXPECT_EQ(nodeType, "untouched");
    EXPECT_EQ(GetDaemonName(), "pyr-exporter");
}

}  // namespace
}  // namespace pyr
