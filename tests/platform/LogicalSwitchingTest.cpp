// The logical-switching section of the simulated host: its loader and the layer-2 commands of its devices.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <boost/property_tree/json_parser.hpp>
#include <cerrno>
#include <sstream>
#include <string>
#include <vector>

#include "platform/base/RecordBytes.h"
#include "platform/kdev/Kdev.h"
#include "platform/sim/SimHost.h"

namespace {

using pyr::sim::LogicalSwitchingState;
using pyr::sim::SimHost;

// Parses the text and hands its root straight to the loader, so each JSON literal below is the
// section itself, with no enclosing member. Both steps can throw: read_json reports malformed text
// with an exception derived from std::runtime_error, as the loader does for a bad member, and
// nothing is caught here.
LogicalSwitchingState Load(const char* json) {
    boost::property_tree::ptree root;
    std::istringstream in(json);
    boost::property_tree::read_json(in, root);
    return pyr::sim::LoadLogicalSwitching(root);
}

TEST(LogicalSwitchingLoad, TheSampleHostsSectionLoads) {
    std::string error;
    ASSERT_TRUE(SimHost::Instance().LoadFile(PYR_SAMPLE_HOST, error)) << error;
    auto state = SimHost::Instance().LogicalSwitching();
    EXPECT_EQ(state->overlaySwitches.size(), 1u);
    // ASSERT rather than EXPECT, because the next line dereferences the result.
    ASSERT_NE(state->FindSegment(5001), nullptr);
    EXPECT_EQ(state->FindSegment(5001)->bridge.size(), 2u);
    EXPECT_EQ(state->ports.size(), 2u);
    SimHost::Instance().Reset();
}

// A refusal has to name what is at fault, so each case pairs a section with a word its exception
// text must contain.
TEST(LogicalSwitchingLoad, RefusesBadMembersByName) {
    // The values sit just outside what is accepted: 4294967296 is 2^32, one past a 32-bit unsigned
    // value; the dvsId has 64 characters, the full width of the field the requests below carry it
    // in; the mac has five octets instead of six. The "family" case mixes an IPv4 vtep with an
    // IPv6 segment, each valid alone.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"ports": [{"controlPath": [1, 2]}]})", "controlPath"},
        {R"({"ports": [{"macLearning": [4294967296, 0, 0]}]})", "macLearning"},
        {R"({"ports": [{"dvsId": "0123456789012345678901234567890123456789012345678901234567890123"}]})", "dvsId"},
        {R"({"segments": [{"bridge": [{"mac": "0a:1b:2c:3d:4e"}]}]})", "mac"},
        {R"({"segments": [{"bridge": [{"ipv4": "2001:db8::1"}]}]})", "ipv4"},
        {R"({"segments": [{"vteps": [{"vtep": "192.0.2.1", "segment": "2001:db8::1"}]}]})", "family"},
        {R"({"segments": [{"vni": -1}]})", "vni"},
    };
    for (const auto& [json, word] : cases) {
        try {
            Load(json);
            // Reached when Load did not throw. The failure is non-fatal, so the remaining cases
            // still run.
            ADD_FAILURE() << json;
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(word), std::string::npos) << e.what();
        }
    }
}

// Lookups are compared by address, not by content, which is how the test tells a port from its
// later duplicate.
TEST(LogicalSwitchingPorts, EachKeyFindsItsFirstPortAndNoOther) {
    LogicalSwitchingState state;
    for (int i = 0; i < 200; ++i) {
        pyr::sim::LogicalSwitchPort port;
        port.dvsId = i % 2 == 0 ? "dvs-A" : "dvs-B";
        port.dvsPortId = "dp-" + std::to_string(i);
        port.logicalPortId = "lp-" + std::to_string(i);
        state.ports.push_back(port);
    }
    // The copy lands at index 200, while dvs-B with dp-5 or lp-5 must still give index 5.
    state.ports.push_back(state.ports[5]);  // the same two keys again
    state.ports.back().macLearning8 = 1;
    // The index is built once the list is complete; the pointers compared below stay valid because
    // nothing is added until the loop is over.
    state.Reindex();
    for (size_t i = 0; i < 200; ++i) {
        const auto& port = state.ports[i];
        EXPECT_EQ(state.FindPort(port.dvsId, port.dvsPortId), &port) << i;
        EXPECT_EQ(state.FindPortByLogicalId(port.dvsId, port.logicalPortId), &port) << i;
        const std::string otherDvs = i % 2 == 0 ? "dvs-B" : "dvs-A";
        EXPECT_EQ(state.FindPort(otherDvs, port.dvsPortId), nullptr) << i;
        // The two ids are separate key spaces: a logical id given as a port id finds nothing, and
        // the reverse holds on the next line.
        EXPECT_EQ(state.FindPort(port.dvsId, port.logicalPortId), nullptr) << i;
        EXPECT_EQ(state.FindPortByLogicalId(port.dvsId, port.dvsPortId), nullptr) << i;
    }
    // "dvs-Ad" + "p-0" and "dvs-A" + "dp-0" both join to "dvs-Adp-0", so a key that merely
    // concatenated its halves would wrongly match port 0.
    EXPECT_EQ(state.FindPort("dvs-Ad", "p-0"), nullptr);  // the same characters split elsewhere
    EXPECT_EQ(state.FindPort("dvs-A", "dp-1000"), nullptr);
    // A port added since the index was built is found by a walk.
    state.ports.push_back(state.ports[0]);
    // No Reindex follows, so the index is now out of date. The push_back may also have moved the
    // vector, which is why the expected addresses are taken afresh below.
    state.ports.back().dvsPortId = "added";
    EXPECT_EQ(state.FindPort("dvs-A", "added"), &state.ports.back());
    EXPECT_EQ(state.FindPort("dvs-A", "dp-4"), &state.ports[4]);
    EXPECT_EQ(state.FindPort("dvs-B", "dp-4"), nullptr);
    EXPECT_EQ(state.FindPortByLogicalId("dvs-B", "lp-4"), nullptr);
}

// Installs one port whose first and last control-path values differ from the rest, so a test can
// check both ends of the array in a record.
class LogicalDevicesTest : public ::testing::Test {
protected:
    void SetUp() override {
        LogicalSwitchingState state;
        pyr::sim::LogicalSwitchPort port;
        port.dvsId = "dvs";
        port.dvsPortId = "dp";
        port.logicalPortId = "lp";
        port.controlPath[0] = 11;
        port.controlPath[15] = 26;
        state.ports.push_back(port);
        SimHost::Instance().SetLogicalSwitching(state);
    }
    void TearDown() override { SimHost::Instance().Reset(); }
};

TEST_F(LogicalDevicesTest, ControlPathRecordsAndTheirLimits) {
    // Room for 16 records of 552 bytes, 8832 in all, filled with 0xee so that bytes the device
    // leaves alone can be recognised.
    std::vector<uint8_t> buffer(16 * 552, 0xee);
    pyr::WriteFixedText(buffer.data(), 48, "dp");
    pyr::WriteFixedText(buffer.data() + 48, 64, "dvs");
    pyr::WriteFixedText(buffer.data() + 552, 48, "other");
    int fd = pyr::kdev::Open("/dev/tqd", O_RDWR);
    ASSERT_GE(fd, 0);
    // The request holds the record count at 0, the buffer length at 4 and the buffer address at 8.
    // errno is cleared first so that a value left by an earlier call cannot satisfy a check.
    auto call = [&](uint32_t records, uint32_t length) {
        uint8_t request[16];
        pyr::StoreField<uint32_t>(request, records);
        pyr::StoreField<uint32_t>(request + 4, length);
        pyr::StoreField<uint64_t>(request + 8, reinterpret_cast<uintptr_t>(buffer.data()));
        errno = 0;
        return pyr::kdev::Ioctl(fd, 1, request);
    };
    ASSERT_EQ(call(2, 8832), 0);
    EXPECT_EQ(pyr::LoadField<uint32_t>(buffer.data() + 112), 0u);
    EXPECT_EQ(pyr::LoadField<uint64_t>(buffer.data() + 116), 11u);
    // The values are eight bytes each from offset 116, so the sixteenth is at 116 + 15 * 8 = 236.
    EXPECT_EQ(pyr::LoadField<uint64_t>(buffer.data() + 236), 26u);
    EXPECT_EQ(pyr::LoadField<uint32_t>(buffer.data() + 552 + 112), 2u);  // a port the device does not have
    EXPECT_EQ(buffer[552 + 116], 0xee);                                  // and nothing else written
    EXPECT_EQ(buffer[2 * 552 + 112], 0xee);                              // nor past the records asked for
    // No records, one more than 16 although the stated length would hold them, and a length one
    // byte short of 2 * 552 = 1104.
    for (auto [records, length] : {std::pair<uint32_t, uint32_t>{0, 8832}, {17, 17 * 552}, {2, 1103}}) {
        EXPECT_EQ(call(records, length), -1) << records << " " << length;
        EXPECT_EQ(errno, EINVAL);
    }
    pyr::kdev::Close(fd);
}

TEST_F(LogicalDevicesTest, TheMacTableRequestNeedsItsMarkByte) {
    std::vector<uint8_t> input(268, 0);
    std::vector<uint8_t> output(8 + 86, 0);
    pyr::WriteFixedText(input.data(), 64, "dvs");
    pyr::WriteFixedText(input.data() + 128, 48, "lp");
    // The block gives the input and output lengths at 0 and 4, then their addresses at 8 and 16.
    uint8_t block[24];
    pyr::StoreField<uint32_t>(block, 268);
    pyr::StoreField<uint32_t>(block + 4, static_cast<uint32_t>(output.size()));
    pyr::StoreField<uint64_t>(block + 8, reinterpret_cast<uintptr_t>(input.data()));
    pyr::StoreField<uint64_t>(block + 16, reinterpret_cast<uintptr_t>(output.data()));
    int fd = pyr::kdev::Open("/dev/vswitch", O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(pyr::kdev::Ioctl(fd, 4121, block), -1);
    EXPECT_EQ(errno, EINVAL);
    // Nothing else in the request changes between the two calls, so this byte alone turns EINVAL
    // into success.
    input[182] = 3;
    EXPECT_EQ(pyr::kdev::Ioctl(fd, 4121, block), 0);
    // The name field ends at 128 + 48 = 176, so rewriting it leaves the mark at 182 in place and
    // the failure is about the port.
    pyr::WriteFixedText(input.data() + 128, 48, "unknown");
    EXPECT_EQ(pyr::kdev::Ioctl(fd, 4121, block), -1);
    EXPECT_EQ(errno, ENOENT);
    pyr::kdev::Close(fd);
}

}  // namespace
