/*
 * Checks how the text tables of two host commands and the port states of the switches are merged
 * into interface entries. A test sets the tables with Output and the switches with SetStates;
 * Interfaces then runs SetInterfaceInfo and flattens the entries through Summary into one line
 * each. The hwnic entries come first, the qrk-NICs with their address block after them. The log is
 * not cleared between cases, so a log check after a loop can be met by any case in it.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "HostNodeTestSupport.h"

namespace pyr::test {
namespace {

namespace node = quorin::pyr::agg_service::node;

// Asks the has accessor first, so an unset field prints a dash and not its protobuf default, which
// would look like a real 0.
template <typename Msg, typename Get, typename Has>
std::string Field(const Msg& msg, Has has, Get get) {
    return (msg.*has)() ? std::to_string((msg.*get)()) : "-";
}

// "name link admin mtu state" and, for a qrk-NIC, " [broadcast ip mode netmask gateway]"; "-" for unset.
std::string Summary(const node::NodeInterfacePropertiesMsg& entry) {
    using M = node::NodeInterfacePropertiesMsg;
    std::string text = entry.interface_id() + " " + Field(entry, &M::has_link_status, &M::link_status) + " " +
                       Field(entry, &M::has_admin_status, &M::admin_status) + " " + Field(entry, &M::has_mtu, &M::mtu) +
                       " " + Field(entry, &M::has_state, &M::state);
    for (const node::InterfaceAliasMsg& alias : entry.interface_alias()) {
        using A = node::InterfaceAliasMsg;
        text += " [" + (alias.has_broadcast_address() ? alias.broadcast_address() : "-") + " " +
                (alias.has_ip_address() ? std::to_string(alias.ip_address().ipv4()) : "-") + " " +
                Field(alias, &A::has_ip_configuration, &A::ip_configuration) + " " +
                (alias.has_netmask() ? alias.netmask() : "-") + " " + (alias.has_gateway() ? alias.gateway() : "-") +
                "]";
    }
    return text;
}

class InterfacePropertiesTest : public HostNodeTest {
protected:
    // The outer index is the switch and goes into its alias, so the second list belongs to dvs-1.
    void SetStates(const std::vector<std::vector<std::pair<std::string, int32_t>>>& perSwitch) {
        sim::SwitchingState state;
        for (size_t i = 0; i < perSwitch.size(); ++i) {
            sim::DistributedSwitch dvs;
            dvs.alias = "dvs-" + std::to_string(i);
            dvs.qrknicStates = perSwitch[i];
            state.switches.push_back(dvs);
        }
        sim::SimHost::Instance().SetSwitching(state);
    }
    std::vector<std::string> Interfaces() {
        HyvHostNodeStatusVertical::NodeStatus status;
        vertical_.SetInterfaceInfo(status);
        std::vector<std::string> summaries;
        for (const auto& entry : status.interfaces()) summaries.push_back(Summary(entry));
        return summaries;
    }
    HyvHostNodeStatusVertical vertical_{"HostNodeStatusVertical"};
};

// Values are found by position. In a hwnic row the fourth token is admin, the fifth link and the
// ninth the MTU, so "Up Down" gives link 0 and admin 1. In a qrk-NIC row address, netmask,
// broadcast, gateway and MTU follow IPv4; the seventh value sets link and admin alike, and the
// eighth is the mode: 0 for DHCP, 1 for STATIC, 2 for another word.
TEST_F(InterfacePropertiesTest, RowsToEntries) {
    struct Case {
        std::string hwnics;   // rows after the two header lines
        std::string qrknics;  // rows after the one header line
        std::vector<std::string> entries;
    } cases[] = {
        {"hwnic0 p d Up Up 1 2 3 9000\n", "", {"hwnic0 1 1 9000 -"}},
        {"hwnic0 p d\nvmnic0 p d Up Up 1 2 3 9000\n", "", {}},                   // short and foreign rows
        {"hwnic0 p d Up\n", "", {"hwnic0 - 1 - -"}},                             // 4 tokens: admin only
        {"hwnic0 p d Up Down 1 2 3\n", "", {"hwnic0 0 1 - -"}},                  // 8 tokens: no MTU
        {"hwnic0   p d UP   Up 1 2 3 1500 extra\n", "", {"hwnic0 1 0 1500 -"}},  // "UP" is not "Up"
        {"hwnic0 p d Up Up 1 2 3 mtu\n", "", {"hwnic0 1 1 - -"}},                // an MTU without digits
        {"hwnic0 p d Up Up 1 2 3 1500\nhwnic0 p d Down Up 1 2 3 9000\n",
         "",
         {"hwnic0 1 0 9000 -", "hwnic0 1 0 9000 -"}},                // one name, two rows
        {"", "qrk0 1:p IPv6 fe80::1 64 1500\nqrk1 1:p IPv4\n", {}},  // no IPv4, nothing after it
        {"",
         "qrk0 1:p IPv4 192.0.2.1 255.255.255.0 192.0.2.255 192.0.2.254 1600 65535 true STATIC\n",
         {"qrk0 1 1 1600 3 [192.0.2.255 3221225985 1 255.255.255.0 192.0.2.254]"}},
        {"",
         "qrk0 1:p IPv4 192.0.2.1 255.255.255.0 192.0.2.255 192.0.2.254 1600 65535 false DHCP\n",
         {"qrk0 0 0 1600 3 [192.0.2.255 3221225985 0 255.255.255.0 192.0.2.254]"}},
        {"",
         "qrk0 1:p IPv4 192.0.2.1 255.255.255.0 192.0.2.255 192.0.2.254 1600 65535 yes Other\n",
         {"qrk0 0 0 1600 3 [192.0.2.255 3221225985 2 255.255.255.0 192.0.2.254]"}},
        // 7 values: no mode; 5 or 6: no link or admin either.
        {"", "qrk0 1:p IPv4 192.0.2.1 m b g 1600 65535 true\n", {"qrk0 1 1 1600 3 [b 3221225985 - m g]"}},
        {"", "qrk0 1:p IPv4 192.0.2.1 m b g 1600 65535\n", {"qrk0 - - 1600 3 [b 3221225985 - m g]"}},
        {"", "qrk0 1:p IPv4 192.0.2.1 m b g 1600\n", {"qrk0 - - 1600 3 [b 3221225985 - m g]"}},
        {"", "qrk0 1:p IPv4 192.0.2.1 m\n", {"qrk0 - - - 3 [- 3221225985 - m -]"}},
        {"", "qrk0 1:p IPv4 dhcp-pending m b g 1600\n", {"qrk0 - - 1600 3 [b - - m g]"}},  // not a dotted quad
        {"hwnic0 p d Up Up 1 2 3 9000\n",
         "qrk9 1:p IPv4 10.0.0.1 m b g x\n",
         {"hwnic0 1 1 9000 -", "qrk9 - - - - [b 167772161 - m g]"}},  // no state on any switch
    };
    // State 2 on dvs-0 shows up as 3 in the entries; the 4 on dvs-1 is not used, because the first
    // switch that has the name decides.
    SetStates({{{"qrk0", 2}, {"qrk1", 7}}, {{"qrk0", 4}}});
    for (const Case& c : cases) {
        // The header counts differ, two lines here and one for hyvcfg-qrknic. With a header line
        // too few, the first row of a case would be dropped in its place.
        Output("nodecli", "network nic list", "Name PCI\n---- ---\n" + c.hwnics);
        Output("hyvcfg-qrknic", "-l", "Name Portgroup Family\n" + c.qrknics);
        EXPECT_EQ(Interfaces(), c.entries) << c.hwnics << c.qrknics;
    }
    EXPECT_TRUE(
        log_.Contains("[HyvHostNodeStatusVertical][SetInterfaceInfo] Exception stoi converting MTU string mtu "
                      "to int"));
    EXPECT_TRUE(
        log_.Contains("[HyvHostNodeStatusVertical][SetInterfaceInfo] Could not find mode of ip config for intf "
                      "qrk0"));
    EXPECT_TRUE(log_.Contains("State not available for Interface_name qrk9"));
    EXPECT_TRUE(log_.Contains("[HyvHostNodeStatusVertical][GetQrkInterfaces] Doing popen() of hyvcfg-qrknic -l"));
}

// The values 0, 3 and 4 are reported one higher, while 7 and -1 come out as 0. A NIC that no
// switch lists has no state at all, which differs from 0.
TEST_F(InterfacePropertiesTest, KernelStates) {
    Output("hyvcfg-qrknic", "-l", "header\nqrk0 p IPv4 1.2.3.4\nqrk1 p IPv4 1.2.3.4\nqrk2 p IPv4 1.2.3.4\n");
    struct Case {
        std::vector<std::vector<std::pair<std::string, int32_t>>> switches;
        std::vector<std::string> states;  // of qrk0, qrk1, qrk2
    } cases[] = {
        {{{{"qrk0", 0}, {"qrk1", 4}, {"qrk2", 7}}}, {"1", "5", "0"}},
        {{{{"qrk0", 3}}, {{"qrk0", 1}, {"qrk1", -1}}}, {"4", "0", "-"}},  // the first switch read stays
        {{}, {"-", "-", "-"}},
    };
    for (const Case& c : cases) {
        SetStates(c.switches);
        std::vector<std::string> entries = Interfaces();
        ASSERT_EQ(entries.size(), 3u);
        for (size_t i = 0; i < 3; ++i) {
            // The state is the fifth word of a summary, ahead of the address block, which has
            // spaces of its own.
            std::istringstream in(entries[i]);
            std::string token[5];
            in >> token[0] >> token[1] >> token[2] >> token[3] >> token[4];
            EXPECT_EQ(token[4], c.states[i]) << entries[i];
        }
    }
    EXPECT_TRUE(log_.Contains("Empty DVS list"));
    EXPECT_TRUE(log_.Contains("qrkName qrk0, status 3"));
}

TEST_F(InterfacePropertiesTest, LibraryFailures) {
    Output("hyvcfg-qrknic", "-l", "header\nqrk0 p IPv4 1.2.3.4\n");
    SetStates({{{"qrk0", 1}}, {{"qrk0", 2}}});
    sim::SimHost::Instance().UpdateSwitching(
        [](sim::SwitchingState& state) { state.faults.library["OVL2QRK_GetAllQrknicFSMState"] = 5; });
    EXPECT_EQ(Interfaces(), std::vector<std::string>{"qrk0 - - - - [- 16909060 - - -]"});
    EXPECT_TRUE(log_.Contains("Failed to get qrk state info for dvs dvs-0, status_code 5"));
    EXPECT_TRUE(log_.Contains("Failed to get qrk state info for dvs dvs-1, status_code 5"));
    // Assigning the whole map also removes the first fault, so that only the switch listing is set
    // to fail.
    sim::SimHost::Instance().UpdateSwitching([](sim::SwitchingState& state) {
        state.faults.library = {{"VSQRK_GetSwitches", 9}};
    });
    EXPECT_EQ(Interfaces().size(), 1u);
    EXPECT_TRUE(log_.Contains("Failed to get switch list, status_code 9"));
    EXPECT_TRUE(log_.Contains("Failed to get DVSList"));
}

}  // namespace
}  // namespace pyr::test
