/*
 * Runs the host node status vertical against simulated peers and checks the SmartNIC id and alias
 * that its Init learns. The fixture needs the private network, loads the simulated host with a
 * SmartNIC state, and tears the peers down again. One test brings up proxy, alarms provider and
 * host connection in that order before Init; the other starts none of them and expects empty
 * results. The getters and the captured log show the outcome.
 */
#include <gtest/gtest.h>

#include "Eventually.h"
#include "LogCapture.h"
#include "PrivateNetwork.h"
#include "platform/sim/SimHost.h"
#include "sim/monitoring/MonitoringProviderSim.h"
#include "sim/snproxy/SNProxyHost.h"
#include "sim/snproxy/SNProxySim.h"
#include "verticals/node/HyvHostNodeStatusVertical.h"

namespace pyr::test {
namespace {

// Evaluated during static initialization, before gtest runs a test. When it is false, the
// assertion in SetUp keeps the test bodies from running.
const bool inPrivateNetwork = EnterPrivateNetwork();

const char* kSmartNic = "5a000000-0000-4000-8000-000000000005";
const char* kHost = "40000000-0000-4000-8000-000000000004";
const char* kSnicId = "c0ffee00-0000-4000-8000-0000000000c0";

// The vertical on a SmartNIC asks the alarms provider of its host, through the SmartNIC proxy's gateway.
class HostNodeInitTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(inPrivateNetwork);
        savedLevel_ = Logger::logLevel.load();
        Logger::logLevel = 4;
    }
    // The host goes first, since it was started with the provider's service and is a peer of the
    // proxy. The simulated host is a process-wide instance, so its SmartNIC state is reset before
    // the next test.
    void TearDown() override {
        host_.reset();
        proxy_.reset();
        monitoring_.reset();
        sim::SimHost::Instance().Reset();
        Logger::logLevel = savedLevel_;
    }
    static void SetSmartNic(const std::string& smartNic, const std::string& host) {
        sim::SmartNicState state;
        state.persona = 2;
        state.smartNicUuid = smartNic;
        state.hostUuid = host;
        state.smartNicMgmtIp = "10.20.30.40";
        sim::SimHost::Instance().SetSmartNic(state);
    }

    LogCapture log_;
    int savedLevel_ = 4;
    std::unique_ptr<sim::SNProxySim> proxy_;
    std::unique_ptr<sim::MonitoringProviderSim> monitoring_;
    std::unique_ptr<sim::SNProxyHost> host_;
};

TEST_F(HostNodeInitTest, LearnsTheSnIdAndAlias) {
    SetSmartNic(kSmartNic, kHost);
    proxy_ = std::make_unique<sim::SNProxySim>();
    ASSERT_TRUE(proxy_->Start());
    monitoring_ = std::make_unique<sim::MonitoringProviderSim>();
    monitoring_->SetHostData(std::string(kSnicId), "dpu-1");
    host_ = std::make_unique<sim::SNProxyHost>(kHost);
    host_->Start({monitoring_->service()});
    ASSERT_TRUE(host_->WaitConnected(10000));
    // Being connected on the host's side does not show that the proxy has registered the peer, so
    // both ends are awaited before Init asks.
    ASSERT_TRUE(Eventually([&] { return proxy_->KnowsPeer(kHost); }));

    HyvHostNodeStatusVertical vertical("HostNodeStatusVertical");
    vertical.Init();
    EXPECT_EQ(vertical.GetSnId(), kSnicId);
    EXPECT_EQ(vertical.GetDpuAlias(), "dpu-1");
    EXPECT_TRUE(log_.Contains("[HyvHostNodeStatusVertical][Init] SnicAlarmsProvider initialized"));
    EXPECT_TRUE(log_.Contains(std::string("[HyvHostNodeStatusVertical][Init] Retrieved snId ") + kSnicId +
                              ", snicAlias dpu-1 from AlarmsProvider"));
}

TEST_F(HostNodeInitTest, EmptySmartNicUuidsReturnAtOnce) {
    SetSmartNic("", "");
    HyvHostNodeStatusVertical vertical("HostNodeStatusVertical");
    vertical.Init();
    EXPECT_EQ(vertical.GetSnId(), "");
    EXPECT_EQ(vertical.GetDpuAlias(), "");
    // Id and alias are both empty here, hence the space before the comma and the two spaces before
    // "from".
    EXPECT_TRUE(log_.Contains("[HyvHostNodeStatusVertical][Init] Retrieved snId , snicAlias  from AlarmsProvider"));
}

}  // namespace
}  // namespace pyr::test
