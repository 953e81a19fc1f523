/*
 * Drives the client over the rmq library interface, with scripted connect results and injected
 * records in place of a real peer. A test scripts the cookies or error codes, calls Connect, and
 * then moves the manual clock so that the retry and acknowledgement timers run on the test's own
 * thread. The recorded connect, close and send calls show what reached the library, while the sink
 * shows what reached the application. The last test checks the static name tables and needs no
 * fixture.
 */
#include <gtest/gtest.h>

#include "QenTestSupport.h"

namespace pyr {
namespace {

using test::QenFixture;
using test::RecordSink;

// The port decides the transport: this one leads to the library, while 9002 in the first test
// leads to RPC.
constexpr uint16_t kLegacyPort = 6666;
// Kept in milliseconds to suit AdvanceMs; RegisterLegacy multiplies by 1000 because Register takes
// microseconds.
constexpr int64_t kAckWaitMs = 30000;
constexpr int64_t kReconnectMs = 5000;

class QenLegacyLinkTest : public QenFixture {
protected:
    // The name matters beyond the lookup: it decides whether the client expects an
    // acknowledgement, so tests choose it for the timer behaviour they need.
    boost::shared_ptr<QenClient> RegisterLegacy(const std::string& name, uint16_t port = kLegacyPort) {
        QenClient::Register(provider_, sink_.Callback(name), name, "pyr", 1, port, kAckWaitMs * 1000,
                            kReconnectMs * 1000, {});
        return QenClient::GetClient(name);
    }
    RecordSink sink_;
};

TEST_F(QenLegacyLinkTest, RpcPortNeverOpensTheLibrary) {
    auto client = RegisterLegacy("AggSvc-Lb", 9002);
    // A cookie other than -1 is planted first, so the check below proves that Connect resets it.
    client->SetCookie(7);
    client->Connect();
    EXPECT_TRUE(log_.Contains("[AggSvc-Lb] pyr rpc enabled"));
    EXPECT_EQ(client->GetCookie(), -1);
    EXPECT_TRUE(rmq::InitCalls().empty());
    EXPECT_FALSE(client->GetReconnectTimer());
}

TEST_F(QenLegacyLinkTest, RefusedConnectIsNamedAndRetriedAfterTheReconnectDelay) {
    auto client = RegisterLegacy("TransportNodeStatus");
    // Only two results are scripted. The third attempt runs past the script and gets a cookie of
    // zero or more.
    rmq::ScriptInitResults({-2008, -1999});
    client->Connect();
    EXPECT_EQ(client->GetCookie(), -2008);
    EXPECT_TRUE(log_.Contains("[TransportNodeStatus] connecting to qen return cookie [CONNECT_FAIL]"));
    ASSERT_EQ(rmq::InitCalls().size(), 1u);
    EXPECT_EQ(rmq::InitCalls()[0].appType, "pyr");
    EXPECT_EQ(rmq::InitCalls()[0].appName, "TransportNodeStatus");
    EXPECT_EQ(rmq::InitCalls()[0].initParam, 1);

    // Pins the delay to the millisecond: after 4999 ms there is still one attempt, and at 5000 ms
    // the second follows.
    AdvanceMs(kReconnectMs - 1);
    EXPECT_EQ(rmq::InitCalls().size(), 1u);
    AdvanceMs(1);
    ASSERT_EQ(rmq::InitCalls().size(), 2u);
    EXPECT_TRUE(log_.Contains("TransportNodeStatus Qen reconnect timeout"));
    // The second scripted code, -1999, has no entry in the name table.
    EXPECT_TRUE(log_.Contains("[TransportNodeStatus] connecting to qen return cookie [UNKNOWN]"));

    // The third attempt succeeds; an application without acknowledgement arms no wait.
    AdvanceMs(kReconnectMs);
    ASSERT_EQ(rmq::InitCalls().size(), 3u);
    EXPECT_EQ(client->GetConnState(), 2);
    EXPECT_GE(client->GetCookie(), 0);
    // Counts established connections only; the two refused attempts leave no trace in it.
    EXPECT_EQ(client->EstablishCountForTest(), 1u);
    EXPECT_FALSE(client->GetReconnectTimer());
    AdvanceMs(kAckWaitMs * 2);
    EXPECT_EQ(rmq::InitCalls().size(), 3u);
}

TEST_F(QenLegacyLinkTest, MissingAcknowledgementClosesAndReconnects) {
    auto client = RegisterLegacy("AggSvc-Lb");
    rmq::ScriptInitResults({11, 12});
    client->Connect();
    EXPECT_EQ(client->GetCookie(), 11);
    EXPECT_EQ(client->GetConnState(), 2);
    // Already logged when Connect returns, before the wait has run out.
    EXPECT_TRUE(log_.Contains("[AggSvc-Lb] need to retry connection since ACK not received .."));

    // One expiry both closes cookie 11 and opens cookie 12; the 5 s reconnect delay does not come
    // in between.
    AdvanceMs(kAckWaitMs);
    EXPECT_EQ(rmq::ClosedCookies(), std::vector<int>{11});
    EXPECT_EQ(rmq::InitCalls().size(), 2u);
    EXPECT_EQ(client->GetCookie(), 12);

    // With the acknowledgement the next wait finds the link up and leaves it.
    rmq::InjectedRecord ack;
    ack.type = 2;
    ack.appType = "AggSvc-Lb";
    ASSERT_TRUE(rmq::InjectRecord(ack));
    EXPECT_TRUE(client->GetRegistrationAck());
    // The second connection armed a wait of its own, which still expires but now finds the
    // acknowledgement flag set.
    AdvanceMs(kAckWaitMs);
    EXPECT_EQ(rmq::InitCalls().size(), 2u);
    EXPECT_TRUE(log_.Contains("[AggSvc-Lb] Already connected to qen, cookie:[12]"));
    // The acknowledgement is passed on to the application as well as being noted by the client.
    EXPECT_EQ(sink_.Types(), std::vector<uint32_t>{2});
}

TEST_F(QenLegacyLinkTest, CookieZeroIsALiveConnection) {
    auto client = RegisterLegacy("AggSvc-Lb");
    // Zero for both connections, so a test for "greater than zero" anywhere on the path would show
    // up; -1 is the value for no connection.
    rmq::ScriptInitResults({0, 0});
    client->Connect();
    EXPECT_EQ(client->GetCookie(), 0);
    // The acknowledgement wait closes it like any other cookie.
    AdvanceMs(kAckWaitMs);
    EXPECT_EQ(rmq::ClosedCookies(), std::vector<int>{0});
    EXPECT_EQ(rmq::InitCalls().size(), 2u);
    // And so does DisconnectRmq.
    client->DisconnectRmq();
    EXPECT_EQ(rmq::ClosedCookies(), (std::vector<int>{0, 0}));
    EXPECT_EQ(client->GetConnState(), 1);
    EXPECT_EQ(client->GetCookie(), -1);
    EXPECT_FALSE(client->GetReconnectTimer());
    // Nothing is armed any more.
    AdvanceMs(kAckWaitMs * 2);
    EXPECT_EQ(rmq::InitCalls().size(), 2u);
}

// A new client already has state 1 and cookie -1, the same values a disconnect leaves behind, and
// no close may reach the library.
TEST_F(QenLegacyLinkTest, DisconnectOnANeverConnectedClientChangesNothing) {
    auto client = RegisterLegacy("AggSvc-Lb");
    client->DisconnectRmq();
    EXPECT_TRUE(rmq::ClosedCookies().empty());
    EXPECT_EQ(client->GetConnState(), 1);
    EXPECT_EQ(client->GetCookie(), -1);
}

TEST_F(QenLegacyLinkTest, LibraryRecordsReachTheApplicationOnTheLibraryThread) {
    auto client = RegisterLegacy("AggSvc-Lb");
    rmq::ScriptInitResults({21});
    client->Connect();

    rmq::InjectedRecord request;
    request.type = 8;
    request.appType = "AggSvc-Lb";
    request.routingKey = "rk";
    // The explicit length covers the two control bytes and the seven letters, 9 in total, which
    // the log check below repeats.
    request.payload = std::string("\x01\x02payload", 9);
    request.header = {{"__TypeId__", "x.Y"}, {"amqp_correlationId", "c-1"}};
    ASSERT_TRUE(rmq::InjectRecord(request));
    ASSERT_EQ(sink_.Records().size(), 1u);
    // Index 1 is the second header element, and tuple slot 2 holds its text value.
    EXPECT_EQ(std::get<2>(sink_.Records()[0].header[1]), "c-1");
    EXPECT_TRUE(log_.Contains("[AggSvc-Lb] Message Routing Key rk"));
    EXPECT_TRUE(log_.Contains("[AggSvc-Lb] Message Payload Len 9"));

    // A record for an application without a client is dropped (its buffer freed by the receive path).
    rmq::InjectedRecord stray = request;
    stray.appType = "Unregistered";
    ASSERT_TRUE(rmq::InjectRecord(stray));
    EXPECT_TRUE(log_.Contains("No callback function for app type Unregistered"));
    EXPECT_EQ(sink_.Records().size(), 1u);

    // A close record with the live cookie brings the link down and re-opens it a second later.
    rmq::InjectedRecord close;
    close.type = 5;
    close.appType = "AggSvc-Lb";
    // Matches the cookie scripted for this connection.
    close.cookie = 21;
    ASSERT_TRUE(rmq::InjectRecord(close));
    EXPECT_EQ(client->GetConnState(), 1);
    EXPECT_EQ(client->GetCookie(), -1);
    // A close from the peer is retried after 1000 ms rather than the 5000 ms used for a refused
    // connect.
    AdvanceMs(999);
    EXPECT_EQ(rmq::InitCalls().size(), 1u);
    AdvanceMs(1);
    EXPECT_EQ(rmq::InitCalls().size(), 2u);

    // An unrecognised type disconnects the link.
    rmq::InjectedRecord odd;
    odd.type = 4;
    odd.appType = "AggSvc-Lb";
    // Read before the record is injected, because the disconnect sets the cookie to -1.
    int cookie = client->GetCookie();
    ASSERT_TRUE(rmq::InjectRecord(odd));
    EXPECT_TRUE(log_.Contains("errorCode=\"QEN00104\""));
    EXPECT_EQ(rmq::ClosedCookies().back(), cookie);
    EXPECT_EQ(client->GetCookie(), -1);
}

TEST_F(QenLegacyLinkTest, SendGoesToTheLibraryOnlyWithAWrapper) {
    auto client = RegisterLegacy("AggSvc-Lb");
    rmqClientMessage msg;
    std::memset(&msg, 0, sizeof msg);
    msg.type = 4;
    // No Connect has run: sending depends on the wrapper, not on the connection state.
    EXPECT_EQ(client->SendMsg(&msg), 0);
    EXPECT_EQ(rmq::SentRecords().size(), 1u);
    rmq::SetSendResult(-2005);
    // The library's error code is returned unchanged, whereas a missing wrapper below gives -1.
    EXPECT_EQ(client->SendMsg(&msg), -2005);
    EXPECT_TRUE(log_.Contains("AggSvc-Lb failed to send message to QEN"));
    client->ResetRmqClient();
    EXPECT_EQ(client->SendMsg(&msg), -1);
    client->Connect();  // no wrapper: nothing to connect with
    EXPECT_TRUE(rmq::InitCalls().empty());
}

TEST(QenLegacyNames, AcknowledgingApplicationsAndErrorNames) {
    EXPECT_TRUE(QenClient::ExpectsRegistrationAck("AggSvc-Lb"));
    EXPECT_TRUE(QenClient::ExpectsRegistrationAck("L3UD"));
    EXPECT_FALSE(QenClient::ExpectsRegistrationAck("TransportNodeStatus"));
    EXPECT_FALSE(QenClient::ExpectsRegistrationAck(""));
    EXPECT_FALSE(QenClient::ExpectsRegistrationAck("IDPSRuleStats"));
    struct Case {
        int code;
        const char* name;
    };
    // The codes include the edges of the table: -2000 and -2027 have names, while their outer
    // neighbours -1999 and -2028 do not. -2100 and -2101 lie apart from that range.
    for (const Case& c : {Case{-2000, "ENOMEM"}, Case{-2008, "CONNECT_FAIL"}, Case{-2014, "LISTEN_EXISTS"},
                          Case{-2027, "BAD_EPHM_PORT"}, Case{-2100, "GENERIC"}, Case{-2101, "EXCEPTION"},
                          Case{-1999, "UNKNOWN"}, Case{-2028, "UNKNOWN"}, Case{0, "UNKNOWN"}}) {
        EXPECT_STREQ(QenClient::RmqErrorName(c.code), c.name) << c.code;
    }
}

}  // namespace
}  // namespace pyr
