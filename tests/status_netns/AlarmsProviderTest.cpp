/*
 * Runs the SmartNIC client against a simulated proxy and monitoring provider and checks how Init
 * obtains the pair of id and alias. A call goes from the client through the proxy to the joined
 * host, which carries the provider's service. Tests script the provider, then judge by
 * GetHostInfo, the recorded calls and the log. Init blocks until an answer has come or returns at
 * once when a uuid is missing, so a test that must act meanwhile runs it on a second thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "monitoring/SnicAlarmsProviderCommunicator.h"
#include "platform/sim/SimHost.h"
#include "sim/monitoring/MonitoringProviderSim.h"
#include "sim/snproxy/SNProxyHost.h"
#include "sim/snproxy/SNProxySim.h"
#include "tests/status/StatusTestSupport.h"
#include "tests/status_netns/Netns.h"

namespace pyr::test {
namespace {

const char* kSmartNic = "5a000000-0000-4000-8000-000000000005";
const char* kHost = "40000000-0000-4000-8000-000000000004";
const char* kSnicId = "c0ffee00-0000-4000-8000-0000000000c0";
const char* kSnicId2 = "c0ffee00-0000-4000-8000-0000000000c2";
const char* kMgmtIp = "10.20.30.40";
const std::string kSource = std::string("@") + kSmartNic;
const std::string kNoAnswer =
    std::string("[SnicAlarmsProviderCommunicator][Init] Failed to get HostData from Brakk AlarmsProvider (") + kSource +
    ")";

// The client on a SmartNIC; the proxy's gateway on 127.0.0.1:4999 and the host, which carries the monitoring
// provider under its own id, as the SmartNIC finds them.
class AlarmsProviderTest : public StatusTestBase {
protected:
    void SetUp() override {
        ASSERT_TRUE(InPrivateNetwork());
        StatusTestBase::SetUp();
        SetSmartNic(kSmartNic, kHost);
        proxy_ = std::make_unique<sim::SNProxySim>();
        ASSERT_TRUE(proxy_->Start());
        monitoring_ = std::make_unique<sim::MonitoringProviderSim>();
        monitoring_->SetHostData(std::string(kSnicId), "snic-a");
    }
    // Also runs after a failed SetUp, when some pointers may still be null. The host goes before
    // the provider whose service it was started with, and the SimHost state is shared by the whole
    // process.
    void TearDown() override {
        host_.reset();
        proxy_.reset();
        monitoring_.reset();
        sim::SimHost::Instance().SetSmartNic(sim::SmartNicState());
        StatusTestBase::TearDown();
    }
    void SetSmartNic(const std::string& smartNic, const std::string& host) {
        sim::SmartNicState state;
        state.persona = 2;
        state.smartNicUuid = smartNic;
        state.hostUuid = host;
        state.smartNicMgmtIp = kMgmtIp;
        sim::SimHost::Instance().SetSmartNic(state);
    }
    // Needs the proxy running. A connected host is not yet a peer the proxy knows, and a client
    // started in between could fail to create its stub and go into the retry delay.
    void JoinHost() {
        host_ = std::make_unique<sim::SNProxyHost>(kHost);
        host_->Start({monitoring_->service()});
        ASSERT_TRUE(host_->WaitConnected(10000));
        ASSERT_TRUE(Eventually([&] { return proxy_->KnowsPeer(kHost); }));
    }
    static std::pair<std::string, std::string> Pair(const char* id, const char* alias) { return {id, alias}; }

    std::unique_ptr<sim::SNProxySim> proxy_;
    std::unique_ptr<sim::MonitoringProviderSim> monitoring_;
    std::unique_ptr<sim::SNProxyHost> host_;
};

TEST_F(AlarmsProviderTest, InitReturnsWithTheSmartNicsIdAndAlias) {
    JoinHost();
    SnicAlarmsProviderCommunicator client("HyvHostNodeStatusVertical");
    EXPECT_EQ(client.GetHostInfo(), Pair("", ""));
    // A reader while the answer arrives.
    std::atomic<bool> stop{false};
    // An empty id means no answer yet; once it is set, the alias must be there too, so both have
    // to be published together.
    std::thread reader([&] {
        while (!stop) {
            auto info = client.GetHostInfo();
            if (!info.first.empty()) {
                EXPECT_EQ(info.second, "snic-a");  // never half an answer
            }
        }
    });
    client.Init();
    stop = true;
    reader.join();
    EXPECT_EQ(client.GetHostInfo(), Pair(kSnicId, "snic-a"));
    EXPECT_EQ(client.GetSourceId(), kSource);
    EXPECT_TRUE(log_.Contains(std::string("[SnicAlarmsProviderCommunicator][Init] SN source Id = ") + kSource +
                              ", snroxy uuid = " + kSmartNic + ", snhost proxy id = " + kHost));
    auto calls = monitoring_->HostDataCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].clientId, kSource);
    EXPECT_EQ(calls[0].request.snic_mgmt_ip(), kMgmtIp);
}

// An answer without an id stays distinct from no answer: the first gives the zero id with the
// alias, the second leaves both strings empty.
TEST_F(AlarmsProviderTest, AnAnswerWithoutAnIdGivesTheAllZeroId) {
    monitoring_->SetHostData(boost::none, "snic-b");
    JoinHost();
    SnicAlarmsProviderCommunicator client;
    client.Init();
    EXPECT_EQ(client.GetHostInfo(), Pair("00000000-0000-0000-0000-000000000000", "snic-b"));
}

TEST_F(AlarmsProviderTest, AMissingUuidReturnsAtOnceWithoutConnecting) {
    // With no SmartNIC uuid the source id is empty, without even the "@", which leaves two spaces
    // in the first warning.
    struct Case {
        const char* smartNic;
        const char* host;
        std::string warning;
    } cases[] = {
        {"", kHost, "[SnicAlarmsProviderCommunicator][Init] Source  has empty snic proxy uuid"},
        {kSmartNic, "", "[SnicAlarmsProviderCommunicator][Init] Source " + kSource + " has empty snic host uuid"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.warning);
        SetSmartNic(c.smartNic, c.host);
        // Without this, the first case's Init line would raise the second case's prefix count to
        // 2.
        log_.Clear();
        {
            SnicAlarmsProviderCommunicator client;
            client.Init();
            EXPECT_EQ(client.GetHostInfo(), Pair("", ""));
        }
        EXPECT_EQ(log_.Count(c.warning), 1u);
        EXPECT_EQ(log_.Count("[SnicAlarmsProviderCommunicator][Init] "), 1u);
        EXPECT_FALSE(log_.Contains("Connection keeper requests for connection"));
        EXPECT_EQ(proxy_->ForwardingConnectionCount(), 0u);
    }
}

TEST_F(AlarmsProviderTest, ALateAnswerIsWarnedOncePerWaitPeriod) {
    monitoring_->HoldHostData(true);
    JoinHost();
    SnicAlarmsProviderCommunicator client;
    client.SetHostDataWaitPeriodForTest(std::chrono::milliseconds(1000));
    auto init = std::async(std::launch::async, [&] { client.Init(); });
    // With a 1000 ms period the warnings come at about 1 s and 2 s. The answer is released before
    // the third is due, so the count below stays at exactly 2.
    ASSERT_TRUE(Eventually([&] { return log_.Count(kNoAnswer) >= 2; }));
    monitoring_->HoldHostData(false);
    init.get();
    EXPECT_EQ(log_.Count(kNoAnswer), 2u);
    EXPECT_EQ(client.GetHostInfo(), Pair(kSnicId, "snic-a"));
}

TEST_F(AlarmsProviderTest, AFailedCallIsIssuedAgainAfterTheRetryDelay) {
    monitoring_->FailHostDataCalls(1, 2);
    JoinHost();
    SnicAlarmsProviderCommunicator client;
    // Returns only after the second call; the retry delay passes in real time, as no manual clock
    // is given.
    client.Init();
    EXPECT_EQ(client.GetHostInfo(), Pair(kSnicId, "snic-a"));
    EXPECT_EQ(monitoring_->HostDataCalls().size(), 2u);
    EXPECT_TRUE(log_.Contains("[SnicAlarmsProviderCommunicator][GetHostData] Retrying in 1000 ms..."));
}

TEST_F(AlarmsProviderTest, AStreamLostAfterTheAnswerBringsANewCallAndReplacesThePair) {
    JoinHost();
    SnicAlarmsProviderCommunicator client;
    client.Init();
    ASSERT_EQ(client.GetHostInfo(), Pair(kSnicId, "snic-a"));
    // Set before the channel is dropped, so that the new call, made without another Init, finds
    // the second pair.
    monitoring_->SetHostData(std::string(kSnicId2), "snic-c");
    client.provider().rpc().transport().DropChannels(
        quorin::pyr::monitoring::MonitoringProviderService::service_full_name(), rpc::CloseReason::CONNECTION_LOST);
    EXPECT_TRUE(Eventually([&] { return client.GetHostInfo() == Pair(kSnicId2, "snic-c"); }));
    EXPECT_EQ(monitoring_->HostDataCalls().size(), 2u);
    EXPECT_TRUE(log_.Contains("[SnicAlarmsProviderCommunicator][OnStreamDown] Stub down " + kSource));
}

TEST_F(AlarmsProviderTest, StubFailuresAreRetriedWithBackOffOnlyWhileConnected) {
    // The host has not joined: the gateway has no route to it, so every creation fails.
    auto clock = std::make_shared<ManualClock>();
    const AsioPyrProvider::Options options = OnClock(clock);
    SnicAlarmsProviderCommunicator client("", options);
    auto init = std::async(std::launch::async, [&] { client.Init(); });
    const std::string retrying = "[SnicAlarmsProviderCommunicator][StubCreateDone] Retrying in ";
    // The delay doubles from 1000 to 4000 ms; the next would be 8000 but is held at 5000. Leaving
    // the loop there keeps that timer armed for the disconnected case.
    for (int delay : {1000, 2000, 4000, 5000}) {
        ASSERT_TRUE(Eventually([&] { return log_.Contains(retrying + std::to_string(delay) + " ms..."); })) << delay;
        if (delay == 5000) break;
        // The line is written before the retry timer is armed: let the provider's thread finish arming it.
        RunOn(client.provider(), [] {});
        clock->Advance(std::chrono::milliseconds(delay));
    }
    const std::string failed = "[SnicAlarmsProviderCommunicator][StubCreateDone] Stub creation failed";
    EXPECT_EQ(log_.Count(failed), 4u);

    proxy_->Stop();
    // The clock may move only after the close is noticed; otherwise the retry could still run as
    // connected and schedule another.
    ASSERT_TRUE(Eventually([&] { return log_.Contains("Connection Closed with endpoint (tcp://127.0.0.1:4999)"); }));
    AdvanceAndSettle(*clock, client.provider(), std::chrono::milliseconds(5000));
    ASSERT_TRUE(Eventually([&] { return log_.Count(failed) == 5; }));
    // Lets the provider's thread finish handling the fifth failure, so that a retry scheduled then
    // would show in the count, which must stay 4.
    RunOn(client.provider(), [] {});
    EXPECT_EQ(log_.Count(retrying), 4u);

    // Once connected again the stub is created and the call made.
    ASSERT_TRUE(proxy_->Start());
    JoinHost();
    // Reconnecting needs both kinds of time: each round moves the timers by 1 s, then gives the
    // sockets a short real wait. A count of 2 is the first connection plus this one; 60 rounds
    // bound the loop.
    for (int i = 0; i < 60 && log_.Count("[SnicAlarmsProviderCommunicator][OnConnectionUp] Connection Up") < 2; ++i) {
        AdvanceAndSettle(*clock, client.provider(), std::chrono::milliseconds(1000));
        Eventually([&] { return log_.Count("[OnConnectionUp] Connection Up") >= 2; }, 50);
    }
    ASSERT_EQ(init.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(client.GetHostInfo(), Pair(kSnicId, "snic-a"));
}

}  // namespace
}  // namespace pyr::test
