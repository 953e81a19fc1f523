/*
 * Drives the messaging client between the message queue's receive callbacks and an aggregation
 * service client, with a probe at the receiving end and a capturing core at the sending end. A
 * delivered record is copied into a bounded queue by the callback and handled later on the
 * client's own receive thread, so most outcomes are awaited through the log or the probe rather
 * than read at once. Replies take the opposite path and are checked field by field. The persona
 * chosen before registration decides which cores exist and how closing behaves; the remaining
 * tests cover registration, stopping, exceptions and a vanished service client.
 */
#include <cstring>
#include <string>
#include <vector>

#include "QenClientFixture.h"
#include "platform/rmq/RmqScript.h"
#include "proto/agg_stats.pb.h"

namespace qentest {
namespace {

using pyr::QenClient;

// A client core of the SmartNIC side that keeps what it is asked to send instead of sending it.
class CapturingClient : public QenClient {
public:
    // Owns copies of what it keeps, so a test can inspect a send after the message structure and
    // its buffers are gone.
    struct Sent {
        uint32_t type = 0;
        int32_t cookie = 0;
        std::string contentType;
        std::string routingKey;
        std::string destination;
        std::vector<std::pair<std::string, std::string>> header;
        std::string payload;
    };

    CapturingClient(pyr::AsioPyrProvider& provider, const std::string& app)
        : QenClient(provider, RxCallback(), app, "pyr", 1, 9002, ErrorCallback()) {}

    // Copies the message first and returns the scripted result afterwards, so a refused send is
    // captured as well. Null strings become empty ones, because building a std::string from a null
    // pointer is undefined.
    int SendMsgViaSNProxy(rmqClientMessage* msg, const std::string& uuid) override {
        Sent sent;
        sent.type = msg->type;
        sent.cookie = msg->cookie;
        sent.contentType = msg->content_type ? msg->content_type : "";
        sent.routingKey = msg->routing_key ? msg->routing_key : "";
        sent.destination = uuid;
        bson_iter_t it;
        if (msg->header && bson_iter_init(&it, msg->header)) {
            while (bson_iter_next(&it)) {
                // The iterator yields null for an element that is not UTF-8; the marker keeps such
                // an element visible, so that a header comparison fails instead of crashing.
                sent.header.emplace_back(bson_iter_key(&it),
                                         BSON_ITER_HOLDS_UTF8(&it) ? bson_iter_utf8(&it, nullptr) : "<not a string>");
            }
        }
        // Taken by length, not as a C string, since a serialised payload may hold zero bytes.
        sent.payload.assign(static_cast<const char*>(msg->payload), msg->payload_len);
        sent_.push_back(sent);
        return result;
    }

    std::vector<Sent> sent_;
    // What the next sends return; a test sets it to -1 to play a refusing link.
    int result = 0;
};

using Header = std::vector<std::pair<std::string, std::string>>;

// ---------------------------------------------------------------------------------------------------------------
// Registry and queue.

TEST_F(QenClientTest, QueueHoldsAThousandAndTwentyFourRecordsWhileTheVerticalIsBusy) {
    // Record 0 occupies the receive thread inside the vertical, so records 1 to 1024 stay queued
    // and fill the queue exactly. The negative numbers mark the records that must be dropped,
    // which makes a wrongly kept one recognisable in the final sequence.
    SetPersona(3);
    auto qen = Register();
    ASSERT_TRUE(qen);
    qen->GetHostClient()->SetRegistrationAck(true);
    pyr::Logger::logLevel = 4;
    // Has to come before the first record, or the thread would run through it and go on draining
    // the queue.
    probe_->Block();
    // The delivered record dies when the lambda returns, while the queue is still full of earlier
    // ones; the sequence at the end therefore also relies on the queued copies being independent.
    auto feed = [](int n) {
        Delivered record(8);
        record.Header({{"__TypeId__", kPullType}, {"amqp_correlationId", "c" + std::to_string(n)}}).Payload("p");
        AggSvcQenClientRxCallbackWrapper(record.get());
    };
    feed(0);
    // Waits until record 0 has left the queue. Without this it could still take up a place, and
    // record 1024 would be the one dropped.
    ASSERT_TRUE(probe_->WaitEntered(1));
    for (int i = 1; i <= 1024; ++i) feed(i);
    EXPECT_EQ(qen->QueuedCount(), 1024u);
    const std::string dropped = "[AggSvcQenClientRxCallback][AggSvc-L2-Switching] Unable to enqueue msg, dropping it";
    EXPECT_EQ(CountRecords("ERROR", "QEN10058", dropped), 0u);
    // Record 1025 in the count of arrivals after the first: the queue is at 1024, so it is refused
    // with one error.
    feed(-1);
    EXPECT_EQ(CountRecords("ERROR", "QEN10058", dropped), 1u);
    // The thread takes the next record; one more fits, and only one.
    probe_->Allow(1);
    ASSERT_TRUE(probe_->WaitEntered(2));
    // Record 1 has moved into the vertical, leaving 2 to 1024, which is 1023 records and one free
    // place.
    EXPECT_EQ(qen->QueuedCount(), 1023u);
    feed(1025);
    feed(-2);
    EXPECT_EQ(CountRecords("ERROR", "QEN10058", dropped), 2u);
    probe_->Unblock();
    // Records 0 to 1025 make 1026 calls. Each correlation id must equal its position, which proves
    // order and shows that neither -1 nor -2 got through.
    ASSERT_TRUE(probe_->WaitCalls(1026, 30000));
    auto calls = probe_->Calls();
    ASSERT_EQ(calls.size(), 1026u);
    for (size_t i = 0; i < calls.size(); ++i) ASSERT_EQ(calls[i].correlationId, "c" + std::to_string(i)) << i;
}

// Each entry point rejects a null record with an error of its own: the two static wrappers, the
// member callback and the processing step. These errors are logged on the calling thread, so no
// waiting is needed.
TEST_F(QenClientTest, NullRecordsAndApplicationsWithoutAClientAreDropped) {
    SetPersona(3);
    auto qen = Register();
    ASSERT_TRUE(qen);
    AggSvcQenClientRxCallbackWrapper(nullptr);
    AggSvcSNQenClientRxCallbackWrapper(nullptr);
    EXPECT_TRUE(HasRecord("ERROR", "QEN10055",
                          "[AggSvcQenClientRxCallbackWrapper] NULL RMQCLIENT_Message received "
                          "from QEN "));
    EXPECT_TRUE(HasRecord("ERROR", "QEN10055",
                          "[AggSvcSNQenClientRxCallbackWrapper] NULL RMQCLIENT_Message "
                          "received from SN QEN "));
    qen->AggSvcQenClientRxCallback(nullptr, false);
    EXPECT_TRUE(HasRecord("ERROR", "QEN10055",
                          "[AggSvcQenClientRxCallback][AggSvc-L2-Switching] Received NULL "
                          "message from QEN"));
    EXPECT_FALSE(qen->ProcessRxCallbackMsg(AggSvcQenClient::RecordPtr()));
    EXPECT_TRUE(HasRecord("ERROR", "QEN10055", "[ProcessRxCallbackMsg] Received NULL message from QEN "));

    // A well-formed record for an application name that has no entry; it must not end up with the
    // one client that is registered.
    Delivered stray(8, "AggSvc-Routing");
    stray.Header({{"__TypeId__", kPullType}});
    AggSvcQenClientRxCallbackWrapper(stray.get());
    EXPECT_TRUE(HasRecord("ERROR", "QEN10056",
                          "[AggSvcQenClientRxCallbackWrapper] No callback function available "
                          "for app: AggSvc-Routing "));
    EXPECT_EQ(qen->QueuedCount(), 0u);
    EXPECT_EQ(probe_->Entered(), 0);
}

// ---------------------------------------------------------------------------------------------------------------
// Persona 3: acknowledgement, data, close, refused types.

TEST_F(QenClientTest, HostRecordsWaitForTheAcknowledgementOfTheClientsCookie) {
    // Follows one link from before its acknowledgement to data flow. The client is put together by
    // hand instead of through Register(), because the test needs the core's real cookie and its
    // armed reconnect timer.
    SetPersona(3);
    pyr::rmq::Reset();
    // A legacy link, so that a reconnect timer is armed until the acknowledgement arrives.
    auto core = boost::make_shared<QenClient>(providerA_, QenClient::RxCallback(), kApp, "pyr", 1, 6666,
                                              QenClient::ErrorCallback());
    core->CreateRmqClient();
    core->Connect();
    const int cookie = core->GetCookie();
    ASSERT_GE(cookie, 0);
    pyr::TimerHandlePtr timer = core->GetReconnectTimer();
    ASSERT_TRUE(timer);
    auto qen = boost::make_shared<AggSvcQenClient>(kApp, core);
    ASSERT_TRUE(qen->StartRxThread());
    auto probe = boost::make_shared<ProbeClient>(kApp);
    qen->SetAggServiceClient(probe);
    // Calls the member directly, as the static wrappers look the client up by application name and
    // this one was not entered through RegisterVertical.
    auto deliver = [&](Delivered& record) { qen->AggSvcQenClientRxCallback(record.get(), false); };
    // The receive thread writes these lines, so they may appear some time after the delivery
    // returns.
    auto logged = [&](const std::string& level, const std::string& code, const std::string& text) {
        return Eventually([&] { return HasRecord(level, code, text); });
    };

    // Carries the right cookie and a known type, so the missing acknowledgement alone is the
    // reason for dropping it. The failed processing result then causes the second warning.
    Delivered early(8);
    early.Header({{"__TypeId__", kPullType}, {"amqp_correlationId", "c1"}}).Cookie(cookie);
    deliver(early);
    EXPECT_TRUE(logged("WARNING", "",
                       "[ProcessRxCallbackMsg] Waiting for REGISTRATION_ACK for cookieId " + std::to_string(cookie) +
                           ", ignoring received message of type: 8 "));
    EXPECT_TRUE(logged("WARNING", "",
                       "[DequeueRxCallbackMsg] ProcessRxCallbackMsg failed for app "
                       "[AggSvc-L2-Switching]"));

    // An acknowledgement for another cookie, with major version 9. It must neither set the flag
    // nor cancel the timer, and its version must not reach the probe; the single version pair
    // checked further down confirms that.
    Delivered foreign(2);
    foreign.Cookie(cookie + 5);
    foreign.record.mp_major_version = 9;
    deliver(foreign);
    EXPECT_TRUE(logged("WARNING", "",
                       "[ProcessRxCallbackMsg] Received REGISTRATION_ACK with cookieId " + std::to_string(cookie + 5) +
                           " while current cookieId is " + std::to_string(cookie) + ", ignoring "));
    EXPECT_FALSE(core->GetRegistrationAck());
    EXPECT_FALSE(timer->IsCancelled());

    Delivered ack(2);
    ack.Cookie(cookie);
    ack.record.mp_major_version = 4;
    ack.record.mp_minor_version = 2;
    deliver(ack);
    // One entry, 4 and 2, means the foreign acknowledgement's version was never passed on.
    ASSERT_TRUE(Eventually([&] { return probe->Versions().size() == 1; }));
    EXPECT_EQ(probe->Versions()[0], std::make_pair(4u, 2u));
    EXPECT_TRUE(core->GetRegistrationAck());
    EXPECT_TRUE(timer->IsCancelled());

    // Types 8 and 13 both reach the vertical once the link is acknowledged. The second record has
    // no correlation id in its header, and that arrives as an empty string, not as an error.
    Delivered data(8);
    data.Header({{"__TypeId__", kPullType}, {"amqp_correlationId", "c2"}, {"amqp_replyTo", "mp"}}).Payload("abc");
    Delivered publish(13);
    publish.Header({{"__TypeId__", kPullType}}).Payload("xyz");
    deliver(data);
    deliver(publish);
    ASSERT_TRUE(probe->WaitCalls(2));
    auto calls = probe->Calls();
    EXPECT_EQ(calls[0].typeId + "|" + calls[0].correlationId + "|" + calls[0].replyTo + "|" + calls[0].payload,
              std::string(kPullType) + "|c2|mp|abc");
    EXPECT_EQ(calls[1].correlationId, "");
    EXPECT_EQ(calls[1].payload, "xyz");

    // These types are refused although link and header are in order. Waiting for each error also
    // ensures that the thread has dealt with the record before the number of calls is compared.
    for (uint32_t type : {10u, 12u, 4u}) {
        Delivered refused(type);
        refused.Header({{"__TypeId__", kPullType}});
        deliver(refused);
        EXPECT_TRUE(logged("ERROR", "QEN10006", "Unrecognized messageType [" + std::to_string(type) + "] from QEN "));
    }
    EXPECT_EQ(probe->Calls().size(), 2u);
    EXPECT_TRUE(qen->StopRxThread(30));
}

// A close counts only when its cookie is the client's own. Cookie 8 against 7 leaves cookie, state
// and acknowledgement as they were; cookie 7 resets all three, to -1, 1 and false.
TEST_F(QenClientTest, CloseWithTheClientsCookieResetsTheClientAndReconnects) {
    SetPersona(3);
    auto qen = Register();
    ASSERT_TRUE(qen);
    boost::shared_ptr<QenClient> core = qen->GetHostClient();
    // Sets up a link that looks established, so that each of the three resets is a visible change.
    core->SetCookie(7);
    core->SetConnState(2);
    core->SetRegistrationAck(true);

    Delivered other(5);
    other.Cookie(8);
    AggSvcQenClientRxCallbackWrapper(other.get());
    ASSERT_TRUE(Eventually([&] {
        return HasRecord("WARNING", "",
                         "[HandleCloseMsg] Message's cookieId 8 is not match for client's cookieId 7, "
                         "ignored");
    }));
    EXPECT_EQ(core->GetCookie(), 7);
    EXPECT_EQ(core->GetConnState(), 2);
    EXPECT_TRUE(core->GetRegistrationAck());

    Delivered close(5);
    close.Cookie(7);
    AggSvcQenClientRxCallbackWrapper(close.get());
    // The reconnect after the pause: with the RPC transport it only clears the cookie.
    ASSERT_TRUE(Eventually([&] { return HasRecord("INFO", "", "[AggSvc-L2-Switching] pyr rpc enabled "); }));
    EXPECT_TRUE(HasRecord("INFO", "",
                          "[ProcessRxCallbackMsg][AggSvc-L2-Switching] Got RMQ_CLIENT_CLOSE msg for "
                          "cookieId 7 "));
    EXPECT_TRUE(HasRecord("DEBUG", "", "Changed connection state to STATE_INIT "));
    EXPECT_TRUE(
        Eventually([&] { return HasRecord("DEBUG", "", "[ProcessRxCallbackMsg] Completed handling close msg"); }));
    EXPECT_EQ(core->GetCookie(), -1);
    EXPECT_EQ(core->GetConnState(), 1);
    EXPECT_FALSE(core->GetRegistrationAck());
}

// The queued copy owns every field it keeps; of the header it keeps the string and 64-bit elements.
TEST_F(QenClientTest, TheQueuedCopyOwnsItsFieldsAndKeepsStringAndInt64HeaderElements) {
    // Fills the header with two kinds of element that are kept and two that are not, then compares
    // the copy with its source.
    Delivered record(8);
    record.header.AppendString("__TypeId__", kPullType);
    record.header.AppendInt64("seq", 1LL << 40);
    // The 32-bit integer and the boolean are the elements expected to be missing from the copy.
    // The key length -1 tells libbson to measure the key itself.
    bson_append_int32(record.header.Get(), "small", -1, 3);
    bson_append_bool(record.header.Get(), "flag", -1, true);
    record.Seal().Payload("payload").Cookie(12);
    char appId[] = "id-1", routing[] = "rk", content[] = "application/protobuf";
    record.record.app_id = appId;
    record.record.routing_key = routing;
    record.record.content_type = content;
    record.record.mp_major_version = 4;
    record.record.mp_minor_version = 2;

    AggSvcQenClient::RecordPtr copy = AggSvcQenClient::CopyRecord(record.record);
    ASSERT_TRUE(copy && copy->header);
    std::vector<std::string> keys;
    bson_iter_t it;
    ASSERT_TRUE(bson_iter_init(&it, copy->header));
    while (bson_iter_next(&it)) keys.push_back(bson_iter_key(&it));
    EXPECT_EQ(keys, (std::vector<std::string>{"__TypeId__", "seq"}));
    // The copy carries its header as a parsed document only; the raw bytes belong to the source
    // record and are not referenced.
    EXPECT_EQ(copy->header_bytes, nullptr);
    EXPECT_EQ(copy->type, 8u);
    EXPECT_EQ(copy->cookie, 12);
    EXPECT_EQ(copy->mp_major_version, 4u);
    EXPECT_EQ(copy->mp_minor_version, 2u);
    ASSERT_EQ(copy->payload_len, 7u);
    // A different address with equal content is what shows a deep copy; the same test is made
    // below for the four strings.
    EXPECT_NE(copy->payload, record.record.payload);
    EXPECT_EQ(std::string(static_cast<const char*>(copy->payload), 7), "payload");
    for (auto [kept, original] :
         {std::make_pair(copy->app_type, record.record.app_type), std::make_pair(copy->app_id, record.record.app_id),
          std::make_pair(copy->routing_key, record.record.routing_key),
          std::make_pair(copy->content_type, record.record.content_type)}) {
        ASSERT_TRUE(kept);
        EXPECT_NE(kept, original);
        EXPECT_STREQ(kept, original);
    }
}

// A header that does not validate is not copied: the record reaches the client without a type and ends there as
// unrecognised.
TEST_F(QenClientTest, ADamagedHeaderEndsAsAnUnrecognisedRequest) {
    // The acknowledgement is set and the payload is ordinary, so the header is the only thing
    // wrong with this record.
    SetPersona(3);
    auto qen = Register();
    ASSERT_TRUE(qen);
    qen->GetHostClient()->SetRegistrationAck(true);
    probe_->Script({Behaviour::kBase});
    Delivered record(8);
    record.Header({{"__TypeId__", kPullType}, {"amqp_correlationId", "c1"}}).Payload("p");
    // Works on a private copy of the encoded header. A BSON document must end in a zero byte, so
    // changing the last byte to 1 makes it invalid while its length stays right.
    std::vector<uint8_t> bytes(record.record.header_bytes, record.record.header_bytes + record.record.header_bytes_len);
    // The terminator: through at(), which GCC's bounds analysis of the copied range does not misread.
    bytes.at(bytes.size() - 1) = 1;
    // The record now points into the local vector, which has to live until the callback has
    // returned.
    record.record.header_bytes = bytes.data();
    AggSvcQenClientRxCallbackWrapper(record.get());
    EXPECT_TRUE(Eventually([&] {
        // The text ends in two blanks because the type between them is empty: with no header
        // copied there is no type id to report.
        return HasRecord("ERROR", "QEN10006",
                         "[ProcessReceivedMessage][AggSvc-L2-Switching]: Got unrecognized pull "
                         "request msg type:  ");
    }));
}

// The payload has 20 bytes, so the dump takes two lines: 16 bytes on the first and 4 on the
// second.
TEST_F(QenClientTest, RecordsAreDumpedAtDebugLevel) {
    SetPersona(3);
    auto qen = Register();
    ASSERT_TRUE(qen);
    Delivered record(8);
    record.Header({{"__TypeId__", kPullType}}).Payload(std::string("ABCDEFGHIJKLMNOP\x01\x02qr", 20)).Cookie(3);
    char routing[] = "rk";
    record.record.routing_key = routing;
    AggSvcQenClientRxCallbackWrapper(record.get());
    ASSERT_TRUE(Eventually([&] { return HasRecord("DEBUG", "", "Payload Len 20 "); }));
    EXPECT_TRUE(HasRecord("DEBUG", "", "Received message of type [8] from QEN for cookieId 3 "));
    EXPECT_TRUE(HasRecord("DEBUG", "", "Got Message for App Name AggSvc-L2-Switching "));
    EXPECT_TRUE(HasRecord("DEBUG", "", "Routing Key rk "));
    EXPECT_TRUE(Eventually([&] {
        return HasRecord("DEBUG", "", "Payload: 41 42 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50  ABCDEFGHIJKLMNOP ");
    }));
    EXPECT_TRUE(Eventually([&] {
        // The short line is padded to full width: 12 missing bytes at three characters each give
        // the 36 blanks, and 12 more fill the text column. The bytes 1 and 2 are not printable and
        // show as dots.
        return HasRecord("DEBUG", "",
                         "Payload: 01 02 71 72 " + std::string(36, ' ') + " ..qr" + std::string(12, ' ') + " ");
    }));
}

// ---------------------------------------------------------------------------------------------------------------
// Send path.

TEST_F(QenClientTest, RepliesAreBuiltFromTheirHeadersAndGoThroughTheSmartNicSide) {
    // One reply to send and what must come of it; the header is compared in order, so the type id
    // has to precede the correlation id.
    struct Case {
        int persona;
        std::string correlationId;
        uint32_t type;
        Header header;
    };
    // A correlation id gives type 11 and a second header element; an empty one gives type 4 and
    // leaves that element out.
    const Case cases[] = {
        {2, "c-1", 11, {{"__TypeId__", "T"}, {"amqp_correlationId", "c-1"}}},
        {2, "", 4, {{"__TypeId__", "T"}}},
        {1, "c-2", 11, {{"__TypeId__", "T"}, {"amqp_correlationId", "c-2"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.persona);
        auto host = boost::make_shared<CapturingClient>(providerA_, kApp);
        // On persona 2 one object plays both sides, so setting the cookie to 22 overwrites the 21.
        // On persona 1 they are separate, and the reply leaves through the SmartNIC side with the
        // host's cookie 21.
        auto sn = c.persona == 2 ? host : boost::make_shared<CapturingClient>(providerB_, kApp);
        host->SetCookie(21);
        sn->SetCookie(22);
        // Persona 1 in connection state 2 is not held back by a clear acknowledgement.
        host->SetConnState(2);
        auto qen = boost::make_shared<AggSvcQenClient>(kApp, host, sn, c.persona);
        // Contains a zero byte, hence the explicit length 4; a reply cut at the zero would fail
        // the payload check.
        const std::string payload("\x08\x01\x00z", 4);
        ASSERT_TRUE(qen->SendMsgToQenWrapper(payload, "T", c.correlationId, "reply-host"));
        ASSERT_EQ(sn->sent_.size(), 1u);
        const CapturingClient::Sent& sent = sn->sent_[0];
        EXPECT_EQ(sent.type, c.type);
        EXPECT_EQ(sent.header, c.header);
        EXPECT_EQ(sent.contentType, "application/protobuf");
        EXPECT_EQ(sent.routingKey, "reply-host");
        EXPECT_EQ(sent.destination, "reply-host");
        EXPECT_EQ(sent.cookie, c.persona == 2 ? 22 : 21);
        EXPECT_EQ(sent.payload, payload);
        // The shared object of persona 2 has recorded the send itself, whereas a separate host
        // core must have stayed unused.
        EXPECT_EQ(host->sent_.empty(), c.persona != 2);
    }
}

// Two different refusals are told apart by their error: a link that is not connected stops the
// reply before the send, while a failing or absent SmartNIC side is reported as a failed send.
TEST_F(QenClientTest, SendsAreRefusedByPersonaWhenNotConnectedOrWithoutASmartNicSide) {
    auto host = boost::make_shared<CapturingClient>(providerA_, kApp);
    auto sn = boost::make_shared<CapturingClient>(providerB_, kApp);
    const std::string hostDown = "[SendMsg] QEN is not connected, do nothing ";
    const std::string snDown = "[SendMsg] SN QEN is not connected, do nothing ";
    const std::string failed = "[SendMsg] failed to send message to qen(SNHost) ";

    // Persona 1, state 1 and no acknowledgement; then acknowledged.
    auto hub = boost::make_shared<AggSvcQenClient>(kApp, host, sn, 1);
    EXPECT_FALSE(hub->SendMsg("p", 1, "T", "c", "r"));
    EXPECT_TRUE(HasRecord("ERROR", "QEN10066", hostDown));
    // The acknowledgement alone lifts the refusal; the connection state is left as it was.
    host->SetRegistrationAck(true);
    EXPECT_TRUE(hub->SendMsg("p", 1, "T", "c", "r"));
    // The SmartNIC side refuses.
    sn->result = -1;
    EXPECT_FALSE(hub->SendMsg("p", 1, "T", "c", "r"));
    EXPECT_EQ(CountRecords("ERROR", "QEN10067", failed), 1u);

    // Persona 2: acknowledged from construction; refused once the acknowledgement is cleared.
    auto nic = boost::make_shared<CapturingClient>(providerB_, kApp);
    // The same core serves as host and SmartNIC side, and constructing the client for persona 2 is
    // what sets its acknowledgement.
    auto smartNic = boost::make_shared<AggSvcQenClient>(kApp, nic, nic, 2);
    EXPECT_TRUE(nic->GetRegistrationAck());
    EXPECT_TRUE(smartNic->SendMsg("p", 1, "T", "", "r"));
    nic->SetRegistrationAck(false);
    EXPECT_FALSE(smartNic->SendMsg("p", 1, "T", "", "r"));
    EXPECT_TRUE(HasRecord("ERROR", "QEN10066", snDown));
    // Only the send made before the flag was cleared reached the core.
    EXPECT_EQ(nic->sent_.size(), 1u);

    // Persona 3: acknowledged, but nothing carries the reply.
    auto plain = boost::make_shared<CapturingClient>(providerA_, kApp);
    plain->SetRegistrationAck(true);
    auto hostOnly = boost::make_shared<AggSvcQenClient>(kApp, plain);
    EXPECT_FALSE(hostOnly->SendMsg("p", 1, "T", "c", "r"));
    // The count is cumulative: one failure from the refusing SmartNIC side above and one from
    // here.
    EXPECT_EQ(CountRecords("ERROR", "QEN10067", failed), 2u);
    EXPECT_TRUE(plain->sent_.empty());
}

// The wrapper turns the library's return code into a boolean and logs the code itself, here -3. No
// core is needed, since the client is built with a null one.
TEST_F(QenClientTest, LegacyLinkSendsReportTheLibrarysError) {
    pyr::rmq::Reset();
    auto qen = boost::make_shared<AggSvcQenClient>(kApp, boost::shared_ptr<QenClient>());
    rmqClientMessage record;
    // Clears the pointers and lengths too, so the wrapper is not handed indeterminate values.
    std::memset(&record, 0, sizeof record);
    record.type = 4;
    pyr::rmq::SetSendResult(-3);
    EXPECT_FALSE(qen->SendToPYRWrapper(&record));
    EXPECT_TRUE(HasRecord("ERROR", "QEN10054",
                          "[SendToPYRWrapper][AggSvc-L2-Switching] rmqClient_SendToQLM failed "
                          "with err: -3"));
    pyr::rmq::SetSendResult(0);
    EXPECT_TRUE(qen->SendToPYRWrapper(&record));
    pyr::rmq::Reset();
}

// ---------------------------------------------------------------------------------------------------------------
// Life cycle.

TEST_F(QenClientTest, StoppingAThreadThatNeverStartedSucceedsAtOnce) {
    // With no thread to wait for, the stop reports success, yet the terminated flag stays false
    // because nothing has run and ended. Neither of the two stop errors may appear.
    auto qen = boost::make_shared<AggSvcQenClient>(kApp, boost::shared_ptr<QenClient>());
    EXPECT_TRUE(qen->StopRxThread(30));
    EXPECT_FALSE(qen->IsRxThreadTerminated());
    EXPECT_EQ(CountRecords("ERROR", "QEN10061", "") + CountRecords("ERROR", "QEN10062", ""), 0u);
}

TEST_F(QenClientTest, ASecondRegistrationIsRefusedAndTheFirstClientGoesOn) {
    SetPersona(3);
    auto first = Register();
    ASSERT_TRUE(first);
    // The name is already taken, so nothing is created, and the lookup must still give the first
    // client. The record sent afterwards shows that its thread and its link to the probe survived
    // the attempt.
    EXPECT_FALSE(AggSvcQenClient::RegisterVertical(kApp, &providerA_, &providerB_));
    EXPECT_TRUE(HasRecord("ERROR", "QEN10077", "[AggSvc-L2-Switching] Vertical is already registered."));
    EXPECT_EQ(AggSvcQenClient::Find(kApp), first);
    first->GetHostClient()->SetRegistrationAck(true);
    Delivered record(8);
    record.Header({{"__TypeId__", kPullType}});
    AggSvcQenClientRxCallbackWrapper(record.get());
    EXPECT_TRUE(probe_->WaitCalls(1));
}

// On persona 2 closing lets go of the core but leaves the entry and the thread in place, which is
// why registering the same name afterwards is still refused.
TEST_F(QenClientTest, CloseOnASmartNicKeepsTheEntryAndTheThread) {
    SetPersona(2);
    auto qen = Register();
    ASSERT_TRUE(qen);
    ASSERT_TRUE(qen->GetSNClient());
    // One core stands for both sides on this persona.
    EXPECT_EQ(qen->GetHostClient(), qen->GetSNClient());
    EXPECT_TRUE(qen->GetSNClient()->GetRegistrationAck());
    qen->Close();
    EXPECT_FALSE(qen->GetSNClient());
    EXPECT_EQ(AggSvcQenClient::Find(kApp), qen);
    EXPECT_TRUE(qen->IsRunning());
    EXPECT_FALSE(qen->IsRxThreadTerminated());
    EXPECT_FALSE(log_.Contains("Removing AggSvcQenClient for app"));
    EXPECT_FALSE(AggSvcQenClient::RegisterVertical(kApp, &providerA_, &providerB_));
    EXPECT_TRUE(HasRecord("ERROR", "QEN10077", "[AggSvc-L2-Switching] Vertical is already registered."));
}

// Closing takes the client out of the registry and ends its thread. The destructor then tries the
// removal again and finds no entry, which logs exactly one error.
TEST_F(QenClientTest, AHostClientLeavesOnCloseAndItsDestructionRemovesOnceMore) {
    for (int persona : {3, 1}) {
        SCOPED_TRACE(persona);
        // Both rounds register the same application name, so what the previous round left must be
        // gone first.
        Reset();
        SetPersona(persona);
        auto qen = Register();
        ASSERT_TRUE(qen);
        EXPECT_TRUE(QenClient::GetClient(kApp));
        // Persona 1 has a second core registered for the name, persona 3 only the host's.
        EXPECT_EQ(static_cast<bool>(QenClient::GetPersonaClient(kApp)), persona == 1);
        qen->Close();
        EXPECT_TRUE(HasRecord("INFO", "", "Removing AggSvcQenClient for app: AggSvc-L2-Switching"));
        // The thread may end before the stop waits for it: its own last line is the fact.
        EXPECT_TRUE(qen->IsRxThreadTerminated());
        EXPECT_TRUE(Eventually([&] {
            return HasRecord("INFO", "",
                             "[DequeueRxCallbackMsg][AggSvc-L2-Switching] DequeueRxCallbackMsg thread "
                             "exiting");
        }));
        EXPECT_FALSE(AggSvcQenClient::Find(kApp));
        EXPECT_FALSE(QenClient::GetClient(kApp));
        EXPECT_FALSE(QenClient::GetPersonaClient(kApp));
        EXPECT_FALSE(qen->GetHostClient());
        EXPECT_FALSE(qen->GetSNClient());
        const std::string missing = "[AggSvc-L2-Switching] Remove failed in AppToAggSvcQenClientMap";
        // Closing itself must find the entry; the error may come only from the destruction below.
        EXPECT_EQ(CountRecords("ERROR", "QEN10053", missing), 0u);
        // The last reference goes here, or with the ending thread's own.
        qen.reset();
        EXPECT_TRUE(Eventually([&] { return CountRecords("ERROR", "QEN10053", missing) == 1; }));
        EXPECT_EQ(CountRecords("ERROR", "QEN10053", missing), 1u);
        // The errors are counted over the whole log, so the next persona has to start from an
        // empty one.
        log_.Clear();
    }
}

// Goes through the service client's own setup instead of the fixture's registration: the sender it
// holds and the registered client must be one object, and stopping the service client must remove
// both the entry and the core.
TEST_F(QenClientTest, SetupOfTheAggregationServiceClientRegistersItsMessagingClient) {
    SetPersona(3);
    auto client = boost::make_shared<AggServiceClient>(boost::make_shared<ProbeVertical>(kApp), nullptr);
    ASSERT_EQ(client->SetupAggServiceClient(&providerA_, &providerB_), 0);
    boost::shared_ptr<AggSvcQenClient> qen = AggSvcQenClient::Find(kApp);
    ASSERT_TRUE(qen);
    EXPECT_EQ(boost::dynamic_pointer_cast<AggSvcQenClient>(client->GetSender()), qen);
    EXPECT_TRUE(client->GetSender()->Open());
    EXPECT_TRUE(HasRecord("DEBUG", "", "AggSvcQenClient Open for vertical: AggSvc-L2-Switching"));
    client->Stop();
    EXPECT_FALSE(AggSvcQenClient::Find(kApp));
    EXPECT_FALSE(QenClient::GetClient(kApp));
}

// ---------------------------------------------------------------------------------------------------------------
// What the receive thread does after a vertical's exception and without its AggServiceClient.

class RxThreadTest : public QenClientTest {
protected:
    // A registered and acknowledged client on that persona, everything before it reset.
    boost::shared_ptr<AggSvcQenClient> Fresh(int persona) {
        // Resetting comes before the persona is set and the client registered. The log is cleared
        // as well, because the tests count records separately for each persona.
        Reset();
        log_.Clear();
        SetPersona(persona);
        auto qen = Register();
        if (qen) qen->GetHostClient()->SetRegistrationAck(true);
        return qen;
    }
};

TEST_F(RxThreadTest, AnExceptionOfAnyKindCostsOnlyItsRecord) {
    for (int persona : {3, 2}) {
        SCOPED_TRACE(persona);
        auto qen = Fresh(persona);
        ASSERT_TRUE(qen);
        // The first three records end in three kinds of exception, the last one being neither a
        // standard nor a library type by its name in the script; the fourth is recorded normally.
        probe_->Script({Behaviour::kThrowStd, Behaviour::kThrowPyr, Behaviour::kThrowOther, Behaviour::kRecord});
        for (int i = 0; i < 4; ++i) {
            Delivered record(8);
            record.Header({{"__TypeId__", kPullType}, {"amqp_correlationId", "c" + std::to_string(i)}});
            if (persona == 2) {
                AggSvcSNQenClientRxCallbackWrapper(record.get());
            } else {
                AggSvcQenClientRxCallbackWrapper(record.get());
            }
        }
        // Records are handled in order, so once c3 has been recorded the three warnings are
        // already in the log and can be counted without waiting.
        ASSERT_TRUE(probe_->WaitCalls(1));
        EXPECT_EQ(probe_->Calls()[0].correlationId, "c3");
        EXPECT_EQ(CountRecords("WARNING", "",
                               "[DequeueRxCallbackMsg] Exception while ProcessRxCallbackMsg for app "
                               "[AggSvc-L2-Switching]"),
                  3u);
        EXPECT_TRUE(qen->IsRunning());
        EXPECT_FALSE(qen->IsRxThreadTerminated());
    }
}

// The service client can vanish while records still arrive. The thread then logs the missing
// client, marks itself terminated and leaves, and a later stop must succeed without an error.
TEST_F(RxThreadTest, AThreadWithoutItsClientLeavesInTheOrderlyWay) {
    for (int persona : {3, 2}) {
        SCOPED_TRACE(persona);
        auto qen = Fresh(persona);
        ASSERT_TRUE(qen);
        if (persona == 2) {
            // The SmartNIC callback finds the client gone before it queues anything.
            probe_.reset();
            Delivered refused(8);
            refused.Header({{"__TypeId__", kPullType}});
            AggSvcSNQenClientRxCallbackWrapper(refused.get());
            EXPECT_TRUE(HasRecord("ERROR", "QEN10060",
                                  "[AggSvcQenClientRxCallback][AggSvc-L2-Switching] No "
                                  "AggServiceClient registered: Unable to acquire weak pointer "));
            // The refusal happens in the callback, so the thread has not noticed anything yet and
            // is still there for the next step.
            EXPECT_EQ(qen->QueuedCount(), 0u);
        } else {
            probe_.reset();
        }
        // A record queued without the check reaches the thread, which finds no client.
        Delivered record(8);
        record.Header({{"__TypeId__", kPullType}});
        qen->AggSvcQenClientRxCallback(record.get(), false);
        ASSERT_TRUE(Eventually([&] { return qen->IsRxThreadTerminated(); }));
        // Each persona has its own processing path, and the error names the function that found
        // the client missing.
        const std::string where = persona == 2 ? "ProcessRxCallbackMsgSN" : "DequeueRxCallbackMsg";
        EXPECT_TRUE(HasRecord("ERROR", "QEN10060",
                              "[" + where +
                                  "][AggSvc-L2-Switching] No AggServiceClient "
                                  "registered: Unable to acquire weak pointer "));
        EXPECT_TRUE(Eventually([&] {
            return HasRecord("INFO", "",
                             "[DequeueRxCallbackMsg][AggSvc-L2-Switching] DequeueRxCallbackMsg thread "
                             "exiting");
        }));
        EXPECT_FALSE(qen->IsRunning());
        // The thread has already ended by itself, so the stop has nothing left to interrupt and
        // still reports success.
        EXPECT_TRUE(qen->StopRxThread(30));
        EXPECT_EQ(CountRecords("ERROR", "QEN10061", ""), 0u);
    }
}

}  // namespace
}  // namespace qentest
