/*
 * Drives a simulated firewall device in two ways: raw ioctl commands whose requests are laid out
 * byte by byte, and FW_ library calls that work on the same model. A test fills a FirewallState,
 * installs it in the SimHost singleton, sends a request whose buffers also receive the answer, and
 * compares bytes at literal offsets. Failures can surface at three levels: the ioctl result with
 * errno, the status in the command header, and the status inside a TARN payload. SimHost is shared
 * by the whole process, so its state has to be reset between tests. The last tests cover attribute
 * parsing and loading the model from JSON.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "TarnRecordBuilder.h"
#include "TempPaths.h"
#include "platform/kdev/Kdev.h"
#include "platform/sim/SimHost.h"
#include "platform/tarnfw/CTarnFWL7Attribute.h"
#include "platform/tarnfw/TarnFW.h"
#include "platform/tarnfw/TarnFWException.h"

namespace {

using pyr::sim::FirewallFaults;
using pyr::sim::FirewallFilter;
using pyr::sim::FirewallFlow;
using pyr::sim::FirewallRule;
using pyr::sim::FirewallState;
using pyr::sim::SimHost;
using pyr::test::FilterRecord;
using pyr::test::FlowRecordBuilder;
using pyr::test::ReadLe;

// These copy with memcpy because many fields are not aligned for their width, such as the 8-byte
// pointers at offsets 12 and 209 or the 4-byte size at 205. Neither checks bounds, so the caller
// must leave 4 or 8 bytes after the offset.
void PutU32(void* data, size_t offset, uint32_t value) { std::memcpy(static_cast<char*>(data) + offset, &value, 4); }
void PutU64(void* data, size_t offset, uint64_t value) { std::memcpy(static_cast<char*>(data) + offset, &value, 8); }

// Issues one command with the 20-byte request header at literal offsets; the status comes back in `status`.
int Command(int fd, uint32_t command, void* data, uint32_t length, uint32_t* status = nullptr) {
    unsigned char header[20] = {};
    PutU32(header, 0, command);
    // The status field starts with a value no test expects, so a status of 0 read back proves that
    // the device wrote it.
    PutU32(header, 4, 0xdeadbeef);
    PutU32(header, 8, length);
    // The header carries only the address of the data, so the caller's buffer must outlive the
    // call, and the device writes its results straight into it.
    PutU64(header, 12, reinterpret_cast<uintptr_t>(data));
    int result = pyr::kdev::Ioctl(fd, command, header);
    if (status != nullptr) {
        *status = static_cast<uint32_t>(ReadLe(header, 4, 4));
    }
    return result;
}

// Builds a filter whose strings derive from its name, so "f-b" gets the vif "vif-f-b" that the
// list test looks for. The default module is the one the requests name; passing another gives a
// filter those requests must not see.
FirewallFilter Filter(const std::string& name, const std::string& module = "quorin-kfw") {
    FirewallFilter filter;
    filter.record = FilterRecord(name, "vif-" + name, "vm", "lsp", module);
    return filter;
}

// Gives each test a clean simulated host and at most one shared descriptor for the device.
class TarnDeviceTest : public ::testing::Test {
protected:
    void SetUp() override { SimHost::Instance().Reset(); }
    void TearDown() override {
        // The descriptor is closed before the host model it belongs to is reset.
        if (fd_ >= 0) {
            pyr::kdev::Close(fd_);
        }
        SimHost::Instance().Reset();
    }
    // Opens the device on first use, so a test can install its state beforehand. A failed open
    // leaves -1 in fd_, and the next call tries again.
    int Fd() {
        if (fd_ < 0) {
            fd_ = pyr::kdev::Open("/dev/pyr-tarn", O_RDWR);
        }
        return fd_;
    }
    // The 335-byte flow block of a filter, operation at 200.
    std::vector<unsigned char> FlowBlock(const std::string& name, uint8_t operation) {
        // The zero fill matters: it terminates the two names copied below and leaves the group
        // counters from offset 217 at 0. The name field runs from 100 to 198, so a name must stay
        // shorter than 99 bytes to keep its terminator.
        std::vector<unsigned char> block(335, 0);
        std::memcpy(block.data(), "quorin-kfw", 10);
        std::memcpy(block.data() + 100, name.data(), name.size());
        block[199] = 7;
        block[200] = operation;
        block[203] = 1;
        return block;
    }
    int fd_ = -1;
};

TEST_F(TarnDeviceTest, DescriptorsAreRealAndOtherPathsReachTheSystem) {
    int fd = Fd();
    ASSERT_GE(fd, 0);
    // fcntl goes straight to the system, so success here means the number is an open descriptor of
    // the process and not one invented by the simulation.
    EXPECT_NE(fcntl(fd, F_GETFD), -1);
    int other = pyr::kdev::Open("/dev/null", O_RDONLY);
    ASSERT_GE(other, 0);
    EXPECT_NE(other, fd);
    // 20 is a valid command on the firewall device, yet here it reaches the real /dev/null and
    // gets ENOTTY. The routing therefore depends on the descriptor and not on the command number.
    EXPECT_EQ(pyr::kdev::Ioctl(other, 20, nullptr), -1);
    EXPECT_EQ(errno, ENOTTY);
    EXPECT_EQ(pyr::kdev::Close(other), 0);
    EXPECT_EQ(pyr::kdev::Open("/nonexistent/pyr-dev", O_RDWR), -1);
    EXPECT_EQ(errno, ENOENT);

    // The injected errno applies to new opens; the descriptor opened above stays in fd_ and is
    // closed by TearDown.
    SimHost::Instance().UpdateFirewall([](FirewallState& s) { s.faults.openErrno = EACCES; });
    EXPECT_EQ(pyr::kdev::Open("/dev/pyr-tarn", O_RDWR), -1);
    EXPECT_EQ(errno, EACCES);
}

TEST_F(TarnDeviceTest, FilterCountAndList) {
    FirewallState state;
    // The filter in the middle belongs to another module, so the count must be 2 of 3 and the list
    // must step over it without leaving a gap.
    state.filters = {Filter("f-a"), Filter("f-other", "other-module"), Filter("f-b")};
    SimHost::Instance().SetFirewall(state);

    unsigned char block[120] = {};
    std::memcpy(block, "quorin-kfw", 10);
    uint32_t status = 1;
    ASSERT_EQ(Command(Fd(), 20, block, 120, &status), 0);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(ReadLe(block, 100, 4), 2u);

    // Runs the list with room for both records and then for one. The room is given in bytes, 2 *
    // 941 = 1882 or 941, and the count that comes back is the number of records that fitted, so
    // the second pass reports 1 although two filters match.
    for (uint32_t room : {2u, 1u}) {
        // Filling with 0xee makes sure that the strings compared below, terminators included, were
        // written by the device.
        std::vector<unsigned char> buffer(room * 941, 0xee);
        // Clears the count left by the previous command, so the value checked afterwards comes
        // from this call.
        PutU32(block, 100, 0);
        PutU32(block, 104, room * 941);
        PutU64(block, 112, reinterpret_cast<uintptr_t>(buffer.data()));
        ASSERT_EQ(Command(Fd(), 21, block, 120), 0);
        EXPECT_EQ(ReadLe(block, 100, 4), room);
        EXPECT_STREQ(reinterpret_cast<char*>(buffer.data()), "f-a");
        if (room == 2) {
            EXPECT_STREQ(reinterpret_cast<char*>(buffer.data() + 941), "f-b");
            EXPECT_STREQ(reinterpret_cast<char*>(buffer.data() + 941 + 818), "vif-f-b");
        }
    }

    // The fault inflates the reported count without adding records: 2 real filters + 5 = 7, with
    // room for two. It lets callers be tested against a count larger than their buffer.
    SimHost::Instance().UpdateFirewall([](FirewallState& s) { s.faults.extraFilters = 5; });
    std::vector<unsigned char> buffer(2 * 941);
    // Size and pointer must both be set again, because the block still describes the one-record
    // buffer of the last pass, which was destroyed with the loop body.
    PutU32(block, 104, 2 * 941);
    PutU64(block, 112, reinterpret_cast<uintptr_t>(buffer.data()));
    ASSERT_EQ(Command(Fd(), 21, block, 120), 0);
    EXPECT_EQ(ReadLe(block, 100, 4), 7u);
}

TEST_F(TarnDeviceTest, FlowGroupsAreCountedThenCopiedAfterThePreamble) {
    FirewallFilter filter = Filter("f-a");
    // A record without attributes takes 294 bytes. The "http" attribute adds an 8-byte header and
    // 4 characters, which makes 306. The groups are interleaved here so that the copy has to sort
    // them by group.
    filter.flows = {
        {FirewallFlow::kActive, FlowRecordBuilder().FlowId(1).Build()},
        {FirewallFlow::kInactive, FlowRecordBuilder().FlowId(2).Attribute(0, 1, "http").Build()},
        {FirewallFlow::kDropped, FlowRecordBuilder().FlowId(3).Build()},
        {FirewallFlow::kActive, FlowRecordBuilder().FlowId(4).Build()},
    };
    FirewallState state;
    state.filters = {filter};
    SimHost::Instance().SetFirewall(state);

    std::vector<unsigned char> block = FlowBlock("f-a", 1);
    ASSERT_EQ(Command(Fd(), 22, block.data(), 335), 0);
    struct Group {
        uint32_t count, attributes, bytes;
    } expected[3] = {{2, 0, 588}, {1, 12, 306}, {1, 0, 294}};
    // The three groups have 16-byte entries at 217, 233 and 249, in the order active, inactive,
    // dropped. Within an entry the record count is at 0, the attribute bytes at 8 and the total
    // bytes at 12; for the active group that is 2, 0 and 2 * 294 = 588.
    for (int g = 0; g < 3; ++g) {
        EXPECT_EQ(ReadLe(block.data(), 217 + 16 * g, 4), expected[g].count) << g;
        EXPECT_EQ(ReadLe(block.data(), 217 + 16 * g + 8, 4), expected[g].attributes) << g;
        EXPECT_EQ(ReadLe(block.data(), 217 + 16 * g + 12, 4), expected[g].bytes) << g;
    }

    // The active group left out: only the inactive and dropped records come, in group order.
    std::memset(block.data() + 217, 0, 16);
    // Operation 2 copies the records that operation 1 counted. The entries for the inactive and
    // dropped groups keep their counts from the first call, which is how this request asks for
    // them.
    block[200] = 2;
    // The reply starts with a 102-byte preamble, so the inactive record lies at 102 and the
    // dropped one at 102 + 306 = 408. A record holds its own size at 0 and its flow id at 3.
    std::vector<unsigned char> reply(102 + 306 + 294, 0);
    PutU32(block.data(), 205, static_cast<uint32_t>(reply.size()));
    PutU64(block.data(), 209, reinterpret_cast<uintptr_t>(reply.data()));
    ASSERT_EQ(Command(Fd(), 22, block.data(), 335), 0);
    EXPECT_EQ(ReadLe(block.data(), 217, 4), 0u);
    EXPECT_EQ(ReadLe(block.data(), 233, 4), 1u);
    EXPECT_EQ(ReadLe(block.data(), 249, 4), 1u);
    EXPECT_EQ(ReadLe(reply.data(), 102 + 3, 8), 2u);
    EXPECT_EQ(ReadLe(reply.data(), 102, 2), 306u);
    EXPECT_EQ(ReadLe(reply.data(), 102 + 306 + 3, 8), 3u);

    // The same request is sent again; the inactive group now reports 1 + 9 = 10 records although
    // the reply buffer has room for one.
    SimHost::Instance().UpdateFirewall([](FirewallState& s) { s.faults.extraFlows = 9; });
    ASSERT_EQ(Command(Fd(), 22, block.data(), 335), 0);
    EXPECT_EQ(ReadLe(block.data(), 233, 4), 10u);
}

// The TARN request of one sub-operation in a buffer of its own: header, then the payload's sub-header.
std::vector<unsigned char> Tarn(uint16_t operation, uint32_t payloadLength) {
    // The payload starts at offset 20. It must be at least 12 bytes long, since the length written
    // further down subtracts 12 from an unsigned value and would wrap for less.
    std::vector<unsigned char> buffer(20 + payloadLength, 0);
    std::memcpy(buffer.data(), "TARN", 4);
    PutU32(buffer.data(), 4, payloadLength);
    PutU32(buffer.data(), 8, 1);
    buffer[12] = 1, buffer[13] = 1, buffer[15] = 1;
    buffer[16] = 1;
    // The sub-header's length leaves out its own 12 bytes: a payload of 16 gives 4 here, while the
    // outer header at offset 4 says 16.
    PutU32(buffer.data(), 20, payloadLength - 12);
    // Just the low byte of the operation is stored, which is enough for the operations 1, 2, 8 and
    // 11 used here.
    buffer[24] = static_cast<unsigned char>(operation);
    return buffer;
}

TEST_F(TarnDeviceTest, RulesetsAndRulesByType) {
    FirewallFilter filter = Filter("f-a");
    filter.rulesets.resize(1);
    filter.rulesets[0].identity = "ruleset-one";
    // Creates rules 100 to 104, of which 102 alone has type 4. The counters depend on the index,
    // so a record in the answer can be traced to its rule: rule 103 has 3 hits and 13 sessions.
    for (uint32_t i = 0; i < 5; ++i) {
        FirewallRule rule;
        rule.id = 100 + i;
        rule.type = i == 2 ? 4 : 0;
        rule.hits = i, rule.sessions = 10 + i, rule.packets[0] = 1, rule.packets[1] = 2, rule.bytes[0] = 30;
        filter.rulesets[0].rules.push_back(rule);
    }
    FirewallState state;
    state.filters = {filter};
    SimHost::Instance().SetFirewall(state);

    unsigned char block[112] = {};
    std::memcpy(block, "f-a", 3);
    std::memcpy(block + 64, "quorin-kfw", 10);
    block[99] = 7;
    // Points the shared block at the given request and sends it. The answer lands in the same
    // buffer, so a test can change one field of a request and issue it again with the rest intact.
    auto issue = [&](std::vector<unsigned char>& request) {
        PutU32(block, 100, static_cast<uint32_t>(request.size()));
        PutU64(block, 104, reinterpret_cast<uintptr_t>(request.data()));
        return Command(Fd(), 15, block, 112);
    };

    auto count = Tarn(1, 16);
    ASSERT_EQ(issue(count), 0);
    // Offset 8 of the payload holds the status of the sub-operation, separate from the ioctl
    // result. The number of rulesets follows at 12.
    EXPECT_EQ(ReadLe(count.data(), 20 + 8, 4), 0u);
    EXPECT_EQ(ReadLe(count.data(), 20 + 12, 4), 1u);

    auto list = Tarn(2, 88);
    PutU32(list.data(), 20 + 12, 1);
    ASSERT_EQ(issue(list), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(list.data() + 20 + 24)), "ruleset-one");
    // One ruleset exists, at index 0, so starting at 1 is past the end. The ioctl itself still
    // succeeds, and the error is visible in the payload's status alone.
    PutU32(list.data(), 20 + 16, 1);
    ASSERT_EQ(issue(list), 0);
    EXPECT_NE(ReadLe(list.data(), 20 + 8, 4), 0u) << "index past the rulesets";

    auto ruleCount = Tarn(8, 84);
    std::memcpy(ruleCount.data() + 20 + 12, "ruleset-one", 11);
    // The type to count is at 76 and the answer at 80. Of the five rules one has type 4, and the
    // remaining four have type 0.
    ruleCount[20 + 76] = 4;
    ASSERT_EQ(issue(ruleCount), 0);
    EXPECT_EQ(ReadLe(ruleCount.data(), 20 + 80, 4), 1u);
    ruleCount[20 + 76] = 0;
    ASSERT_EQ(issue(ruleCount), 0);
    EXPECT_EQ(ReadLe(ruleCount.data(), 20 + 80, 4), 4u);

    // Type-0 rules from index 1, two at a time: rules 101 and 103 (102 is of type 4).
    auto rules = Tarn(11, 2 * 1424 + 108);
    unsigned char* payload = rules.data() + 20;
    std::memcpy(payload + 12, "ruleset-one", 11);
    // The request asks for 2 rules at offset 76, starting from index 1 at offset 80.
    PutU32(payload, 76, 2);
    PutU32(payload, 80, 1);
    payload[84] = 1;
    ASSERT_EQ(issue(rules), 0);
    payload = rules.data() + 20;
    EXPECT_EQ(ReadLe(payload, 88, 4), 2u);
    EXPECT_EQ(ReadLe(payload, 92, 4), 101u);
    EXPECT_EQ(ReadLe(payload, 96, 4), 103u);
    // Statistics begin after 108 bytes plus 4 for each returned rule, and are 64 bytes apart. With
    // two rules the first lies at 116 and the second, for rule 103, at 180.
    const unsigned char* second = payload + 108 + 4 * 2 + 64;
    EXPECT_EQ(ReadLe(second, 0, 8), 3u);
    EXPECT_EQ(ReadLe(second, 8, 8), 13u);
    // Adding the two packet counters, 1 + 2, leaves open which direction comes first.
    EXPECT_EQ(ReadLe(second, 16, 8) + ReadLe(second, 24, 8), 3u);
    EXPECT_EQ(ReadLe(second, 32, 8), 30u);

    // The fault raises the count to 2 + 7 = 9 both in the request's count field and in the
    // answer's, while the buffer was sized for two rules.
    SimHost::Instance().UpdateFirewall([](FirewallState& s) { s.faults.extraRules = 7; });
    ASSERT_EQ(issue(rules), 0);
    EXPECT_EQ(ReadLe(payload, 76, 4), 9u);
    EXPECT_EQ(ReadLe(payload, 88, 4), 9u);
}

TEST_F(TarnDeviceTest, FaultsByCommandAndStep) {
    FirewallState state;
    state.filters = {Filter("f-a")};
    // Faults are keyed by command and step. For command 22 the step is the operation byte, for
    // command 15 the TARN sub-operation, and command 20 has none and uses 0. An errno fault makes
    // the ioctl fail, whereas a status fault leaves its result at 0 and changes the reported
    // status.
    state.faults.ioctlErrno[{22, 2}] = EIO;
    state.faults.status[{20, 0}] = 5;
    state.faults.status[{15, 1}] = 6;
    SimHost::Instance().SetFirewall(state);

    unsigned char block[120] = {};
    std::memcpy(block, "quorin-kfw", 10);
    uint32_t status = 0;
    ASSERT_EQ(Command(Fd(), 20, block, 120, &status), 0);
    EXPECT_EQ(status, 5u);
    // The data length has to match the command exactly: 120 is accepted and 119 gives EINVAL.
    EXPECT_EQ(Command(Fd(), 20, block, 119), -1) << "wrong data length";
    EXPECT_EQ(errno, EINVAL);

    std::vector<unsigned char> flows = FlowBlock("f-a", 1);
    // The fault is set for step 2, so counting still works and the copy that follows fails. This
    // allows a failure halfway through a two-step exchange.
    EXPECT_EQ(Command(Fd(), 22, flows.data(), 335), 0);
    flows[200] = 2;
    EXPECT_EQ(Command(Fd(), 22, flows.data(), 335), -1);
    EXPECT_EQ(errno, EIO);

    unsigned char rules[112] = {};
    std::memcpy(rules, "f-a", 3);
    std::memcpy(rules + 64, "quorin-kfw", 10);
    auto count = Tarn(1, 16);
    // 36 is the 20-byte TARN header plus the payload of 16.
    PutU32(rules, 100, 36);
    PutU64(rules, 104, reinterpret_cast<uintptr_t>(count.data()));
    ASSERT_EQ(Command(Fd(), 15, rules, 112), 0);
    // Offset 28 is the payload's status, 20 + 8. For command 15 the injected status appears there.
    EXPECT_EQ(ReadLe(count.data(), 28, 4), 6u);
    // Damaging the first byte of the "TARN" mark makes the whole ioctl fail, unlike an error
    // within a sub-operation.
    count[0] = 'X';
    EXPECT_EQ(Command(Fd(), 15, rules, 112), -1) << "not a TARN request";
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(TarnDeviceTest, LibraryCalls) {
    FirewallFilter filter = Filter("f-a");
    filter.dropCounters = {{3, 12}, {41, 9}};
    FirewallState state;
    state.filters = {filter};
    SimHost::Instance().SetFirewall(state);

    void* handle = FW_GetDefaultLibHandle();
    ASSERT_NE(handle, nullptr);
    unsigned char identity[100] = {};
    std::memcpy(identity, "f-a", 3);
    std::memcpy(identity + 64, "quorin-kfw", 10);
    // The block starts as 0xff bytes, so the zero expected for counter 0 must have been written by
    // the call.
    std::vector<unsigned char> kif(2044, 0xff);
    ASSERT_EQ(FW_GetKifStat(handle, identity, nullptr, kif.data()), 0);
    // Drop counters are 8 bytes each from offset 1632: number 3 is at 1656 and number 41 at 1632 +
    // 328 = 1960.
    EXPECT_EQ(ReadLe(kif.data(), 1632 + 8 * 3, 8), 12u);
    EXPECT_EQ(ReadLe(kif.data(), 1960, 8), 9u);
    EXPECT_EQ(ReadLe(kif.data(), 1632, 8), 0u);
    ASSERT_EQ(FW_SetL7CopyMode(handle, identity, 2), 0);
    EXPECT_EQ(SimHost::Instance().GetFirewallWrites().l7CopyModes.at("f-a"), 2);

    // Names a filter that does not exist. Both calls must report this through a nonzero return
    // value and not by throwing.
    unsigned char unknown[100] = {'x'};
    EXPECT_NE(FW_GetKifStat(handle, unknown, nullptr, kif.data()), 0);
    EXPECT_NE(FW_SetL7CopyMode(handle, unknown, 1), 0);

    // Command 47 through the library's own descriptor.
    unsigned char sampling[40] = {1, 0, 0, 0, 3};
    unsigned char header[20] = {};
    PutU32(header, 0, 47);
    PutU32(header, 8, 40);
    PutU64(header, 12, reinterpret_cast<uintptr_t>(sampling));
    ASSERT_EQ(FW_Ioctl(47, header), 0);
    // The length of 40 is passed explicitly because the block contains zero bytes, at which a
    // plain C string would stop.
    EXPECT_EQ(SimHost::Instance().GetFirewallWrites().samplingBlock,
              std::string(reinterpret_cast<char*>(sampling), 40));

    // Library faults are keyed by function name and pair a return code with the kind of exception.
    // With kNoThrow the code is returned, except that the handle getter yields null; otherwise an
    // exception carries the code.
    SimHost::Instance().UpdateFirewall([](FirewallState& s) {
        s.faults.library["FW_GetDefaultLibHandle"] = {1, FirewallFaults::kNoThrow};
        s.faults.library["FW_GetKifStat"] = {77, FirewallFaults::kNoThrow};
        s.faults.library["FW_SetL7CopyMode"] = {5, FirewallFaults::kOutOfMemory};
        s.faults.library["FW_Ioctl"] = {-1, FirewallFaults::kNoThrow};
    });
    EXPECT_EQ(FW_GetDefaultLibHandle(), nullptr);
    // Uses the handle obtained before the faults were set, since the getter now returns null.
    EXPECT_EQ(FW_GetKifStat(handle, identity, nullptr, kif.data()), 77);
    try {
        FW_SetL7CopyMode(handle, identity, 1);
        // Reached if nothing was thrown. ADD_FAILURE records that and lets the last check still
        // run.
        ADD_FAILURE() << "no exception";
    } catch (const TarnFirewall::CTarnFWException& e) {
        // The handler catches the base class by reference, so the cast can confirm that the
        // derived out-of-memory type was thrown.
        EXPECT_NE(dynamic_cast<const TarnFirewall::COutOfMemoryException*>(&e), nullptr);
        EXPECT_EQ(e.retcode(), 5);
        EXPECT_STREQ(e.what(), "FW_SetL7CopyMode failed");
    }
    EXPECT_EQ(FW_Ioctl(47, header), -1);
}

TEST(CTarnFWL7AttributeTest, ValueFormAndBounds) {
    // An attribute has a 2-byte key, a 2-byte type and a 4-byte length, followed by the value.
    // Explicit sizes keep the embedded zero bytes in the strings.
    std::string attribute = std::string("\x0a\x00\x03\x00\x10\x00\x00\x00", 8) + std::string("\x2a\0\0\0\0\0\0\0", 8);
    TarnFirewall::CTarnFWL7Attribute parsed(attribute.data(), 20);
    EXPECT_EQ(parsed.getKeyID(), 10);
    EXPECT_EQ(parsed.getValueType(), 3);
    // The length includes the 8-byte header, so 16 leaves 8 bytes of value. It is the length field
    // that sets the size, not the larger room of 20 passed in.
    EXPECT_EQ(parsed.getLength(), 16u);
    EXPECT_EQ(parsed.getRawValue(), attribute.substr(8));

    // The cases are a length one byte beyond the room, a length smaller than the 8-byte header,
    // and a room too small to hold the header at all.
    struct Case {
        uint32_t lengthField, room;
    } bad[] = {{16, 15}, {7, 16}, {16, 7}};
    for (const Case& c : bad) {
        std::string copy = attribute;
        copy[4] = static_cast<char>(c.lengthField);
        EXPECT_THROW(TarnFirewall::CTarnFWL7Attribute(copy.data(), c.room), TarnFirewall::CTarnFWException)
            << c.lengthField << " in " << c.room;
    }
}

TEST(SimFirewallTest, SampleHostJsonBuildsTheModulesRecords) {
    const pyr::test::TempDir temp("pyr-fw");
    ASSERT_FALSE(temp.path().empty());
    const char* dir = temp.path().c_str();
    std::string path = std::string(dir) + "/host.json";
    std::ofstream(path) << R"({"firewall": {"filters": [{
        "name": "nic-1", "vmUuid": "42 1c", "vnicIndex": 3, "vifId": "vif-1", "lspId": "lsp-1",
        "flows": [{"group": "dropped", "flowId": 7, "state": 3, "protocol": 17, "src": "10.0.0.1",
                   "dst": "10.0.0.2", "srcPort": 53, "dstPort": 5353, "malicious": 2,
                   "attributes": [{"key": 0, "text": "DNS"}]},
                  {"family": 10, "src": "fe80::1", "dst": "fe80::2", "srcPort": 1, "dstPort": 2}],
        "rulesets": [{"identity": "rs", "rules": [{"id": 9, "type": 5, "hits": 1, "packets": [2, 3]}]}],
        "dropCounters": {"25": 4}}]}})";
    std::string error;
    // These tests have no fixture, so the shared host is reset here and once more at the end. The
    // temporary stream that wrote the file was closed when its statement ended, so the content is
    // complete before it is loaded.
    SimHost::Instance().Reset();
    ASSERT_TRUE(SimHost::Instance().LoadFile(path, error)) << error;
    auto firewall = SimHost::Instance().Firewall();
    ASSERT_EQ(firewall->filters.size(), 1u);
    const FirewallFilter& filter = firewall->filters[0];
    EXPECT_EQ(filter.record.size(), 941u);
    EXPECT_EQ(filter.Name(), "nic-1");
    EXPECT_STREQ(filter.record.data() + 204, "quorin-kfw");
    EXPECT_STREQ(filter.record.data() + 304, "42 1c");
    EXPECT_EQ(ReadLe(filter.record.data(), 432, 4), 3u);
    EXPECT_STREQ(filter.record.data() + 818, "vif-1");
    EXPECT_STREQ(filter.record.data() + 866, "lsp-1");
    ASSERT_EQ(filter.flows.size(), 2u);
    const std::string& v4 = filter.flows[0].record;
    EXPECT_EQ(filter.flows[0].group, FirewallFlow::kDropped);
    // "DNS" adds an 8-byte attribute header and 3 characters to the 294-byte record, and the
    // record's own size field must say the same 305.
    EXPECT_EQ(v4.size(), 294u + 11);
    EXPECT_EQ(ReadLe(v4.data(), 0, 2), 305u);
    EXPECT_EQ(ReadLe(v4.data(), 2, 1), 1u);
    EXPECT_EQ(ReadLe(v4.data(), 3, 8), 7u);
    EXPECT_EQ(ReadLe(v4.data(), 98, 1), 2u);
    EXPECT_EQ(ReadLe(v4.data(), 169, 1), 2u);
    // Addresses and ports are stored in network byte order, unlike the record's little-endian size
    // and flow id: port 53 is 00 35 and port 5353 is 14 e9.
    EXPECT_EQ(v4.substr(188, 4), std::string("\x0a\x00\x00\x01", 4));
    EXPECT_EQ(v4.substr(216, 4), std::string("\x00\x35\x14\xe9", 4));
    EXPECT_EQ(v4.substr(294 + 8), "DNS");
    const std::string& v6 = filter.flows[1].record;
    // This flow has family 10, and its addresses and ports sit at other offsets than in the first
    // flow. It also names no group or flow id, so the loader accepts a flow without them.
    EXPECT_EQ(v6.substr(204, 2), std::string("\xfe\x80", 2));
    EXPECT_EQ(v6.substr(268, 4), std::string("\x00\x01\x00\x02", 4));
    EXPECT_EQ(filter.rulesets.at(0).rules.at(0).packets[1], 3u);
    // JSON object keys are strings, so "25" has to be converted to the numeric counter index.
    EXPECT_EQ(filter.dropCounters.at(25), 4u);

    // Opening the stream again truncates the earlier file. The state of 300 must be refused, with
    // the key's name in the error text.
    std::ofstream(path) << R"({"firewall": {"filters": [{"name": "x", "flows": [{"state": 300}]}]}})";
    EXPECT_FALSE(SimHost::Instance().LoadFile(path, error));
    EXPECT_NE(error.find("\"state\""), std::string::npos) << error;
    EXPECT_EQ(SimHost::Instance().Firewall()->filters.size(), 1u) << "a bad file keeps the model";
    SimHost::Instance().Reset();
}

}  // namespace
