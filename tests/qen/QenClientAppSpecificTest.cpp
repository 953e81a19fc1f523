/*
 * Drives the per-application layer from both ends without a network: records with a BSON header
 * and a protobuf payload go in, and the tests read what came out from the `sent` list of a
 * recording owner, from the call handles or from the record sink. Requests must convert into a
 * unified message before the owner sees them, while answers are matched to waiting calls through a
 * map keyed by correlation id. The fixture builds one owner and one layer on it for each test, so
 * loops clear `sent` before each case. Time moves only where a test advances it.
 */
#include <gtest/gtest.h>

#include <tuple>

#include "QenTestSupport.h"
#include "qen/BsonHeader.h"
#include "qen/RandomUuid.h"

namespace pyr {
namespace {

using namespace test;
using quorin::pyr::agg_service::messaging::AggSvcMpUnifiedMsg;
using quorin::pyr::messaging::appinit::AppInitMsg;

constexpr const char* kApp = "AggSvc-L2-Switching";
constexpr const char* kAppInit = "com.quorin.pyr.messaging.appinit.AppInitMsg";
// Written in lower case on purpose of comparison: tracking ids are printed in lower case, so they
// can be checked against this text directly, even when the caller passed the upper-case form.
constexpr const char* kUuid = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";

// A record the application hands over: header as a document object, payload a serialised AppInitMsg.
class AppRecord {
public:
    // An empty pair list leaves msg.header null, which is a different input from a document that
    // lacks a field. The tests use both.
    AppRecord(uint32_t type, std::vector<std::pair<std::string, std::string>> header, const std::string& payload)
        : payload_(payload) {
        // Must come before the other assignments. Fields not set below, such as routing_key and
        // cookie, then read as null or zero, and the destructor sees a null header if none was
        // built.
        std::memset(&msg, 0, sizeof msg);
        msg.type = type;
        if (!header.empty()) {
            msg.header = NewBsonDocument();
            for (auto& [k, v] : header) BsonAppendString(msg.header, k.c_str(), v);
        }
        // The message borrows the bytes of payload_, so it is valid only while this object lives.
        // A copied record would point into the other one's string and destroy the same header
        // twice, hence the deleted copy constructor.
        msg.payload = payload_.empty() ? nullptr : payload_.data();
        msg.payload_len = payload_.size();
    }
    ~AppRecord() { DestroyBsonDocument(msg.header); }
    AppRecord(const AppRecord&) = delete;
    rmqClientMessage msg;

private:
    std::string payload_;
};

std::string AppInitPayload(const std::string& name) {
    AppInitMsg m;
    m.set_app_name(name);
    return m.SerializeAsString();
}

class QenAppSpecificTest : public QenFixture {
protected:
    void SetUp() override {
        QenFixture::SetUp();
        owner_ = boost::make_shared<RecordingOwner>(provider_, sink_.Callback(kApp), kApp, "pyr", 1, 9002,
                                                    QenClient::ErrorCallback());
        // The owner is placed in the host map directly, without going through Register, so a
        // notice on the host path can find the sink's callback under kApp.
        RegistryAccess::PutHost(kApp, owner_);
        layer_ = std::make_shared<TestLayer>(kApp, owner_);
    }
    void TearDown() override {
        // Reverse order of SetUp: the layer was built on the owner, and the owner on the provider
        // of the base fixture, so each goes before what it was built with.
        layer_.reset();
        owner_.reset();
        QenFixture::TearDown();
    }
    RecordSink sink_;
    boost::shared_ptr<RecordingOwner> owner_;
    std::shared_ptr<TestLayer> layer_;
};

TEST_F(QenAppSpecificTest, RequestsCarryATrackingIdDerivedFromTheCorrelationId) {
    struct Case {
        std::string correlationId;
        bool keeps;  // the caller's id survives
    };
    // Four inputs, three outcomes. Both spellings of the uuid are kept, the malformed id is
    // replaced although it is not empty, and the empty id is replaced as well.
    for (const Case& c : {Case{kUuid, true}, Case{"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0", true},
                          Case{"not-a-uuid", false}, Case{"", false}}) {
        owner_->sent.clear();
        AppRecord record(10, {{"__TypeId__", kAppInit}}, AppInitPayload("x"));
        // SendRequest may overwrite this argument, so it gets a copy and c.correlationId stays
        // available for the comparisons below.
        std::string id = c.correlationId;
        ASSERT_EQ(layer_->SendRequest(&record.msg, false, "zor-1", id, true), 0) << c.correlationId;
        ASSERT_EQ(owner_->sent.size(), 1u);
        const auto& sent = owner_->sent[0];
        EXPECT_FALSE(sent.publish);
        EXPECT_EQ(sent.uuid, "zor-1");
        std::string tracking = UuidMsgToString(sent.envelope.cookies().tracking_id());
        if (c.keeps) {
            EXPECT_EQ(id, c.correlationId);
            EXPECT_EQ(tracking, kUuid) << "tracking id prints in lower case";
            // The control header repeats the caller's spelling. For the upper-case case it
            // therefore differs from the tracking id, which went through the binary form and came
            // back in lower case.
            EXPECT_EQ(sent.envelope.ctrl_header().correlation_id(), c.correlationId);
        } else {
            EXPECT_EQ(id, tracking) << "the caller gets the new id back";
            // "not-a-uuid" still produces a control header, while "" produces none. Presence
            // depends on whether the caller gave an id, not on whether that id was usable as a
            // tracking id.
            EXPECT_EQ(sent.envelope.has_ctrl_header(), !c.correlationId.empty());
        }
        // The observer must know the call by the id the caller ends up with, or a reply could not
        // be matched to it after a replacement.
        EXPECT_EQ(sent.observerCorrelationId, id);
        AggSvcMpUnifiedMsg unified;
        // The envelope does not carry the application's bytes as they came. They are parsed by the
        // type named in the header and wrapped in the unified message, which also records that
        // type name.
        ASSERT_TRUE(unified.ParseFromString(sent.envelope.payload()));
        EXPECT_EQ(unified.app_init_msg().app_name(), "x");
        EXPECT_EQ(unified.type_name(), kAppInit);
    }
}

// Conversion has four ways to fail: no type name in the header, no header at all, a type name
// nobody knows, and bytes that do not parse as the named type. Each gives -1 before the owner is
// reached.
TEST_F(QenAppSpecificTest, RecordsThatCannotBeConvertedAreNeverSent) {
    AppRecord noType(10, {{"amqp_correlationId", kUuid}}, AppInitPayload("x"));
    EXPECT_EQ(layer_->SendMsg(&noType.msg, kUuid, "zor"), -1);
    AppRecord noHeader(10, {}, AppInitPayload("x"));
    EXPECT_EQ(layer_->SendMsg(&noHeader.msg, kUuid, "zor"), -1);
    AppRecord unknownType(10, {{"__TypeId__", "no.such.Type"}}, "");
    EXPECT_EQ(layer_->SendMsg(&unknownType.msg, kUuid, "zor"), -1);
    // Each 0xff byte has the varint continuation bit set, so the first field tag never ends and
    // protobuf rejects the input.
    AppRecord badPayload(10, {{"__TypeId__", kAppInit}}, std::string("\xff\xff\xff", 3));
    EXPECT_EQ(layer_->SendMsg(&badPayload.msg, kUuid, "zor"), -1);
    EXPECT_TRUE(owner_->sent.empty());
    EXPECT_TRUE(log_.Contains("Failed to get object type from bson"));
    EXPECT_TRUE(log_.Contains("msg NULL for type no.such.Type"));
    EXPECT_TRUE(log_.Contains("Failed to parse protobuf msg for type " + std::string(kAppInit)));
}

// The record type alone does not decide between publish and request. Type 12 is published on the
// host path but becomes a request towards a SmartNIC, while type 4 is published on both.
TEST_F(QenAppSpecificTest, PublishOrRequestByRecordTypeAndPath) {
    struct Case {
        uint32_t type;
        bool toSN;
        bool publish;
    };
    for (const Case& c : {Case{4, false, true}, Case{12, false, true}, Case{10, false, false}, Case{4, true, true},
                          Case{13, true, true}, Case{12, true, false}, Case{8, true, false}}) {
        owner_->sent.clear();
        const char* type = c.toSN ? "com.quorin.pyr.messaging.appinit.AppInitConfigMsg" : kAppInit;
        // The empty payload is valid input here: protobuf reads zero bytes as a message with no
        // field set, so the conversion succeeds and only the routing is under test.
        AppRecord record(c.type, {{"__TypeId__", type}}, "");
        int result = c.toSN ? layer_->SendMsgToSN(&record.msg, "sn-1") : layer_->SendMsg(&record.msg, "host-1");
        ASSERT_EQ(result, 0);
        ASSERT_EQ(owner_->sent.size(), 1u);
        EXPECT_EQ(owner_->sent[0].publish, c.publish) << c.type << " toSN " << c.toSN;
        EXPECT_EQ(owner_->sent[0].uuid, c.toSN ? "sn-1" : "host-1");
        // The SmartNIC form carries no tracking id.
        EXPECT_EQ(owner_->sent[0].envelope.has_cookies(), !c.toSN);
    }
}

TEST_F(QenAppSpecificTest, RespondPrefersTheCorrelationIdOfTheHeader) {
    std::shared_ptr<HandleLog> headerCall, argCall;
    // Both ids have a waiting call, so the test can tell which one was picked. With a single
    // handle, a lookup by the wrong id would look like a missing call instead.
    layer_->AddToCallHandleMap(kUuid, MakeHandle(headerCall));
    layer_->AddToCallHandleMap("arg-id", MakeHandle(argCall));
    AppRecord reply(11, {{"__TypeId__", kAppInit}, {"amqp_correlationId", kUuid}}, AppInitPayload("r"));
    EXPECT_EQ(layer_->RespondMsg(&reply.msg, "arg-id"), 0);
    ASSERT_EQ(headerCall->last.size(), 1u);
    EXPECT_TRUE(argCall->last.empty());
    // Answering takes the handle out of the map. The handle under the argument's id was not used
    // and has to stay for its own answer.
    EXPECT_FALSE(layer_->IsCorelationIdInCallHandleMap(kUuid));
    EXPECT_TRUE(layer_->IsCorelationIdInCallHandleMap("arg-id"));
    EXPECT_TRUE(log_.Contains(std::string("[") + kApp + "] RespondMsg : Sent response with type (" + kAppInit +
                              ") corelationId (" + kUuid + ")"));

    // A second answer for the same call finds nothing.
    EXPECT_EQ(layer_->RespondMsg(&reply.msg), -1);
    EXPECT_TRUE(log_.Contains("Invalid corealtionId (" + std::string(kUuid) + ") and empty amqpRoutingKey"));

    // No id anywhere: nothing is sent.
    AppRecord bare(11, {{"__TypeId__", kAppInit}}, "");
    EXPECT_EQ(layer_->RespondMsg(&bare.msg, ""), -1);
    EXPECT_TRUE(log_.Contains("QenClientAppSpecific::RespondMsg empty corelationId ()."));
}

TEST_F(QenAppSpecificTest, AnAnswerThatCannotBeConvertedEndsTheCallWithAnError) {
    std::shared_ptr<HandleLog> call;
    layer_->AddToCallHandleMap(kUuid, MakeHandle(call));
    AppRecord reply(11, {{"amqp_correlationId", kUuid}}, "");  // no type name
    EXPECT_EQ(layer_->RespondMsg(&reply.msg), -1);
    EXPECT_TRUE(call->last.empty());
    // The waiting peer gets an error status instead of no answer, and the handle leaves the map.
    // Otherwise a reply that cannot be converted would keep the call open until a purge.
    EXPECT_EQ(call->errors, std::vector<int32_t>{rpc::AppStatus::APPLICATION_ERROR.code()});
    EXPECT_EQ(layer_->CallHandleCount(), 0u);
}

TEST_F(QenAppSpecificTest, SwitchingVerticalAnswersAnUnknownCallAsAPublishToTheRoutingKey) {
    // Only the name differs from layer_; both layers share the same owner, so `sent` shows what
    // either of them lets through.
    auto switching = std::make_shared<TestLayer>("SwitchingVertical", owner_);
    std::string routingKey = "zor-9";
    AppRecord reply(11, {{"__TypeId__", kAppInit}, {"amqp_correlationId", kUuid}}, "");
    // The record borrows this pointer, so routingKey has to outlive the call.
    reply.msg.routing_key = routingKey.data();
    EXPECT_EQ(switching->RespondMsg(&reply.msg), 0);
    // No handle was added for kUuid, so the routing key becomes the destination and the header's
    // correlation id travels in the control header, where the receiver can still match it.
    ASSERT_EQ(owner_->sent.size(), 1u);
    EXPECT_TRUE(owner_->sent[0].publish);
    EXPECT_EQ(owner_->sent[0].uuid, "zor-9");
    EXPECT_EQ(owner_->sent[0].envelope.ctrl_header().correlation_id(), kUuid);
    // Any other application refuses it.
    EXPECT_EQ(layer_->RespondMsg(&reply.msg), -1);
    // The count is still one, from the first layer: the refusal put nothing on the shared owner.
    EXPECT_EQ(owner_->sent.size(), 1u);
}

TEST_F(QenAppSpecificTest, PurgeEndsHandlesOlderThanFiveMinutesOnly) {
    std::shared_ptr<HandleLog> oldCall, newCall, dupCall;
    layer_->AddToCallHandleMap("old", MakeHandle(oldCall));
    // One nanosecond between the two handles is enough to test the limit exactly: "old" starts at
    // 0 and "new" at 1.
    AdvanceNs(1);
    layer_->AddToCallHandleMap("new", MakeHandle(newCall));
    // A second handle under a known id is refused; the first keeps its time.
    layer_->AddToCallHandleMap("old", MakeHandle(dupCall));
    EXPECT_TRUE(log_.Contains("AddToCallHandleMap Handle with corelationId (old) already present"));

    AdvanceNs(QenClientAppSpecific::kStaleCallHandleNs - 1);  // "old" is exactly 300 s old
    // The limit is exclusive: an age equal to kStaleCallHandleNs survives, so both handles remain.
    layer_->PurgeStaleCallHandles();
    EXPECT_EQ(layer_->CallHandleCount(), 2u);
    EXPECT_TRUE(oldCall->errors.empty());

    AdvanceNs(1);  // 300 s and 1 ns
    layer_->PurgeStaleCallHandles();
    // At 300 s and 1 ns "old" is past the limit and is ended with ABORTED, while "new" is now
    // exactly 300 s old and stays. The refused duplicate was never stored, so the purge does not
    // touch it.
    EXPECT_EQ(oldCall->errors, std::vector<int32_t>{rpc::AppStatus::ABORTED.code()});
    EXPECT_TRUE(newCall->errors.empty());
    EXPECT_TRUE(dupCall->errors.empty());
    EXPECT_FALSE(layer_->IsCorelationIdInCallHandleMap("old"));
    EXPECT_TRUE(layer_->IsCorelationIdInCallHandleMap("new"));
    EXPECT_TRUE(log_.Contains("PurgeStaleCallHandles Removing call handle, corelationId (old)"));

    layer_->PurgeCallHandleMap();
    EXPECT_EQ(layer_->CallHandleCount(), 0u);
    EXPECT_TRUE(newCall->errors.empty()) << "a full purge writes nothing";
}

TEST_F(QenAppSpecificTest, NoticeHeadersHoldTypeAppAndIdInOrder) {
    for (bool ack : {true, false}) {
        if (ack)
            layer_->SendRegistrationAckToVertical(false);
        else
            layer_->SendCloseToVertical(false);
    }
    auto records = sink_.Records();
    ASSERT_EQ(records.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        // The acknowledgement is sent first and has type 2, the close notice follows with type 5.
        // The loop index stands for that order.
        const int64_t type = i == 0 ? 2 : 5;
        EXPECT_EQ(records[i].type, static_cast<uint32_t>(type));
        EXPECT_EQ(records[i].appType, kApp);
        EXPECT_EQ(records[i].cookie, -1);
        EXPECT_EQ(records[i].major, 0u);
        EXPECT_EQ(records[i].minor, 0u);
        using H = std::tuple<std::string, int, std::string>;
        // Comparing whole vectors fixes the order and the BSON type of the fields too: msg_type
        // has to be a 64-bit integer, although the record's own type field is compared as 32 bits.
        EXPECT_EQ(records[i].header,
                  (std::vector<H>{H{"msg_type", BSON_TYPE_INT64, std::to_string(type)},
                                  H{"app_type", BSON_TYPE_UTF8, kApp}, H{"app_id", BSON_TYPE_UTF8, "pyr"}}));
    }
    // The registration acknowledgement enabled the client; the close notice took it down again.
    EXPECT_EQ(owner_->GetConnState(), 1);
    EXPECT_TRUE(log_.Contains("SendRegistrationAckToVertical major and minor version numbers not yet received"));
    EXPECT_TRUE(log_.Contains(std::string("[") + kApp + "] Send Close Msg to Vertical"));
}

TEST_F(QenAppSpecificTest, NoticeVersionsFollowThePath) {
    // The SmartNIC path looks in a different map, so the owner is added there under the same name
    // before notices are sent with `true`.
    QenClient::SetNodePersonaForTest(2);
    RegistryAccess::PutSN(kApp, owner_);
    struct Case {
        bool known;
        uint32_t major, minor;
        uint32_t expectMajor, expectMinor;
    };
    // A version not yet known gives 0.0, a known 0.0 is replaced by the default 9.0, and a known
    // 7.1 passes through unchanged.
    for (const Case& c : {Case{false, 0, 0, 0, 0}, Case{true, 0, 0, 9, 0}, Case{true, 7, 1, 7, 1}}) {
        owner_->snVersionKnown = c.known;
        owner_->snMajor = c.major;
        owner_->snMinor = c.minor;
        layer_->SendRegistrationAckToVertical(true);
        // The sink keeps the records of earlier passes, so the newest one belongs to this case.
        auto seen = sink_.Records().back();
        EXPECT_EQ(seen.major, c.expectMajor);
        EXPECT_EQ(seen.minor, c.expectMinor);
    }
    EXPECT_TRUE(log_.Contains("for SN mp_major_version and mp_minor_version not yet received. Setting default"));

    // The hub path takes the transport-node proxy's version when it has both numbers.
    StartLayer(3);
    auto tn = TnProxyClientCommon::getInstance();
    quorin::pyr::ProductVersionMsg version;
    version.set_major(4);
    owner_->SetTnProxyClient(tn);
    tn->SetProductVersionForTest(version);
    layer_->SendRegistrationAckToVertical(false);
    // Only the major number is set so far. Half a version is not used, so the notice carries 0 and
    // not 4; it becomes 4.2 once the minor number arrives.
    EXPECT_EQ(sink_.Records().back().major, 0u);
    version.set_minor(2);
    tn->SetProductVersionForTest(version);
    layer_->SendRegistrationAckToVertical(false);
    EXPECT_EQ(sink_.Records().back().major, 4u);
    EXPECT_EQ(sink_.Records().back().minor, 2u);
}

TEST_F(QenAppSpecificTest, ReplyTemplatesMapRequestTypes) {
    struct Case {
        uint32_t request;
        bool ok;
        uint32_t reply;
    };
    // Four request types have a reply type: 10 gives 9, 4 and 12 both give 12, and 8 gives 11. The
    // last three types have none and are refused.
    for (const Case& c : {Case{10, true, 9}, Case{4, true, 12}, Case{12, true, 12}, Case{8, true, 11},
                          Case{9, false, 0}, Case{11, false, 0}, Case{13, false, 0}}) {
        AppRecord request(c.request, {{"amqp_correlationId", kUuid}, {"__TypeId__", "t"}}, "");
        request.msg.cookie = 77;
        rmqClientMessage reply;
        // Has to be zeroed first: on a refusal some fields are left as they were, and the checks
        // and FreeVerticalMsg below then read null pointers and not stack garbage.
        std::memset(&reply, 0, sizeof reply);
        EXPECT_EQ(layer_->PopulateObserverRmqMsg(&reply, &request.msg), c.ok) << c.request;
        // Checked before the outcome is looked at, because the cookie is copied even when the type
        // is refused.
        EXPECT_EQ(reply.cookie, 77);
        if (c.ok) {
            EXPECT_EQ(reply.type, c.reply) << c.request;
            EXPECT_STREQ(reply.app_type, kApp);
            EXPECT_STREQ(reply.app_id, "unused");
            ASSERT_NE(reply.header, nullptr);
            EXPECT_STREQ(FindBsonString(reply.header, "amqp_correlationId"), kUuid);
            // Only the correlation id is taken over. The request's type name describes the
            // request's payload and would be wrong on the reply.
            EXPECT_EQ(FindBsonString(reply.header, "__TypeId__"), nullptr);
        } else {
            EXPECT_EQ(reply.app_type, nullptr);
            EXPECT_TRUE(
                log_.Contains("PopulateObserverRmqMsg Unknown Message type: (" + std::to_string(c.request) + ")"));
        }
        QenClientAppSpecific::FreeVerticalMsg(&reply);
    }

    // Without a header the template has none; a header without the id is refused.
    AppRecord bare(10, {}, "");
    rmqClientMessage reply;
    std::memset(&reply, 0, sizeof reply);
    EXPECT_TRUE(layer_->PopulateObserverRmqMsg(&reply, &bare.msg));
    EXPECT_EQ(reply.header, nullptr);
    QenClientAppSpecific::FreeVerticalMsg(&reply);
    AppRecord noId(10, {{"__TypeId__", "t"}}, "");
    // The struct is used again after FreeVerticalMsg, so it is zeroed to make sure the null checks
    // below see only what this call wrote.
    std::memset(&reply, 0, sizeof reply);
    EXPECT_FALSE(layer_->PopulateObserverRmqMsg(&reply, &noId.msg));
    EXPECT_EQ(reply.app_type, nullptr);
    EXPECT_EQ(reply.app_id, nullptr);
    EXPECT_TRUE(log_.Contains("PopulateObserverRmqMsg Failed to get Correlation ID"));
}

TEST_F(QenAppSpecificTest, AppInitRequestGoesToTheMasterWithItsSequence) {
    ASSERT_TRUE(layer_->SendAppInitRequest(5));
    ASSERT_EQ(owner_->sent.size(), 1u);
    const auto& sent = owner_->sent[0];
    EXPECT_FALSE(sent.publish);
    // The empty uuid addresses the master, which the log line below shows as "Master ZOR ()".
    EXPECT_EQ(sent.uuid, "");
    EXPECT_EQ(sent.seq, 5u);
    EXPECT_EQ(sent.observerSeq, 5u);
    // There is no caller's id to repeat, so the control header is absent. The generated tracking
    // id serves as the observer's correlation id instead.
    EXPECT_FALSE(sent.envelope.has_ctrl_header());
    std::string tracking = UuidMsgToString(sent.envelope.cookies().tracking_id());
    EXPECT_EQ(sent.observerCorrelationId, tracking);
    AggSvcMpUnifiedMsg unified;
    ASSERT_TRUE(unified.ParseFromString(sent.envelope.payload()));
    EXPECT_EQ(unified.app_init_msg().app_name(), kApp);
    EXPECT_TRUE(log_.Contains("] AppInit request: seq (5), Master ZOR (), ret (0), trackingIdStr (" + tracking + ")."));

    owner_->result = -1;
    // A failing result from the owner turns into false, so the caller can tell that no request is
    // under way.
    EXPECT_FALSE(layer_->SendAppInitRequest(6));
}

TEST_F(QenAppSpecificTest, SequenceMapKeepsTheFirstHandle) {
    std::shared_ptr<HandleLog> first, second;
    layer_->AddToSeqToCallHandleMap(3, MakeHandle(first));
    layer_->AddToSeqToCallHandleMap(3, MakeHandle(second));
    EXPECT_TRUE(log_.Contains("AddToSeqCallHandleMap Handle with seq (3) already present"));
    auto found = layer_->GetFromSeqToCallHandleMap(3);
    ASSERT_TRUE(found);
    (*found)->Cancel();
    EXPECT_EQ(first->cancels, 1);
    EXPECT_EQ(second->cancels, 0);
    layer_->DeleteFromSeqToCallHandleMap(3);
    EXPECT_FALSE(layer_->GetFromSeqToCallHandleMap(3));
    EXPECT_TRUE(log_.Contains("GetFromSeqToCallHandleMap: call_handle corresponding to seq 3 not found"));
}

// Reports failure with 0 and leaves the buffer untouched.
int FailingRandom(unsigned char*, int) { return 0; }

TEST(QenRandomIds, FallBackToTheKernelWhenTheLibraryFails) {
    SetPrimaryRandomSourceForTest(&FailingRandom);
    // Zeroed so that a generator which claims success without writing anything is caught by the
    // check on a1 and a2.
    uint64_t a1 = 0, a2 = 0, b1 = 0, b2 = 0;
    EXPECT_TRUE(GenerateRandomUuidHalves(a1, a2));
    EXPECT_TRUE(GenerateRandomUuidHalves(b1, b2));
    // The replacement source outlives this call, so it is reset before the checks and does not
    // leak into later tests.
    SetPrimaryRandomSourceForTest(nullptr);
    EXPECT_FALSE(a1 == 0 && a2 == 0);
    EXPECT_FALSE(a1 == b1 && a2 == b2);
}

}  // namespace
}  // namespace pyr
