/*
 * Checks how a node's uuid is found, either from the simulated SmartNIC state or from a serial
 * number file under the host root. The global platformKind decides between the two, so a test sets
 * the persona and the platform before it calls the lookup. The simulator state, platformKind and
 * the environment variable are shared by the whole process, which is why the teardown puts them
 * back.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "LogCapture.h"
#include "core/NodeIdentity.h"
#include "platform/sim/SimHost.h"

namespace pyr {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSmartNic = "5f3c2a10-8e4b-4d71-9a26-0c7e1b94d3a8";
constexpr const char* kHost = "a71e09d4-2b6f-4c38-8d15-e4f0937c6b52";

class NodeIdentityTest : public ::testing::Test {
protected:
    void SetUp() override {
        char dir[] = "/tmp/pyr-node-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        root_ = dir;
        setenv("PYR_HOST_ROOT", root_.c_str(), 1);
    }
    void TearDown() override {
        platformKind = 4;
        sim::SimHost::Instance().Reset();
        unsetenv("PYR_HOST_ROOT");
        fs::remove_all(root_);
    }
    void SetPersona(int persona) {
        sim::SmartNicState state;
        state.persona = persona;
        state.smartNicUuid = kSmartNic;
        state.hostUuid = kHost;
        sim::SimHost::Instance().SetSmartNic(state);
    }

    std::string root_;
    test::LogCapture capture_;
};

TEST_F(NodeIdentityTest, UuidsByPersona) {
    struct Case {
        int persona;
        std::string node;
        // What LoadNodeUuid returns. It differs from GetNodeUuid for persona 1, where the node
        // takes the host's uuid and this one stays empty.
        std::string entity;
    } cases[] = {{2, kSmartNic, kSmartNic}, {1, kHost, ""}, {3, "", ""}, {0, "", ""}, {7, "", ""}};
    for (const Case& c : cases) {
        SetPersona(c.persona);
        EXPECT_EQ(GetNodeUuid(), c.node) << c.persona;
        EXPECT_EQ(LoadNodeUuid(), c.entity) << c.persona;
    }
    EXPECT_TRUE(IsDpuMode());
    EXPECT_EQ(platformKind, 4);
    EXPECT_TRUE(capture_.Lines().empty());
}

TEST_F(NodeIdentityTest, SerialNumberFileOnAppliancePlatforms) {
    // Persona 2 would yield the SmartNIC uuid on platform 4, so an answer from the file shows that
    // the platform is looked at first.
    SetPersona(2);
    platformKind = 1;
    fs::create_directories(root_ + "/common/configs");
    struct Case {
        const char* content;
        std::string uuid;
    } cases[] = {{"uuid=4242-abcd\nsecond=line\n", "4242-abcd"}, {"a=b=c\n", "b=c"}, {"no separator\n", ""}};
    for (const Case& c : cases) {
        std::ofstream(root_ + "/common/configs/serial_number") << c.content;
        EXPECT_EQ(LoadNodeUuid(), c.uuid) << c.content;
    }
    // Of the three contents just the one without a separator logs. The capture keeps counting, so
    // the missing file below makes it two.
    EXPECT_EQ(capture_.Count("Empty appliance uuid"), 1u);

    fs::remove(root_ + "/common/configs/serial_number");
    platformKind = 2;
    EXPECT_EQ(LoadNodeUuid(), "");
    EXPECT_EQ(capture_.Count("Empty appliance uuid"), 2u);
}

}  // namespace
}  // namespace pyr
