/*
 * Registers the IPFIX facade as the firewall's peer and drives it through that peer, checking that
 * the poll interval and the filter list reach the shared state behind it. The filter names go in
 * as b, a and come back as a, b.
 */
#include <gtest/gtest.h>

#include "IpfixTestHost.h"
#include "dfw/DfwPeers.h"
#include "ipfix/IpfixClock.h"
#include "ipfix/TarnIpfix.h"
#include "ipfix/TarnIpfixConfigManager.h"

namespace pyr::test {
namespace {

class IpfixFacadeTest : public IpfixTestHost {};

// The firewall engine reaches the facade only through its peer registry.
TEST_F(IpfixFacadeTest, RegisteredFacadeIsTheFirewallsPeerAndOwnsTheInterval) {
    ipfix::CTarnIpfix::RegisterWithFirewall();
    auto peer = dfw::DfwPeers::Ipfix();
    ASSERT_EQ(peer.get(), ipfix::CTarnIpfix::GetInstance());
    EXPECT_EQ(&ipfix::CTarnIpfix::GetInstance()->Manager(), ipfix::CTarnIpfixConfigManager::GetInstance());
    peer->SetPollInterval(20);
    EXPECT_EQ(ipfix::IpfixPollInterval(), 20);  // the collectors' template pacing reads it
    // The interval and the singleton's filter list outlive this test, so both are put back.
    peer->SetPollInterval(10);
    peer->UpdateFilters({"b", "a"});
    EXPECT_EQ(ipfix::CTarnIpfixConfigManager::GetInstance()->GetKnownVifs(), (std::vector<std::string>{"a", "b"}));
    peer->UpdateFilters({});
    dfw::DfwPeers::SetIpfix(nullptr);
    EXPECT_NE(dfw::DfwPeers::Ipfix().get(), ipfix::CTarnIpfix::GetInstance());
}

}  // namespace
}  // namespace pyr::test
