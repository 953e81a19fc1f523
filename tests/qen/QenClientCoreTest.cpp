/*
 * Follows a client through its life: registration under a name, lookup by node persona, receiving,
 * and sending. Records enter through HandleRxMessage, are checked by type and cookie, and reach a
 * callback chosen by the record's application name and path; a RecordSink notes what arrived and
 * the client's state at that moment. The send tests run the real SendMsg and replace just the step
 * below it. Persona, registry and log level are static state, so a test sets the persona or starts
 * the layer before it relies on them.
 */
#include <gtest/gtest.h>
#include <syslog.h>

#include <cstdlib>
#include <tuple>

#include "QenTestSupport.h"
#include "qen/QenClientPrivate.h"

namespace pyr {
namespace {

using test::OwnedRecord;
using test::QenFixture;
using test::RecordSink;
using test::RegistryAccess;

// The port also chooses the transport: clients on 9002 use RPC, while the one built with 6666
// further down reports that RPC is not enabled.
constexpr uint16_t kRpcPort = 9002;

class QenClientCoreTest : public QenFixture {
protected:
    // The two delays are in microseconds: 30 s to wait for the acknowledgement and 5 s before a
    // reconnect. The last argument leaves the error callback empty.
    void RegisterApp(const std::string& name, RecordSink& sink, uint16_t port = kRpcPort) {
        QenClient::Register(provider_, sink.Callback(name), name, "pyr", 1, port, 30000000, 5000000, {});
    }
};

TEST_F(QenClientCoreTest, RegistrationBuildsHubClientForAggSvcNamesAndPlainClientOtherwise) {
    StartLayer(3);
    RecordSink sink;
    RegisterApp("AggSvc-L2-Switching", sink);
    RegisterApp("NotAVertical", sink);

    auto hub = QenClient::GetClient("AggSvc-L2-Switching");
    ASSERT_TRUE(hub);
    // Both kinds come back as a QenClient pointer, so the cast is what tells the hub client from
    // the plain one.
    EXPECT_NE(dynamic_cast<QenClientPrivate<AggSvcMpServiceStub>*>(hub.get()), nullptr);
    auto plain = QenClient::GetClient("NotAVertical");
    ASSERT_TRUE(plain);
    EXPECT_EQ(dynamic_cast<QenClientPrivate<AggSvcMpServiceStub>*>(plain.get()), nullptr);
    EXPECT_EQ(log_.Count("Unknown app type in AggSvc NotAVertical"), 1u);
    // The shorter text would match a complaint about any name. One hit in all means that the known
    // name caused none.
    EXPECT_EQ(log_.Count("Unknown app type in AggSvc"), 1u);
    EXPECT_TRUE(log_.Contains("AggSvc-L2-Switching Register qen client"));
    // Case matters.
    EXPECT_FALSE(QenClient::IsAggSvcAppName("aggsvc-l2-switching"));
    // The name needs no "AggSvc-" prefix to be accepted, so the check is not a plain prefix test.
    EXPECT_TRUE(QenClient::IsAggSvcAppName("SimpleL2Vertical"));
    EXPECT_FALSE(QenClient::GetClient("absent"));
}

TEST_F(QenClientCoreTest, RegisteringANameTwiceReplacesTheFirstClient) {
    StartLayer(3);
    RecordSink sink;
    // The delays 1 and 2 differ from those of the second registration, so values left over from
    // the first would show up below.
    QenClient::Register(provider_, sink.Callback("DFWRuleStats"), "DFWRuleStats", "pyr", 1, kRpcPort, 1, 2, {});
    // A weak pointer, because a shared one would keep the first client alive and hide whether the
    // registry let go of it.
    boost::weak_ptr<QenClient> first = QenClient::GetClient("DFWRuleStats");
    QenClient::Register(provider_, sink.Callback("DFWRuleStats"), "DFWRuleStats", "pyr", 1, kRpcPort, 30000000, 5000000,
                        {});
    auto second = QenClient::GetClient("DFWRuleStats");
    EXPECT_TRUE(first.expired());
    ASSERT_TRUE(second);
    // The client keeps its own copies of the delays; the registry maps hold the latest registration.
    EXPECT_EQ(second->AckWaitMicros(), 30000000u);
    EXPECT_EQ(second->ReconnectMicros(), 5000000u);
    EXPECT_EQ(QenClient::AckWaitDelaysForTest().at("DFWRuleStats"), 30000000u);
    EXPECT_EQ(QenClient::ReconnectDelaysForTest().at("DFWRuleStats"), 5000000u);

    QenClient::UnRegister("DFWRuleStats");
    EXPECT_FALSE(QenClient::GetClient("DFWRuleStats"));
    QenClient::UnRegister("DFWRuleStats");  // absent: nothing happens
}

// The same lookup answers from a different map for each persona: 1 reads the SmartNIC host map, 2
// the SmartNIC map, and other values find nothing in either. Each map gets one client under its
// own name, so a hit shows which map was read.
TEST_F(QenClientCoreTest, PersonaMapsSelectTheSmartNicClients) {
    RecordSink sink;
    auto snClient = boost::make_shared<QenClient>(provider_, sink.Callback("a"), "a", "pyr", 1, kRpcPort,
                                                  QenClient::ErrorCallback());
    auto hostClient = boost::make_shared<QenClient>(provider_, sink.Callback("b"), "b", "pyr", 1, kRpcPort,
                                                    QenClient::ErrorCallback());
    RegistryAccess::PutSN("a", snClient);
    RegistryAccess::PutSNHost("b", hostClient);

    struct Case {
        uint32_t persona;
        bool findsA;
        bool findsB;
    };
    for (const Case& c : {Case{1, false, true}, Case{2, true, false}, Case{3, false, false}, Case{7, false, false}}) {
        QenClient::SetNodePersonaForTest(c.persona);
        EXPECT_EQ(static_cast<bool>(QenClient::GetPersonaClient("a")), c.findsA) << c.persona;
        EXPECT_EQ(static_cast<bool>(QenClient::GetPersonaClient("b")), c.findsB) << c.persona;
    }

    QenClient::SetNodePersonaForTest(2);
    std::vector<QenClient::SNAppState> apps;
    QenClient::CollectSNAppNames(apps);
    ASSERT_EQ(apps.size(), 1u);
    EXPECT_EQ(apps[0].appName, "a");
    EXPECT_EQ(apps[0].connState, 1u);
    EXPECT_EQ(apps[0].cookie, -1);
    // Client "a" is still in state 1, which does not count as connected. The log line lists the
    // names still being waited for.
    EXPECT_FALSE(QenClient::GetQenClientAllSNAppsConnected());
    EXPECT_TRUE(log_.Contains("GetQenClientAllSNAppsConnected: All SN apps not yet connected [a]"));
    // State 2 is the connected state, and with one application in the map it is enough to turn the
    // answer to true.
    snClient->SetConnState(2);
    EXPECT_TRUE(QenClient::GetQenClientAllSNAppsConnected());

    QenClient::SetNodePersonaForTest(3);
    apps.clear();
    QenClient::CollectSNAppNames(apps);
    EXPECT_TRUE(apps.empty());
    // With persona 3 there are no SmartNIC applications to wait for, so the answer is true for an
    // empty set.
    EXPECT_TRUE(QenClient::GetQenClientAllSNAppsConnected());
}

TEST_F(QenClientCoreTest, OpenRegistersWithTheProxyExceptOnTheSmartNic) {
    StartLayer(3);
    RecordSink sink;
    RegisterApp("AggSvc-Routing", sink);
    auto tn = TnProxyClientCommon::getInstance();
    ASSERT_TRUE(tn);
    bool up = false, update = false, down = false;
    // Registering a client does not announce it to the proxy; that happens in Open. The three
    // flags are filled in by the lookup and tell which callbacks are set.
    EXPECT_FALSE(tn->HasCallbacksForTest("AggSvc-Routing", up, update, down));

    QenClient::GetClient("AggSvc-Routing")->Open({});
    EXPECT_TRUE(tn->HasCallbacksForTest("AggSvc-Routing", up, update, down));
    EXPECT_TRUE(up && update && down);
    EXPECT_TRUE(log_.Contains("[AggSvc-Routing] TnProxyClientCommon SetUpdateStubs"));

    QenClient::UnRegister("AggSvc-Routing");
    // UnRegister has to remove the callbacks too, or the proxy would go on calling on behalf of a
    // client that is no longer registered.
    EXPECT_FALSE(tn->HasCallbacksForTest("AggSvc-Routing", up, update, down));
    EXPECT_TRUE(log_.Contains("TnProxyClientCommon Client AggSvc-Routing removed."));

    // On a SmartNIC Open only logs; OpenSN on a plain host only logs.
    QenClient::SetNodePersonaForTest(2);
    RegisterApp("AggSvc-Lb", sink);
    // Cleared so that the following check can only match what Open writes.
    log_.Clear();
    QenClient::GetClient("AggSvc-Lb")->Open({});
    EXPECT_TRUE(log_.Contains("[AggSvc-Lb] Running on SN. Nothing to do...\n") ||
                log_.Contains("[AggSvc-Lb] Running on SN. Nothing to do..."));
    EXPECT_FALSE(tn->HasCallbacksForTest("AggSvc-Lb", up, update, down));
    QenClient::SetNodePersonaForTest(3);
    log_.Clear();
    QenClient::GetClient("AggSvc-Lb")->OpenSN();
    EXPECT_FALSE(log_.Contains("Calling RegisterWithSNProxyClient"));
}

// ---- the receive path ----

TEST_F(QenClientCoreTest, ReceivePathDeliversTheKnownTypesAndRefusesTheOthers) {
    StartLayer(3);
    RecordSink sink;
    RegisterApp("FabricStats", sink);
    auto client = QenClient::GetClient("FabricStats");
    struct Case {
        uint32_t type;
        bool delivered;
    };
    // Types 2, 3, 5 and 8 to 13 reach the application. The neighbours 1, 4, 6, 7 and 14 are there
    // to pin the edges of those ranges, and 255 lies far outside. The close record, type 5, takes
    // the client down in the middle of the loop, yet 8 to 13 still arrive, so delivery does not
    // depend on the connection state.
    const Case cases[] = {{0, false}, {1, false}, {2, true},   {3, true},   {4, false}, {5, true},
                          {6, false}, {7, false}, {8, true},   {9, true},   {10, true}, {11, true},
                          {12, true}, {13, true}, {14, false}, {255, false}};
    for (const Case& c : cases) {
        log_.Clear();
        OwnedRecord record(c.type, "FabricStats");
        // The sink keeps growing over the loop, so each case is judged by the difference and not
        // by the total.
        size_t before = sink.Records().size();
        client->HandleRxMessage(&record.msg, false);
        EXPECT_EQ(sink.Records().size() - before, c.delivered ? 1u : 0u) << c.type;
        EXPECT_EQ(log_.Contains("errorCode=\"QEN00104\""), !c.delivered) << c.type;
        // The buffer is released whether or not the record was delivered. A callback that needs
        // those bytes later has to copy them before it returns.
        EXPECT_EQ(record.msg.rx_buffer, nullptr) << "buffer freed for type " << c.type;
        if (!c.delivered) {
            EXPECT_TRUE(log_.Contains("[FabricStats] Unrecognized RMQ messageType [" + std::to_string(c.type) +
                                      "] from QEN. Disconnect from qen due to unrecognized message. CookieId :-1"));
        }
    }
}

TEST_F(QenClientCoreTest, RegistrationAckEnablesTheClientBeforeTheApplicationSeesIt) {
    StartLayer(3);
    RecordSink sink;
    RegisterApp("PBRStats", sink);
    auto client = QenClient::GetClient("PBRStats");
    OwnedRecord ack(2, "PBRStats");
    client->HandleRxMessage(&ack.msg, false);
    ASSERT_EQ(sink.Records().size(), 1u);
    EXPECT_EQ(client->RxCountForTest(), 1u);
    EXPECT_TRUE(provider_.metrics().Find("rmq/msg/rx{app=PBRStats}"));
    // The sink samples the state while the callback runs. State 2 and a set acknowledgement at
    // that point show that the client is enabled first, so an application may start sending from
    // inside this callback.
    EXPECT_EQ(sink.Records()[0].connStateDuringCallback, 2);
    EXPECT_TRUE(sink.Records()[0].ackDuringCallback);
    EXPECT_TRUE(log_.Contains("Received client registration ACK from QEN, sending/receiving messages is enabled"));
}

TEST_F(QenClientCoreTest, CloseRecordWithTheClientsCookieDisconnectsAndIsDelivered) {
    StartLayer(3);
    RecordSink sink;
    RegisterApp("IDPSRuleStats", sink);
    auto client = QenClient::GetClient("IDPSRuleStats");
    // Puts the client in the connected state by hand, so that the close below has something to
    // undo.
    client->SetConnState(2);
    client->SetRegistrationAck(true);

    // A foreign cookie is refused and not delivered.
    OwnedRecord foreign(5, "IDPSRuleStats", 42);
    client->HandleRxMessage(&foreign.msg, false);
    EXPECT_TRUE(sink.Records().empty());
    EXPECT_TRUE(log_.Contains("[IDPSRuleStats] Message's cookieId [42] does not match with [-1], ignored"));
    EXPECT_TRUE(log_.Contains("errorCode=\"QEN00101\""));
    EXPECT_EQ(foreign.msg.rx_buffer, nullptr);
    EXPECT_EQ(client->GetConnState(), 2);

    OwnedRecord close(5, "IDPSRuleStats", -1);
    client->HandleRxMessage(&close.msg, false);
    ASSERT_EQ(sink.Types(), std::vector<uint32_t>{5});
    // The close resets everything the registration had set: the state returns to 1, the
    // acknowledgement is withdrawn and the cookie is -1.
    EXPECT_EQ(client->GetConnState(), 1);
    EXPECT_FALSE(client->GetRegistrationAck());
    EXPECT_EQ(client->GetCookie(), -1);
    EXPECT_TRUE(log_.Contains("[IDPSRuleStats] Got CLIENT CLOSE Message for cookie:[-1], disconnected from QEN"));
    // On the RPC transport the reconnect is not armed.
    EXPECT_FALSE(client->GetReconnectTimer());
    EXPECT_TRUE(log_.Contains("IDPSRuleStats pyr-rpc enabled. qen client won't re-connect with rmqClient."));

    // A second close finds the client already down.
    OwnedRecord again(5, "IDPSRuleStats", -1);
    client->HandleRxMessage(&again.msg, false);
    EXPECT_TRUE(log_.Contains("[IDPSRuleStats] Got CLOSE Message in state 1"));
}

TEST_F(QenClientCoreTest, RecordsForSmartNicsFollowThePersonaMaps) {
    RecordSink sink;
    auto snClient = boost::make_shared<QenClient>(provider_, sink.Callback("sn-app"), "sn-app", "pyr", 1, kRpcPort,
                                                  QenClient::ErrorCallback());
    // The client goes into the SmartNIC map alone. The three parts below send it the same kind of
    // record and change nothing but the persona.
    RegistryAccess::PutSN("sn-app", snClient);

    QenClient::SetNodePersonaForTest(2);
    OwnedRecord toSn(8, "sn-app");
    // The second argument marks the record as meant for a SmartNIC. With persona 2 that selects
    // the map holding this client, and the record arrives.
    snClient->HandleRxMessage(&toSn.msg, true);
    EXPECT_EQ(sink.Types(), std::vector<uint32_t>{8});

    // The same record on a SmartNIC host finds no client in its map; on a plain host it is undelivered.
    QenClient::SetNodePersonaForTest(1);
    OwnedRecord onHost(8, "sn-app");
    snClient->HandleRxMessage(&onHost.msg, true);
    EXPECT_TRUE(log_.Contains("errorCode=\"QEN00106\""));
    EXPECT_EQ(onHost.msg.rx_buffer, nullptr);
    QenClient::SetNodePersonaForTest(3);
    OwnedRecord onPlain(8, "sn-app");
    snClient->HandleRxMessage(&onPlain.msg, true);
    EXPECT_TRUE(log_.Contains("[sn-app] Message forSN on regular Host undelivered [3]"));
    // Only the record sent under persona 2 was delivered; the two later ones added nothing.
    EXPECT_EQ(sink.Types().size(), 1u);
}

TEST_F(QenClientCoreTest, RecordForAnUnknownApplicationIsDroppedWithItsBufferFreed) {
    StartLayer(3);
    RecordSink sink;
    RegisterApp("AggSvc-Vpn", sink);
    // The name in the record differs from that of the client receiving it. The callback is looked
    // up by the record's name, so AggSvc-Vpn must not be handed a record addressed to another
    // application.
    OwnedRecord stray(8, "NoSuchApp");
    QenClient::GetClient("AggSvc-Vpn")->HandleRxMessage(&stray.msg, false);
    EXPECT_TRUE(sink.Records().empty());
    EXPECT_TRUE(log_.Contains("No callback function for app type NoSuchApp"));
    EXPECT_TRUE(log_.Contains("errorCode=\"QEN00106\""));
    EXPECT_EQ(stray.msg.rx_buffer, nullptr);
}

// The callback changes the registry while the receive path is still on the stack. A non-recursive
// registry lock held across the callback would hang here, so it has to be released before the
// application is called.
TEST_F(QenClientCoreTest, AnApplicationMayUnregisterFromItsOwnCallback) {
    StartLayer(3);
    bool called = false;
    QenClient::Register(provider_,
                        [&called](rmqClientMessage*) {
                            called = true;
                            QenClient::UnRegister("AggSvc-L4L7");
                        },
                        "AggSvc-L4L7", "pyr", 1, kRpcPort, 30000000, 5000000, {});
    OwnedRecord record(8, "AggSvc-L4L7");
    QenClient::GetClient("AggSvc-L4L7")->HandleRxMessage(&record.msg, false);
    EXPECT_TRUE(called);
    EXPECT_FALSE(QenClient::GetClient("AggSvc-L4L7"));
}

TEST_F(QenClientCoreTest, AReceiveCallbackSlowerThan250MsIsLogged) {
    StartLayer(3);
    // Captured by reference, so each pass of the loop below sets how far the callback moves the
    // clock. One millisecond is 1000000 ns.
    int64_t callbackMs = 0;
    // The callback moves the provider's clock by as long as it "takes".
    QenClient::Register(provider_, [this, &callbackMs](rmqClientMessage*) { clock_->Advance(callbackMs * 1000000); },
                        "AggSvc-Vpn", "pyr", 1, kRpcPort, 30000000, 5000000, {});
    auto client = QenClient::GetClient("AggSvc-Vpn");
    // The limit is exclusive: 250 ms is not reported and 251 ms is. No real time passes, so the
    // results are exact.
    for (int64_t ms : {0, 250, 251, 4000}) {
        log_.Clear();
        callbackMs = ms;
        OwnedRecord record(8, "AggSvc-Vpn");
        client->HandleRxMessage(&record.msg, false);
        std::vector<std::string> slow;
        for (const auto& entry : log_.Entries()) {
            if (entry.line.find("rx-callback") != std::string::npos) {
                EXPECT_EQ(entry.priority, LOG_LOCAL6 | LOG_INFO) << ms;
                // Cuts off everything up to and including the closing bracket of the log prefix,
                // which leaves the message text for an exact comparison.
                slow.push_back(entry.line.substr(entry.line.find("\"] ") + 3));
            }
        }
        // Comparing whole lists checks three things at once: no line at or below the limit, just
        // one line above it, and the measured time printed in milliseconds.
        EXPECT_EQ(slow, ms > 250 ? std::vector<std::string>{"Vertical (AggSvc-Vpn) rx-callback took (" +
                                                            std::to_string(ms) + ") msecs"}
                                 : std::vector<std::string>{})
            << ms;
    }
}

TEST_F(QenClientCoreTest, ErrorsReachTheErrorCallbackOnlyOnTheHostPath) {
    StartLayer(3);
    RecordSink sink;
    std::vector<std::pair<int, std::string>> errors;
    QenClient::Register(provider_, sink.Callback("edge_l2_exporter"), "edge_l2_exporter", "pyr", 1, kRpcPort, 1, 1,
                        [&errors](int kind, const std::string& text) { errors.emplace_back(kind, text); });
    // The final argument selects the path. Here it is false, so the host client's callback gets
    // the kind and the text unchanged.
    QenClient::DeliverError(1, "corr", "edge_l2_exporter", false);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], std::make_pair(1, std::string("corr")));
    // An error for a name without a client is logged and dropped, with no effect on the callback
    // of another application.
    QenClient::DeliverError(1, "corr", "other", false);
    EXPECT_TRUE(log_.Contains("[other] No error callback registered"));
    QenClient::SetNodePersonaForTest(2);
    // The name is the same as in the first call, but the SmartNIC path does not use the host
    // registration, so the error ends in the log and the count stays at one.
    QenClient::DeliverError(1, "corr", "edge_l2_exporter", true);
    EXPECT_TRUE(log_.Contains("[edge_l2_exporter] SN, No error callback registered"));
    EXPECT_EQ(errors.size(), 1u);
}

// ---- sending ----

// Records what reaches the transport without needing one.
class SendRecorder : public QenClient {
public:
    using QenClient::QenClient;
    // Reached after SendMsg has checked or made the correlation id, so `sent` holds just the ids
    // that were accepted. The value of `result` stands for the transport's outcome.
    int SendMsgViaTnProxy(rmqClientMessage*, const std::string& correlationId, const std::string& zorUuid) override {
        sent.emplace_back(correlationId, zorUuid);
        return result;
    }
    std::vector<std::pair<std::string, std::string>> sent;
    int result = 0;
};

TEST_F(QenClientCoreTest, CorrelationIdsMustBeCanonicalUuids) {
    auto client = boost::make_shared<SendRecorder>(provider_, QenClient::RxCallback(), "app", "pyr", 1, kRpcPort,
                                                   QenClient::ErrorCallback());
    rmqClientMessage msg;
    std::memset(&msg, 0, sizeof msg);
    msg.type = 10;
    struct Case {
        const char* id;
        bool accepted;
    };
    // The accepted form is exact: 36 characters, dashes in the usual places, hex digits in either
    // case. Braces, a blank at either end, missing dashes or a single "g" are enough for a
    // refusal, and an empty string given explicitly is refused too.
    const Case cases[] = {
        {"", false},
        {"{0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0}", false},
        {"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0 ", false},
        {" 0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", false},
        {"0f1e2d3c4b5a69788796a5b4c3d2e1f0", false},
        {"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1fg", false},
        {"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", true},
        {"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0", true},
    };
    for (const Case& c : cases) {
        // Without this an entry accepted earlier would be counted again in the next case.
        client->sent.clear();
        int result = client->SendMsg(&msg, c.id);
        EXPECT_EQ(result, c.accepted ? 0 : -1) << c.id;
        ASSERT_EQ(client->sent.size(), c.accepted ? 1u : 0u) << c.id;
        if (c.accepted) {
            // The id travels as the caller wrote it. The upper-case form is not turned into lower
            // case on the way, so the caller can compare it later.
            EXPECT_EQ(client->sent[0].first, c.id);
            EXPECT_EQ(client->sent[0].second, "");
        } else {
            EXPECT_TRUE(
                log_.Contains(std::string("[app] SendMsg : correlationId (") + c.id + "), not in uuid format."));
        }
    }
}

TEST_F(QenClientCoreTest, SendWithoutCorrelationIdMakesAFreshRandomOne) {
    auto client = boost::make_shared<SendRecorder>(provider_, QenClient::RxCallback(), "app", "pyr", 1, kRpcPort,
                                                   QenClient::ErrorCallback());
    rmqClientMessage msg;
    std::memset(&msg, 0, sizeof msg);
    // Leaving the id out is different from passing an empty one, which the test above sees
    // refused: here SendMsg makes an id of its own.
    ASSERT_EQ(client->SendMsg(&msg), 0);
    ASSERT_EQ(client->SendMsg(&msg), 0);
    ASSERT_EQ(client->sent.size(), 2u);
    uint64_t hi, lo;
    for (const auto& [id, zor] : client->sent) {
        EXPECT_EQ(id.size(), 36u);
        EXPECT_TRUE(ParseUuidStrict(id, hi, lo)) << id;
        // Parsing the id and printing it again has to give the same text, which proves both the
        // layout and the lower-case digits.
        EXPECT_EQ(id, UuidToString(hi, lo)) << "lower case";
        EXPECT_EQ(zor, "");
    }
    // Two sends in a row must not share an id, since replies are told apart by it.
    EXPECT_NE(client->sent[0].first, client->sent[1].first);
    EXPECT_EQ(client->TxCountForTest(), 2u);
    client->result = -3;
    EXPECT_EQ(client->SendMsg(&msg), -3);
    // The transport's -3 reaches the caller unchanged, and the failed send is not counted: the
    // counter stays at the two that succeeded.
    EXPECT_EQ(client->TxCountForTest(), 2u);
}

TEST_F(QenClientCoreTest, SendToSmartNicHostNeedsTheRpcTransport) {
    // Port 6666 does not select the RPC transport, so this client is refused with a message that
    // names the reason.
    auto legacy = boost::make_shared<QenClient>(provider_, QenClient::RxCallback(), "app", "pyr", 1, 6666,
                                                QenClient::ErrorCallback());
    rmqClientMessage msg;
    std::memset(&msg, 0, sizeof msg);
    EXPECT_EQ(legacy->SendMsgToSNHost(&msg, "host-1"), -1);
    EXPECT_TRUE(log_.Contains("[SendMsgToSNHost] app failed to send message to SNHost host-1, PYR RPC not enabled"));
    auto rpc = boost::make_shared<QenClient>(provider_, QenClient::RxCallback(), "app", "pyr", 1, kRpcPort,
                                             QenClient::ErrorCallback());
    // The RPC port alone does not make the send succeed. Nothing in this test has connected
    // host-1, so the result is again -1, reported with an error code.
    EXPECT_EQ(rpc->SendMsgToSNHost(&msg, "host-1"), -1);
    EXPECT_TRUE(log_.Contains("[SendMsgToSNHost] app failed to send message to SNHost host-1"));
    EXPECT_TRUE(log_.Contains("errorCode=\"QEN00103\""));
}

TEST_F(QenClientCoreTest, UuidHalvesAreBigEndianFirstHalfFirst) {
    // The first argument fills the first three groups, 01234567-89ab-cdef, and the second the last
    // two, fedc-ba9876543210. Swapped halves or bytes would show at once, because the digits run
    // up in the first half and down in the second.
    EXPECT_EQ(QenClient::UuidHalvesToString(0x0123456789abcdefULL, 0xfedcba9876543210ULL),
              "01234567-89ab-cdef-fedc-ba9876543210");
}

}  // namespace
}  // namespace pyr

namespace pyr {
namespace {

TEST_F(QenClientCoreTest, PayloadIsDumpedOnlyAtTraceLevel) {
    StartLayer(3);
    RecordSink sink;
    RegisterApp("AggSvc-Lb", sink);
    auto client = QenClient::GetClient("AggSvc-Lb");
    // Eighteen bytes, so the dump needs one full row of sixteen and a second row with two. The
    // byte 0x01 has no printable form, and the escape ends before "Z" because that is not a hex
    // digit.
    std::string payload = "0123456789abcdef\x01Z";
    OwnedRecord record(8, "AggSvc-Lb");
    record.msg.payload = payload.data();
    record.msg.payload_len = payload.size();
    client->HandleRxMessage(&record.msg, false);
    EXPECT_FALSE(log_.Contains("Payload: "));

    // Level 6 switches the dump on. The same payload was handled just before without it, so the
    // level makes the difference.
    Logger::logLevel = 6;
    // A new record is needed because the receive path has already released the buffer of the first
    // one.
    OwnedRecord traced(8, "AggSvc-Lb");
    traced.msg.payload = payload.data();
    traced.msg.payload_len = payload.size();
    client->HandleRxMessage(&traced.msg, false);
    EXPECT_TRUE(log_.Contains("Payload: 30 31 32 33 34 35 36 37 38 39 61 62 63 64 65 66  0123456789abcdef"));
    // Rows are padded to full width: the 14 missing bytes take three columns each, which gives the
    // 42 blanks, and 14 more fill up the text column. The unprintable 0x01 appears as a dot.
    EXPECT_TRUE(log_.Contains("Payload: 01 5a " + std::string(42, ' ') + " .Z" + std::string(14, ' ')));
}

}  // namespace
}  // namespace pyr
