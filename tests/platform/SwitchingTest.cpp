// The control-path and virtual-switch devices and the distributed-switch and overlay libraries over the
// switching section of the simulated host, read back at the records' literal offsets.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include <boost/property_tree/json_parser.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "platform/kdev/Kdev.h"
#include "platform/kdev/SwitchDevices.h"
#include "platform/ovl2/Ovl2QrkTunnels.h"
#include "platform/sim/SimHost.h"
#include "platform/xsw/VsQrkSwitches.h"

namespace {

using pyr::sim::BfdSession;
using pyr::sim::DistributedSwitch;
using pyr::sim::SimHost;
using pyr::sim::SwitchingState;
using pyr::sim::SwitchLag;
using pyr::sim::SwitchPortset;

// Copies instead of casting, since a field in a byte record need not be aligned for its type.
uint32_t U32(const void* at) {
    uint32_t value;
    std::memcpy(&value, at, 4);
    return value;
}

// Reads a fixed-width text field. The width bounds the search for the terminator, so a field
// filled to its last byte does not run into the next one.
std::string Str(const void* at, size_t width) {
    const char* text = static_cast<const char*>(at);
    return std::string(text, strnlen(text, width));
}

// One control-path command with the 16-byte request at literal offsets.
int Tqd(int fd, uint32_t command, void* buffer, uint32_t length) {
    // Bytes 0 to 3 stay zero; the buffer length goes at 4 and its address at 8.
    unsigned char request[16] = {};
    std::memcpy(request + 4, &length, 4);
    uint64_t address = reinterpret_cast<uintptr_t>(buffer);
    std::memcpy(request + 8, &address, 8);
    return pyr::kdev::Ioctl(fd, command, request);
}

// One distributed portset with uplinks and a LAG, one plain portset, and the switch the first
// belongs to. The portset and the switch share "dvs-overlay-sw" and "50 12 aa", and the tests look
// the switch up by either, so these texts must stay equal.
SwitchingState Sample() {
    SwitchingState state;
    SwitchPortset ps;
    ps.name = "dvs-overlay";
    ps.distributed = true;
    ps.switchName = "dvs-overlay-sw";
    ps.switchId = "50 12 aa";
    // The middle uplink is down, so a test can tell the state of one record from its neighbours'.
    ps.uplinks = {{"qnic0", true}, {"qnic1", false}, {"qnic2", true}};
    SwitchLag lag;
    lag.name = "lag0";
    lag.state = 2;
    lag.members = {"qnic1", "qnic2"};
    ps.lags = {lag};
    state.portsets = {ps};
    SwitchPortset plain;
    plain.name = "vSwitch0";
    state.portsets.push_back(plain);
    state.uplinkAliases = {{"qnic0", "uplink-1"}, {"qnic1", "uplink-2"}};
    DistributedSwitch dvs;
    dvs.alias = "dvs-overlay-sw";
    dvs.id = "50 12 aa";
    dvs.activeUplinks = {"uplink-1"};
    dvs.standbyUplinks = {"lag0"};
    BfdSession overlay;
    overlay.family = 0;
    inet_pton(AF_INET, "192.0.2.2", overlay.remote);
    inet_pton(AF_INET, "192.0.2.1", overlay.local);
    overlay.value = 7;
    // Differs from the overlay session in tunnel type and local state only, so those two fields
    // tell the entries apart in the table.
    BfdSession evpn = overlay;
    evpn.tunnelType = 2;
    evpn.localState = 64;
    dvs.bfdSessions = {overlay, evpn};
    dvs.qrknics[std::string("\xc0\x00\x02\x02", 4)] = "qrk0";
    state.switches = {dvs};
    return state;
}

// Starts each test from the sample section and closes the descriptors it opened, before the host
// is reset.
class SwitchingTest : public ::testing::Test {
protected:
    void SetUp() override {
        SimHost::Instance().Reset();
        SimHost::Instance().SetSwitching(Sample());
    }
    void TearDown() override {
        for (int fd : fds_) {
            pyr::kdev::Close(fd);
        }
        SimHost::Instance().Reset();
    }
    int Open(const char* path) {
        int fd = pyr::kdev::Open(path, O_RDONLY);
        // A refused open is returned but not recorded, so TearDown closes valid descriptors only.
        if (fd >= 0) {
            fds_.push_back(fd);
        }
        return fd;
    }

    std::vector<int> fds_;
};

TEST_F(SwitchingTest, PortsetCountAndNamesAtTheirOffsets) {
    int fd = Open(pyr::kdev::TqdDevice::kPath);
    ASSERT_GE(fd, 0);
    uint32_t count = 0;
    // Command 2 gives the number of portsets, which sizes the list for command 3. That list starts
    // with the count, asked for on the way in and answered on the way out, followed by names of
    // 128 bytes each; the second is therefore at 4 + 128 = 132.
    ASSERT_EQ(Tqd(fd, 2, &count, 4), 0);
    EXPECT_EQ(count, 2u);
    std::vector<unsigned char> list(4 + 2 * 128, 0xee);
    uint32_t asked = 2;
    std::memcpy(list.data(), &asked, 4);
    ASSERT_EQ(Tqd(fd, 3, list.data(), static_cast<uint32_t>(list.size())), 0);
    EXPECT_EQ(U32(list.data()), 2u);
    EXPECT_EQ(Str(list.data() + 4, 128), "dvs-overlay");
    EXPECT_EQ(Str(list.data() + 132, 128), "vSwitch0");
}

// The count in the answer can exceed the number of names written, so a reader has to limit itself
// to what it asked for.
TEST_F(SwitchingTest, ListsClaimingMoreThanAskedWriteOnlyWhatWasAskedFor) {
    // Two real portsets and 40 claimed ones make the 42 expected below.
    SimHost::Instance().UpdateSwitching([](SwitchingState& s) { s.faults.extraPortsets = 40; });
    int fd = Open(pyr::kdev::TqdDevice::kPath);
    // The 16 bytes after the single name are not part of the length passed and serve as a guard.
    std::vector<unsigned char> list(4 + 128 + 16, 0xee);
    uint32_t asked = 1;
    std::memcpy(list.data(), &asked, 4);
    ASSERT_EQ(Tqd(fd, 3, list.data(), 4 + 128), 0);
    EXPECT_EQ(U32(list.data()), 42u);
    EXPECT_EQ(Str(list.data() + 4, 128), "dvs-overlay");
    EXPECT_EQ(list[4 + 128], 0xee) << "nothing past the length given";
}

// Reading a team takes two steps: command 4 fills in the counts for a named portset, and command 5
// takes that header back with room for the records behind it.
TEST_F(SwitchingTest, TeamRecordsFollowTheHeader) {
    int fd = Open(pyr::kdev::TqdDevice::kPath);
    unsigned char header[136] = {};
    std::strcpy(reinterpret_cast<char*>(header), "dvs-overlay");
    ASSERT_EQ(Tqd(fd, 4, header, 136), 0);
    // The name takes the first 128 bytes, then come the number of uplinks and the number of LAGs.
    EXPECT_EQ(U32(header + 128), 3u);
    EXPECT_EQ(U32(header + 132), 1u);
    // An uplink record is a 4-byte state and a 32-byte name, 36 in all. A LAG record has 77 bytes
    // before its members and room for 32 names of 32 bytes: 77 + 1024 = 1101.
    std::vector<unsigned char> team(136 + 3 * 36 + 1101, 0);
    std::memcpy(team.data(), header, 136);
    ASSERT_EQ(Tqd(fd, 5, team.data(), static_cast<uint32_t>(team.size())), 0);
    EXPECT_EQ(U32(team.data() + 136), 1u);
    EXPECT_EQ(Str(team.data() + 140, 32), "qnic0");
    // The second uplink, qnic1, which the sample has down.
    EXPECT_EQ(U32(team.data() + 136 + 36), 0u);
    // The LAG records start after the three uplinks, at 136 + 108 = 244.
    const unsigned char* lag = team.data() + 136 + 3 * 36;
    EXPECT_EQ(U32(lag), 2u);
    EXPECT_EQ(U32(lag + 8), 2u);
    EXPECT_EQ(Str(lag + 12, 65), "lag0");
    EXPECT_EQ(Str(lag + 77, 32), "qnic1");
    EXPECT_EQ(Str(lag + 77 + 32, 32), "qnic2");

    unsigned char unknown[136] = {};
    std::strcpy(reinterpret_cast<char*>(unknown), "no-such-portset");
    EXPECT_EQ(Tqd(fd, 4, unknown, 136), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(SwitchingTest, UplinkAliasRecords) {
    int fd = Open(pyr::kdev::TqdDevice::kPath);
    uint32_t count = 0;
    ASSERT_EQ(Tqd(fd, 16, &count, 4), 0);
    // Must hold before going on: this count is sent back as the number asked for, and the buffer
    // has room for exactly two records.
    ASSERT_EQ(count, 2u);
    std::vector<unsigned char> list(4 + 2 * 1237, 0);
    std::memcpy(list.data(), &count, 4);
    ASSERT_EQ(Tqd(fd, 17, list.data(), static_cast<uint32_t>(list.size())), 0);
    // Within a 1237-byte record the physical name is at 116 and the alias at 1156, whose 81 bytes
    // end the record.
    EXPECT_EQ(Str(list.data() + 4 + 116, 116), "qnic0");
    EXPECT_EQ(Str(list.data() + 4 + 1156, 81), "uplink-1");
    EXPECT_EQ(Str(list.data() + 4 + 1237 + 1156, 81), "uplink-2");
}

TEST_F(SwitchingTest, FaultHooks) {
    SimHost::Instance().UpdateSwitching([](SwitchingState& s) {
        // The fault is keyed by command number, so command 2 fails while command 16 on the same
        // descriptor still answers.
        s.faults.ioctlErrno[2] = EIO;
        s.faults.vswitchOpenErrno = ENODEV;
    });
    int fd = Open(pyr::kdev::TqdDevice::kPath);
    uint32_t count = 0;
    EXPECT_EQ(Tqd(fd, 2, &count, 4), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(Tqd(fd, 16, &count, 4), 0);
    // This fault hits the open itself; the control-path device above opened normally under the
    // same settings.
    EXPECT_EQ(Open(pyr::kdev::VswitchDevice::kPath), -1);
    EXPECT_EQ(errno, ENODEV);
}

TEST_F(SwitchingTest, VswitchAnswersWhetherThePortsetIsDistributed) {
    int fd = Open(pyr::kdev::VswitchDevice::kPath);
    ASSERT_GE(fd, 0);
    // An unknown portset is answered with 0, like a plain one, and not with an error.
    for (auto [name, expected] : {std::pair<const char*, int>{"dvs-overlay", 1}, {"vSwitch0", 0}, {"none", 0}}) {
        unsigned char input[268] = {};
        std::strcpy(reinterpret_cast<char*>(input), name);
        // Starts as neither 0 nor 1, so a device that wrote nothing would be noticed.
        unsigned char output = 0xee;
        unsigned char block[24] = {};
        // Input length and output length, followed by the two addresses at 8 and 16.
        uint32_t lengths[2] = {268, 1};
        std::memcpy(block, lengths, 8);
        uint64_t in = reinterpret_cast<uintptr_t>(input), out = reinterpret_cast<uintptr_t>(&output);
        std::memcpy(block + 8, &in, 8);
        std::memcpy(block + 16, &out, 8);
        ASSERT_EQ(pyr::kdev::Ioctl(fd, 4111, block), 0) << name;
        EXPECT_EQ(output, expected) << name;
    }
}

// Follows the lookups from one to the next: a portset name gives the switch name and id, the id
// gives the teaming policy, and the alias leads back to the id.
TEST_F(SwitchingTest, DistributedSwitchLibrary) {
    unsigned char info[VSQRK_VS_INFO_SIZE];
    ASSERT_EQ(VSQRK_GetVSInfo("dvs-overlay", info), 0);
    EXPECT_EQ(Str(info + 16, 128), "dvs-overlay-sw");
    EXPECT_EQ(Str(info + 144, 80), "50 12 aa");
    EXPECT_NE(VSQRK_GetVSInfo("none", info), 0);

    unsigned char policy[VSDVS_TEAMING_POLICY_SIZE];
    ASSERT_EQ(VSDVS_GetTeamingPolicyFromDVSID("50 12 aa", policy), 0);
    // Counts of active and standby uplinks, then the names from offset 24 at 81 bytes each, active
    // before standby. With one active uplink the first standby name is at 24 + 81 = 105.
    EXPECT_EQ(U32(policy + 16), 1u);
    EXPECT_EQ(U32(policy + 20), 1u);
    EXPECT_EQ(Str(policy + 24, 81), "uplink-1");
    EXPECT_EQ(Str(policy + 24 + 81, 81), "lag0");

    void* list = nullptr;
    // The library allocates the list and the caller releases it with free.
    ASSERT_EQ(VSQRK_GetSwitches(VSQRK_SWITCHES_DISTRIBUTED, &list), 0);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(U32(list), 1u);
    EXPECT_EQ(Str(static_cast<char*>(list) + 8, 81), "dvs-overlay-sw");
    std::free(list);

    char id[VSQRK_SWITCH_ID_SIZE];
    ASSERT_EQ(VSQRK_DVSAliasToSwitchId("dvs-overlay-sw", id), 0);
    EXPECT_STREQ(id, "50 12 aa");

    // Library faults are keyed by function name, and the number given comes back as the return
    // value.
    SimHost::Instance().UpdateSwitching([](SwitchingState& s) { s.faults.library["VSQRK_GetSwitches"] = 5; });
    // The old list has been freed; clearing the pointer also lets the last check show that a
    // failing call hands out no list.
    list = nullptr;
    EXPECT_EQ(VSQRK_GetSwitches(VSQRK_SWITCHES_DISTRIBUTED, &list), 5);
    EXPECT_EQ(list, nullptr);
}

TEST_F(SwitchingTest, OverlayLibraryBfdTableAndQrknic) {
    BfdSessionTable* table = nullptr;
    // The two flags combine as a mask; with both set, the overlay and the EVPN session are
    // returned in the order they were added.
    ASSERT_EQ(OVL2QRK_GetBFDTable("dvs-overlay-sw", &table, OVL2QRK_BFD_OVERLAY | OVL2QRK_BFD_EVPN), 0);
    ASSERT_NE(table, nullptr);
    ASSERT_EQ(table->numSessions, 2u);
    // Entries lie back to back, so the second starts one entry size in.
    const unsigned char* second = table->sessions + OVL2QRK_BFD_ENTRY_SIZE;
    uint16_t state;
    std::memcpy(&state, second, 2);
    EXPECT_EQ(state, 64);
    EXPECT_EQ(second[49], 2);
    uint64_t value;
    // Offset 41 is odd, hence the copy. The eight bytes end at 49, where the tunnel type follows.
    std::memcpy(&value, table->sessions + 41, 8);
    EXPECT_EQ(value, 7u);
    // Remote address at 53 and local at 69. The 16 bytes between them leave room for IPv6; an IPv4
    // address fills the first four.
    EXPECT_EQ(std::memcmp(table->sessions + 53, "\xc0\x00\x02\x02", 4), 0);
    EXPECT_EQ(std::memcmp(table->sessions + 69, "\xc0\x00\x02\x01", 4), 0);
    EXPECT_EQ(table->sessions[85], 0);
    // The table goes back through the library's own release function, unlike the record below,
    // which is released with free.
    OVL2QRK_ReleaseBFDTable(table);

    // The mask now leaves out the overlay session, so one of the two remains.
    ASSERT_EQ(OVL2QRK_GetBFDTable("dvs-overlay-sw", &table, OVL2QRK_BFD_EVPN), 0);
    EXPECT_EQ(table->numSessions, 1u);
    OVL2QRK_ReleaseBFDTable(table);

    void* record = nullptr;
    uint32_t remote;
    inet_pton(AF_INET, "192.0.2.2", &remote);
    ASSERT_EQ(OVL2QRK_GetQrknic("dvs-overlay-sw", nullptr, 0, remote, nullptr, &record), 0);
    EXPECT_EQ(Str(static_cast<char*>(record) + OVL2QRK_QRKNIC_NAME_OFFSET, 16), "qrk0");
    std::free(record);
    // An address without an entry is an error, not an empty record.
    inet_pton(AF_INET, "192.0.2.9", &remote);
    EXPECT_NE(OVL2QRK_GetQrknic("dvs-overlay-sw", nullptr, 0, remote, nullptr, &record), 0);
}

TEST(SwitchingLoad, SampleJsonFillsTheSection) {
    // claimedMembers is 50 although one member is listed: it is kept apart from the list and not
    // held to the 32-member limit. The session value is 2^64 - 1, which shows that the full
    // unsigned range survives parsing.
    const char* json = R"({"switching": {
        "portsets": [{"name": "ps", "distributed": true, "switchId": "id-1",
                      "uplinks": [{"pnic": "qnic0", "up": true}],
                      "lags": [{"name": "lag0", "state": 1, "members": ["qnic0"], "claimedMembers": 50}]}],
        "uplinkAliases": [{"pnic": "qnic0", "uplinkPort": "uplink-1"}],
        "switches": [{"alias": "sw", "id": "id-1", "activeUplinks": ["uplink-1"],
                      "qrknics": [{"remote": "2001:db8::2", "name": "qrk1"}],
                      "bfdSessions": [{"type": "evpn", "local": "2001:db8::1", "remote": "2001:db8::2",
                                       "localState": 0, "localDiagnostic": 7, "value": 18446744073709551615}]}]}})";
    boost::property_tree::ptree root;
    std::istringstream in(json);
    boost::property_tree::read_json(in, root);
    // The loader expects the section itself, so the enclosing "switching" member is taken off
    // first.
    SwitchingState state = pyr::sim::LoadSwitching(root.get_child("switching"));
    ASSERT_EQ(state.portsets.size(), 1u);
    EXPECT_TRUE(state.portsets[0].distributed);
    EXPECT_EQ(state.portsets[0].lags[0].claimedMembers, 50u);
    ASSERT_EQ(state.switches.size(), 1u);
    const BfdSession& session = state.switches[0].bfdSessions[0];
    // "evpn" becomes tunnel type 2, and the family is derived from the addresses: 1 for IPv6,
    // whose first byte here is 0x20 from "2001".
    EXPECT_EQ(session.tunnelType, 2);
    EXPECT_EQ(session.family, 1);
    EXPECT_EQ(session.local[0], 0x20);
    EXPECT_EQ(session.localDiagnostic, 7);
    EXPECT_EQ(session.value, ~0ull);
    EXPECT_EQ(state.switches[0].qrknics.size(), 1u);
}

TEST(SwitchingLoad, TheSampleHostLoads) {
    std::string error;
    ASSERT_TRUE(SimHost::Instance().LoadFile(PYR_SAMPLE_HOST, error)) << error;
    // Shared ownership keeps this state alive for as long as the test holds the pointer.
    std::shared_ptr<const SwitchingState> state = SimHost::Instance().Switching();
    EXPECT_EQ(state->portsets.size(), 2u);
    EXPECT_EQ(state->switches.size(), 2u);
    SimHost::Instance().Reset();
}

TEST(SwitchingLoad, RefusesBadMembersByName) {
    // The second case lists 33 members, a to z and A to G, one over the limit, and its message
    // must state that limit. In the "family" case each address is valid, but the two are of
    // different kinds.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"portsets": [{"distributed": true}]})", "name"},
        {R"({"portsets": [{"name": "p", "lags": [{"name": "l", "members": [
            "a","b","c","d","e","f","g","h","i","j","k","l","m","n","o","p",
            "q","r","s","t","u","v","w","x","y","z","A","B","C","D","E","F","G"]}]}]})",
         "32"},
        {R"({"switches": [{"alias": "s", "bfdSessions": [{"local": "192.0.2.1", "remote": "2001:db8::1"}]}]})",
         "family"},
        {R"({"switches": [{"alias": "s", "bfdSessions": [{"type": "gre", "local": "1.1.1.1", "remote": "1.1.1.2"}]}]})",
         "type"},
        {R"({"portsets": [{"name": "p", "distributed": "maybe"}]})", "distributed"},
    };
    for (const auto& [json, word] : cases) {
        boost::property_tree::ptree root;
        std::istringstream in(json);
        boost::property_tree::read_json(in, root);
        try {
            pyr::sim::LoadSwitching(root);
            ADD_FAILURE() << json;
        } catch (const std::runtime_error& e) {
            // Looks for the word anywhere in the message, so the wording around it may change.
            EXPECT_NE(std::string(e.what()).find(word), std::string::npos) << e.what();
        }
    }
}

}  // namespace
