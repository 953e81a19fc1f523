// The MAC, VTEP and logical-port MAC tables on the simulated overlay library and virtual-switch device.
#include <arpa/inet.h>

#include "L2TestSupport.h"
#include "platform/base/RecordBytes.h"

namespace l2test {
namespace {

std::array<uint8_t, 6> Mac(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint8_t e, uint8_t f) {
    return {a, b, c, d, e, f};
}

// N has to match the family, 4 for AF_INET and 16 for AF_INET6, because inet_pton writes that many
// bytes without knowing how large the array is. A text that does not parse is reported as a
// failure with the text, but the calling test goes on.
template <size_t N>
std::array<uint8_t, N> Address(int family, const char* text) {
    std::array<uint8_t, N> bytes{};
    EXPECT_EQ(inet_pton(family, text, bytes.data()), 1) << text;
    return bytes;
}

// Records the MAC-table request the exporter makes.
class RequestRecorder : public TestL2Exporter {
public:
    using TestL2Exporter::TestL2Exporter;
    int Ioctl(int fd, int request, void* argument) override {
        // Only request 4121 is recorded; any other request goes straight to the base class. The
        // copy is taken before the call is forwarded, so it holds the input as the exporter built
        // it, whatever the call does to the buffers. A later request of the same number overwrites
        // the earlier record.
        if (request == 4121) {
            const auto* block = static_cast<const uint8_t*>(argument);
            // The argument block starts with two 32-bit lengths, at bytes 0 and 4, followed at
            // byte 8 by the address of the input as a 64-bit number.
            lengths = {pyr::LoadField<uint32_t>(block), pyr::LoadField<uint32_t>(block + 4)};
            const auto* input = reinterpret_cast<const uint8_t*>(pyr::LoadField<uint64_t>(block + 8));
            // `this->` is needed because the parameter `request` hides the member of that name.
            // 268 bytes are copied whatever the first length says, so a change to the request's
            // size has to be made here as well as in the test that compares the lengths.
            this->request.assign(input, input + 268);
        }
        return TestL2Exporter::Ioctl(fd, request, argument);
    }
    bool GetLogicalPortStatusFromMerrow(std::string* reply) override {
        ++agentCalls;
        return TestL2Exporter::GetLogicalPortStatusFromMerrow(reply);
    }
    std::pair<uint32_t, uint32_t> lengths;
    std::vector<uint8_t> request;
    // Goes up with each call, answered or not, which lets a test show for which ports the agent
    // was left alone.
    int agentCalls = 0;
};

class L2TablesTest : public L2Fixture {
protected:
    // Takes the place of Build() when a test wants to look at the request. Both pointers share one
    // object: recorder_ gives access to the recorded fields, while exporter_ is what AddPort and
    // the other fixture helpers use. As a second owner, recorder_ keeps the exporter alive after
    // TearDown resets exporter_, until the fixture itself is destroyed.
    void BuildRecorder() {
        recorder_ = boost::make_shared<RequestRecorder>(holder_, nullptr, demux_);
        exporter_ = recorder_;
        holder_->client_->Start();
    }
    boost::shared_ptr<RequestRecorder> recorder_;
};

TEST_F(L2TablesTest, TheMacTableOfASegment) {
    const std::string segment = Uuid(1, 0xb);
    const std::string unknown = Uuid(2, 0xb);
    pyr::sim::LogicalSwitchingState state;
    state.overlaySwitches = {"overlay-0"};
    pyr::sim::Segment s;
    s.vni = 6001;
    // This row has the value 0xFFFFFFFF and no address flag is set on it here. It is expected to
    // give no entry at all, so the three bridge rows come back as two.
    pyr::sim::BridgeEntry leftOut;
    leftOut.mac = Mac(1, 1, 1, 1, 1, 1);
    leftOut.value = 0xFFFFFFFFu;
    // A row with a real value. The message is expected to carry the value alone: neither the VTEP
    // address nor the VTEP MAC shows up, although vtepMac and hasIpv4 are set here.
    pyr::sim::BridgeEntry valued;
    valued.mac = Mac(0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F);
    valued.vtepMac = Mac(9, 9, 9, 9, 9, 9);
    valued.hasIpv4 = true;
    valued.value = 5;
    // The opposite case: value is left at its default, and the entry must have no value but the
    // VTEP MAC and both addresses, since both flags are set.
    pyr::sim::BridgeEntry both;
    both.mac = Mac(0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff);
    both.vtepMac = Mac(0x02, 0, 0, 0, 0, 0x01);
    both.hasIpv4 = both.hasIpv6 = true;
    both.ipv4 = Address<4>(AF_INET, "192.0.2.7");
    both.ipv6 = Address<16>(AF_INET6, "2001:db8::7");
    s.bridge = {leftOut, valued, both};
    state.segments[6001] = s;
    pyr::sim::SimHost::Instance().SetLogicalSwitching(state);
    Build();
    AddSegment(segment, 6001);

    std::vector<boost::shared_ptr<l2::MacTableMsg>> out;
    // Four targets give two messages: the empty id and the null target are passed over without
    // one, while the segment the database does not know still gets a message, with error code 3.
    exporter_->UpdateMacTable(Ids({segment, "", "<null>", unknown}), out);
    ASSERT_EQ(out.size(), 2u);
    const l2::MacTableMsg& msg = *out[0];
    EXPECT_EQ(msg.logical_switch_id(), segment);
    EXPECT_FALSE(msg.has_error());
    EXPECT_FALSE(msg.has_timestamp());
    ASSERT_EQ(msg.entries_size(), 2);
    // This table prints MAC addresses in upper case; the table of a logical port, tested below,
    // prints them in lower case.
    EXPECT_EQ(msg.entries(0).mac_address(), "0A:1B:2C:3D:4E:5F");
    EXPECT_EQ(msg.entries(0).value(), 5u);
    EXPECT_FALSE(msg.entries(0).has_vtep_ip());
    EXPECT_FALSE(msg.entries(0).has_vtep_mac_address());
    EXPECT_EQ(msg.entries(1).mac_address(), "AA:BB:CC:DD:EE:FF");
    EXPECT_FALSE(msg.entries(1).has_value());
    EXPECT_EQ(msg.entries(1).vtep_mac_address(), "02:00:00:00:00:01");
    EXPECT_EQ(msg.entries(1).vtep_ip(), "192.0.2.7");
    EXPECT_EQ(msg.entries(1).vtep_ipv6(), "2001:db8::7");
    EXPECT_TRUE(Logged("[L2Exporter][PopulateMacTable] Set IPv6 vtep 2001:db8::7"));
    EXPECT_TRUE(Logged("[L2Exporter][PopulateMacTable] LSUUID " + segment + " VNI 6001"));
    EXPECT_EQ(out[1]->logical_switch_id(), unknown);
    EXPECT_EQ(out[1]->error().code(), 3);
    EXPECT_EQ(out[1]->entries_size(), 0);

    // The switch list or the table failing, or no switch at all: the message holds the id alone.
    struct Case {
        const char* name;
        std::function<void(pyr::sim::LogicalSwitchingState&)> fault;
    };
    const std::vector<Case> cases = {
        {"switch list fails", [](auto& l) { l.faults.library["OVL2QRK_GetSwitches"] = 5; }},
        {"no switch", [](auto& l) { l.overlaySwitches.clear(); }},
        {"bridge table fails", [](auto& l) { l.faults.library["OVL2QRK_GetBridgeTable"] = 5; }},
    };
    for (const Case& c : cases) {
        // Each case starts from a fresh copy of the working state, so a fault set by one case does
        // not leak into the next. The segment is still in the database, which is why these cases
        // get past the VNI lookup that gives code 3.
        pyr::sim::LogicalSwitchingState faulty = state;
        c.fault(faulty);
        pyr::sim::SimHost::Instance().SetLogicalSwitching(faulty);
        out.clear();
        exporter_->UpdateMacTable(Ids({segment}), out);
        ASSERT_EQ(out.size(), 1u) << c.name;
        EXPECT_EQ(out[0]->logical_switch_id(), segment) << c.name;
        // No error is set for these faults, so from the message alone a failed read looks the same
        // as an empty table.
        EXPECT_FALSE(out[0]->has_error()) << c.name;
        EXPECT_EQ(out[0]->entries_size(), 0) << c.name;
    }
}

TEST_F(L2TablesTest, TheVtepTableOfASegment) {
    const std::string segment = Uuid(1, 0xb);
    pyr::sim::LogicalSwitchingState state;
    state.overlaySwitches = {"overlay-0", "overlay-1"};
    pyr::sim::Segment s;
    s.vni = 6002;
    pyr::sim::VtepEntry v4;
    std::array<uint8_t, 4> a = Address<4>(AF_INET, "198.51.100.1");
    std::array<uint8_t, 4> b = Address<4>(AF_INET, "198.51.100.2");
    // The address fields are 16 bytes wide for both families. An IPv4 address fills just the first
    // four bytes, and the ipv6 flag, set only on the second entry, tells how the field is to be
    // read.
    std::copy(a.begin(), a.end(), v4.vtep.begin());
    std::copy(b.begin(), b.end(), v4.segment.begin());
    v4.value = 11;
    v4.vtepMac = Mac(0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F);
    pyr::sim::VtepEntry v6;
    v6.vtep = Address<16>(AF_INET6, "2001:db8::1");
    v6.segment = Address<16>(AF_INET6, "2001:db8::2");
    v6.ipv6 = true;
    v6.value = 12;
    s.vteps = {v4, v6};
    state.segments[6002] = s;
    pyr::sim::SimHost::Instance().SetLogicalSwitching(state);
    Build();
    AddSegment(segment, 6002);

    std::vector<boost::shared_ptr<l2::VtepTableMsg>> out;
    exporter_->UpdateVtepTable(Ids({segment, Uuid(9, 0xb)}), out);
    ASSERT_EQ(out.size(), 2u);
    ASSERT_EQ(out[0]->entries_size(), 2);
    const auto& e4 = out[0]->entries(0);
    EXPECT_EQ(e4.value(), 11u);
    EXPECT_EQ(e4.vtep_ip(), "198.51.100.1");
    EXPECT_EQ(e4.segment_ip(), "198.51.100.2");
    EXPECT_EQ(e4.vtep_mac_address(), "0A:1B:2C:3D:4E:5F");
    const auto& e6 = out[0]->entries(1);
    EXPECT_EQ(e6.value(), 12u);
    EXPECT_EQ(e6.vtep_ip(), "2001:db8::1");
    EXPECT_EQ(e6.segment_ip(), "2001:db8::2");
    // No VTEP MAC was set for this entry, and it is expected as an all-zero text. In the MAC table
    // above, by contrast, the field is absent from an entry that does not report it.
    EXPECT_EQ(e6.vtep_mac_address(), "00:00:00:00:00:00");
    EXPECT_TRUE(Logged("[L2Exporter][PopulateVtepTable] Set IPv6 vtep 2001:db8::1, segment_id 2001:db8::2"));
    EXPECT_EQ(out[1]->error().code(), 3);
    EXPECT_TRUE(Logged("[L2Exporter][PopulateVtepTable] Failed to get VNI for LS " + Uuid(9, 0xb)));

    // The fault is added to the state already in place, so the segment and its two VTEP entries
    // are still there; the empty result below comes from the failing call alone.
    pyr::sim::SimHost::Instance().UpdateLogicalSwitching([](auto& l) { l.faults.library["OVL2QRK_GetVTEPTable"] = 2; });
    out.clear();
    exporter_->UpdateVtepTable(Ids({segment}), out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]->entries_size(), 0);
    EXPECT_FALSE(out[0]->has_error());
}

TEST_F(L2TablesTest, TheMacTableOfALogicalPort) {
    // The ids cover the ways a lookup can end: `port` is known to database and agent, onPortGroup
    // is in the database with an attachment key, unknownToAgent is in the database but not in the
    // agent's reply, and unknownToDatabase is only in the agent's reply.
    const std::string port = Uuid(1);
    const std::string onPortGroup = Uuid(2);
    const std::string unknownToAgent = Uuid(3);
    const std::string unknownToDatabase = Uuid(4);
    const std::string key = "dvpg-7";
    pyr::sim::LogicalSwitchingState state;
    pyr::sim::LogicalSwitchPort p;
    p.dvsId = DvsId(1);
    p.dvsPortId = port;
    p.logicalPortId = port;
    // The number after each MAC is its kind. 0 is expected as MAC_TYPE_LEARNED and 2 as
    // MAC_TYPE_STATIC; 1 and 3 are left out with a log line, so four rows give two entries.
    p.macTable = {{Mac(0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F), 0},
                  {Mac(1, 2, 3, 4, 5, 6), 1},
                  {Mac(0xde, 0xad, 0xbe, 0xef, 0, 1), 2},
                  {Mac(7, 7, 7, 7, 7, 7), 3}};
    state.ports.push_back(p);
    pyr::sim::SimHost::Instance().SetLogicalSwitching(state);
    StartAgent(std::string(kHeader) + PortLine(port, "up", DvsId(1), port) +
               PortLine(unknownToDatabase, "up", DvsId(1), "x"));
    BuildRecorder();
    AddPort(port);
    AddPort(onPortGroup, &key);
    AddPort(unknownToAgent);

    std::vector<boost::shared_ptr<l2::LogicalPortMacTableMsg>> out;
    // Five targets give four messages in the order asked, as the empty id gets none. The indexes
    // below rely on that: 0 is `port`, 1 onPortGroup, 2 unknownToDatabase and 3 unknownToAgent.
    exporter_->UpdateLogicalPortMacTable(Ids({port, "", onPortGroup, unknownToDatabase, unknownToAgent}), out);
    ASSERT_EQ(out.size(), 4u);
    const l2::LogicalPortMacTableMsg& msg = *out[0];
    EXPECT_GT(msg.timestamp(), 0u);
    EXPECT_FALSE(msg.has_error());
    ASSERT_EQ(msg.entries_size(), 2);
    EXPECT_EQ(msg.entries(0).mac_address(), "0a:1b:2c:3d:4e:5f");
    EXPECT_EQ(msg.entries(0).mac_type(), l2::MAC_TYPE_LEARNED);
    EXPECT_EQ(msg.entries(1).mac_address(), "de:ad:be:ef:00:01");
    EXPECT_EQ(msg.entries(1).mac_type(), l2::MAC_TYPE_STATIC);
    EXPECT_TRUE(
        Logged("[L2Exporter][PopulateLogicalPortMacTable] Ignoring MAC table entry [01:02:03:04:05:06, 1] for "
               "port id: " +
               port));
    EXPECT_TRUE(
        Logged("[L2Exporter][PopulateLogicalPortMacTable] Ignoring MAC table entry [07:07:07:07:07:07, 3] for "
               "port id: " +
               port));
    EXPECT_TRUE(
        Logged("[L2Exporter][PopulateLogicalPortMacTable] Adding MAC table entry [de:ad:be:ef:00:01, "
               "MAC_TYPE_STATIC] for port id: " +
               port));
    // The first number is the input length, the same 268 bytes the recorder copies; the second is
    // the other length in the block.
    EXPECT_EQ(recorder_->lengths, (std::pair<uint32_t, uint32_t>{268, 352350}));
    ASSERT_EQ(recorder_->request.size(), 268u);
    // The DVS id sits at the start of the request in a field of 64 bytes, and the port id at byte
    // 128 in one of 48.
    EXPECT_EQ(pyr::ReadFixedText(recorder_->request.data(), 64), DvsId(1));
    EXPECT_EQ(pyr::ReadFixedText(recorder_->request.data() + 128, 48), port);
    EXPECT_EQ(recorder_->request[182], 3);

    // A port with an attachment key and a port missing from the database get the same code and
    // wording, even though the agent lists the second one.
    for (size_t i : {1u, 2u}) {
        EXPECT_EQ(out[i]->error().code(), 3) << i;
        EXPECT_GT(out[i]->timestamp(), 0u);
    }
    EXPECT_EQ(out[1]->error().text(), "DVPort doesn't support exporting MAC table " + onPortGroup);
    EXPECT_EQ(out[2]->error().text(), "DVPort doesn't support exporting MAC table " + unknownToDatabase);
    EXPECT_EQ(out[3]->error().code(), 3);
    EXPECT_EQ(out[3]->error().text(), "Unable to find logical port id " + unknownToAgent + " in the host");
    // The agent is asked for the two ports the database knows with their own key only.
    EXPECT_EQ(recorder_->agentCalls, 2);
}

TEST_F(L2TablesTest, LogicalPortMacTableFaultsAndLimits) {
    const std::string port = Uuid(1);
    pyr::sim::LogicalSwitchingState state;
    pyr::sim::LogicalSwitchPort p;
    p.dvsId = DvsId(1);
    p.dvsPortId = port;
    p.logicalPortId = port;
    state.ports.push_back(p);
    pyr::sim::SimHost::Instance().SetLogicalSwitching(state);
    StartAgent(std::string(kHeader) + PortLine(port, "up", DvsId(1), port));
    Build();
    AddPort(port);
    struct Case {
        const char* name;
        // Gets a fresh switching state and the one logical port, so a case can break the device or
        // change what the port reports.
        std::function<void(pyr::sim::SwitchingState&, pyr::sim::LogicalSwitchPort&)> change;
        int code;  // 0: none
        std::string text;
        int entries;
        std::string logged;
    };
    const std::vector<Case> cases = {
        {"no entries", [](auto&, auto&) {}, 0, "", 0, ""},
        {"device cannot be opened", [](auto& s, auto&) { s.faults.vswitchOpenErrno = EACCES; }, 4,
         "Failed to export MAC table from the host", 0,
         "[L2Exporter][PopulateLogicalPortMacTable] Failed to open chardev: Permission denied"},
        {"ioctl fails", [](auto& s, auto&) { s.faults.ioctlErrno[4121] = EIO; }, 4,
         "Failed to export MAC table from the host", 0,
         "[L2Exporter][PopulateLogicalPortMacTable] ioctl error status: Input/output error"},
        {"a reply claiming more than the buffer holds",
         [](auto&, auto& port) {
             // The table really holds 4100 rows and the reply claims 5000, yet 4097 entries are
             // expected. The claimed count must not be trusted beyond what the reply buffer holds,
             // and with 4100 rows on offer the buffer is filled to its end. The `port` parameter
             // here hides the id of the same name, which the log text below uses.
             port.macTable.assign(4100, {Mac(2, 0, 0, 0, 0, 2), 0});
             port.claimedMacEntries = 5000;
         },
         0, "", 4097,
         "[L2Exporter][PopulateLogicalPortMacTable] MAC table reply for port id " + port +
             " claims 5000 entries, reading 4097"},
    };
    for (const Case& c : cases) {
        // Both states are rebuilt for each case, so the device faults of one are gone in the next.
        pyr::sim::SwitchingState switching;
        pyr::sim::LogicalSwitchingState logical = state;
        c.change(switching, logical.ports[0]);
        pyr::sim::SimHost::Instance().SetSwitching(switching);
        pyr::sim::SimHost::Instance().SetLogicalSwitching(logical);
        // Without this, a log line left by an earlier case could satisfy the check of a later one.
        capture_.Clear();
        pyr::Logger::logLevel = 4;  // 4,097 verbose lines are not the point here
        std::vector<boost::shared_ptr<l2::LogicalPortMacTableMsg>> out;
        exporter_->UpdateLogicalPortMacTable(Ids({port}), out);
        // Put back before the first ASSERT, which could leave the test early. The lines the cases
        // look for must therefore be ones that are still logged at level 4.
        pyr::Logger::logLevel = 6;
        ASSERT_EQ(out.size(), 1u) << c.name;
        EXPECT_EQ(out[0]->has_error(), c.code != 0) << c.name;
        if (c.code != 0) {
            EXPECT_EQ(out[0]->error().code(), c.code) << c.name;
            EXPECT_EQ(out[0]->error().text(), c.text) << c.name;
        }
        EXPECT_EQ(out[0]->entries_size(), c.entries) << c.name;
        if (!c.logged.empty()) {
            EXPECT_TRUE(Logged(c.logged)) << c.name;
        }
    }
}

TEST_F(L2TablesTest, ADvsIdOfMoreThan63CharactersIsCutInTheRequest) {
    // Port ids are uuid texts (the database's ids), so only the DVS id can be too long.
    const std::string port = Uuid(1);
    std::string dvs;
    // Each token takes five characters and a space, so ten of them fill 60, and the cut at 63
    // falls inside the eleventh, after the "tok" of "tok20". The id needs exactly 15 tokens, as
    // PortLine puts it into the agent's line unquoted.
    for (int i = 0; i < 15; ++i) {
        dvs += (i ? " " : "") + std::string("tok") + std::to_string(10 + i);  // 15 tokens, 74 characters
    }
    ASSERT_GT(dvs.size(), 63u);
    pyr::sim::LogicalSwitchingState state;
    pyr::sim::LogicalSwitchPort p;
    // The simulated port is registered under the shortened id, the text the request is expected to
    // carry, while the agent reports the full one.
    p.dvsId = dvs.substr(0, 63);
    p.logicalPortId = port;
    p.macTable = {{Mac(1, 1, 1, 1, 1, 1), 0}};
    state.ports.push_back(p);
    pyr::sim::SimHost::Instance().SetLogicalSwitching(state);
    StartAgent(std::string(kHeader) + PortLine(port, "up", dvs, "dp"));
    BuildRecorder();
    AddPort(port);
    std::vector<boost::shared_ptr<l2::LogicalPortMacTableMsg>> out;
    exporter_->UpdateLogicalPortMacTable(Ids({port}), out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_FALSE(out[0]->has_error());
    EXPECT_EQ(out[0]->entries_size(), 1);
    EXPECT_EQ(pyr::ReadFixedText(recorder_->request.data(), 64), dvs.substr(0, 63));
    // The last byte of the 64-byte field stays zero, so 63 characters is the longest text that
    // still ends inside the field.
    EXPECT_EQ(recorder_->request[63], 0);
}

}  // namespace
}  // namespace l2test
