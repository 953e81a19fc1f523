/*
 * Checks the tnproxy client singleton and how starting the client layer picks between it and the
 * SN proxy client. The cases create an instance through Init or StartLayer, then read it back
 * through getInstance and look for its lines in the fixture's log. The instances are shared by the
 * whole process, so a case that starts the layer more than once resets them in between.
 */
#include <gtest/gtest.h>

#include "QenTestSupport.h"

namespace pyr {
namespace {

using test::QenFixture;

class TnProxyClientCommonTest : public QenFixture {};

TEST_F(TnProxyClientCommonTest, InitOnceAndNeverConnected) {
    // getInstance gives a null pointer until Init has run; it does not create the instance on
    // demand.
    EXPECT_FALSE(TnProxyClientCommon::getInstance());
    TnProxyClientCommon::Init("AggSvc", "tcp://127.0.0.1:9004", "tcp://127.0.0.1:4096");
    // A second Init must change nothing: the endpoints read below still have ports 9004 and 4096,
    // not 1 and 2.
    TnProxyClientCommon::Init("Other", "tcp://127.0.0.1:1", "tcp://127.0.0.1:2");
    auto tn = TnProxyClientCommon::getInstance();
    ASSERT_TRUE(tn);
    EXPECT_EQ(tn->endpoint(), "tcp://127.0.0.1:9004");
    EXPECT_EQ(tn->stubsEndpoint(), "tcp://127.0.0.1:4096");
    EXPECT_TRUE(
        log_.Contains("TnProxyClientCommon Init - clientId (AggSvc), EndPoint (tcp://127.0.0.1:9004), StubsEndPoint "
                      "(tcp://127.0.0.1:4096)"));
    EXPECT_TRUE(log_.Contains("TnProxyClientCommon endpoints tcp://127.0.0.1:9004 tcp://127.0.0.1:4096"));
    EXPECT_TRUE(log_.Contains("subcomp=\"tnproxy-client\""));

    EXPECT_EQ(tn->getTnUuidStr(), "");
    EXPECT_FALSE(tn->IsConnectedForForwarding());
    EXPECT_FALSE(tn->IsConnected());
    EXPECT_TRUE(tn->GetZorMap().empty());
    EXPECT_FALSE(tn->GetProductVersion().has_major());
    EXPECT_FALSE(tn->GetProductVersion().has_minor());

    // Stopping a client that never connected is allowed and repeatable; each call logs the line
    // once, hence the count of 2.
    tn->Stop();
    tn->Stop();
    EXPECT_EQ(log_.Count("TnProxyClientCommon Stop, Already stopped"), 2u);
}

TEST_F(TnProxyClientCommonTest, CallbacksAreStoredReplacedAndRemovedButNeverCalled) {
    TnProxyClientCommon::Init("AggSvc", "tcp://127.0.0.1:9004", "tcp://127.0.0.1:4096");
    auto tn = TnProxyClientCommon::getInstance();
    int calls = 0;
    tn->SetTnProxyConnectionUp("app", [&calls] { ++calls; });
    // The two callbacks add 1 and 10, so a nonzero total would also tell which of them ran.
    tn->SetTnProxyConnectionUp("app", [&calls] { calls += 10; });
    tn->SetUpdateStubs("app", [&calls] { ++calls; });
    tn->SetTnProxyConnectionDown("app", [&calls](rpc::CloseReason) { ++calls; });
    bool up = false, update = false, down = false;
    EXPECT_TRUE(tn->HasCallbacksForTest("app", up, update, down));
    EXPECT_TRUE(up && update && down);
    // 600000 ms is ten minutes, which gives a delayed or repeated call its chance to show up.
    AdvanceMs(600000);
    EXPECT_EQ(calls, 0);
    tn->RemoveClient("app");
    EXPECT_FALSE(tn->HasCallbacksForTest("app", up, update, down));
    // Removing a name that was never registered is accepted and logs the same line as a real
    // removal.
    tn->RemoveClient("never-registered");
    EXPECT_TRUE(log_.Contains("TnProxyClientCommon Client never-registered removed."));
    EXPECT_TRUE(log_.Contains("[app] TnProxyClientCommon SetTnProxyConnectionDown"));
}

TEST_F(TnProxyClientCommonTest, StartAndStopOfTheLayer) {
    // With persona 3 only the TnProxyClientCommon instance exists, so Stop must log nothing for
    // the other client.
    StartLayer(3);
    EXPECT_TRUE(TnProxyClientCommon::getInstance());
    EXPECT_FALSE(SNProxyClientCommon::getInstance());
    EXPECT_TRUE(log_.Contains("QEN Client Got Node Persona 3"));
    QenClient::Stop();
    EXPECT_TRUE(log_.Contains("Stopping QEN client event loop thread..."));
    EXPECT_TRUE(log_.Contains("TnProxyClientCommon Stop, Already stopped"));
    EXPECT_FALSE(log_.Contains("SNProxyClientCommon Stop"));

    TnProxyClientCommon::ResetForTest();
    StartLayer(2);
    auto sn = SNProxyClientCommon::getInstance();
    ASSERT_TRUE(sn);
    EXPECT_EQ(sn->endpoint(), "tcp://127.0.0.1:5001");
    // The expected count follows the persona: 1 here with persona 2, and 2 below with persona 1.
    EXPECT_EQ(sn->numSmartNICs_, 1u);
    QenClient::Stop();
    EXPECT_TRUE(log_.Contains("SNProxyClientCommon Stop, Begin"));

    // On a SmartNIC host the expected peers are the host's SmartNICs.
    TnProxyClientCommon::ResetForTest();
    // The persona 2 run created this instance; left in place, it could still answer below with its
    // old count of 1.
    SNProxyClientCommon::ResetForTest();
    StartLayer(1);
    ASSERT_TRUE(SNProxyClientCommon::getInstance());
    EXPECT_EQ(SNProxyClientCommon::getInstance()->numSmartNICs_, 2u);
    EXPECT_EQ(QenClient::GetNodePersona(), 1u);
}

}  // namespace
}  // namespace pyr
