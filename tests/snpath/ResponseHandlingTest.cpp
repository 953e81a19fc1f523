/*
 * Plays the remote side of a call against the message layer of a registered application and checks
 * what comes out. Each test registers a client under persona 1 or 2, asks its layer for observers
 * and feeds these an answer, a final status or both. A usable answer passes from the observer
 * through the layer into the record sink and is read back as a record of type 11, while failures
 * show up as log lines. The persona has to be set before the registration, since it decides which
 * layer is built.
 */
#include <gtest/gtest.h>

#include "SNPathFixture.h"
#include "proto/agg_service_unified.pb.h"
#include "qen/QenClientAggService.h"
#include "qen/QenClientMpAggService.h"

namespace pyr::test {
namespace {

using quorin::pyr::agg_service::messaging::AggSvcHostUnifiedMsg;
using quorin::pyr::agg_service::messaging::AggSvcMpUnifiedMsg;
using quorin::pyr::messaging::GenericUnifiedMsg;

const char* kCid = "0c0c0c0c-0000-4000-8000-00000000000c";

// A request record as an application hands it over: header document with type name and correlation id.
struct RequestRecord {
    // The record points at this document through its header field, so both sit in one struct and
    // share a lifetime.
    BsonDocument header;
    rmqClientMessage record;
    explicit RequestRecord(uint32_t type, const std::string& typeName = "t.Request") {
        // Zeroes the fields the constructor does not set, so the layer sees null pointers and zero
        // lengths instead of stack garbage.
        std::memset(&record, 0, sizeof record);
        header.AppendString("__TypeId__", typeName);
        header.AppendString("amqp_correlationId", kCid);
        record.type = type;
        record.header = header.Get();
    }
};

// Nests a unified message as serialized bytes in the payload of the generic one, the form in which
// observers receive answers from either side.
template <class Msg>
GenericUnifiedMsg Envelope(const Msg& unified) {
    GenericUnifiedMsg msg;
    msg.set_payload(unified.SerializeAsString());
    return msg;
}

class ResponseHandlingTest : public SNPathFixture {
protected:
    // The host's layer (persona 1): its requests are answered by a SmartNIC.
    boost::shared_ptr<QenClientMpAggService> HostLayer() {
        SetUpPersona(1, 1);
        // RegisterApp picks the host registration for any persona other than 2, and the cast below
        // relies on that. Storing the client in client_ lets the fixture drop it when it resets.
        client_ = RegisterApp<QenClientSNPrivate<AggSvcHostServiceStub>>();
        auto* sn = dynamic_cast<QenClientSNPrivate<AggSvcHostServiceStub>*>(client_.get());
        return boost::dynamic_pointer_cast<QenClientMpAggService>(sn->AppSpecificForTest());
    }
    // Counterpart for persona 2, where the application runs on the SmartNIC and the host answers
    // its requests, so the layer is a QenClientAggService.
    boost::shared_ptr<QenClientAggService> SmartNicLayer() {
        SetUpPersona(2);
        client_ = RegisterApp<QenClientSNPrivate<AggSvcMpServiceStub>>();
        auto* sn = dynamic_cast<QenClientSNPrivate<AggSvcMpServiceStub>*>(client_.get());
        return boost::dynamic_pointer_cast<QenClientAggService>(sn->AppSpecificForTest());
    }
    // Runs one request to its end: fetch an observer, deliver the answer if there is one, then the
    // status. A null answer plays a call that ends without any response. The request record lives
    // until the function returns, which covers both observer calls. A failed assertion here leaves
    // just this helper, not the calling test.
    template <class Layer>
    void Answer(Layer& layer, const GenericUnifiedMsg* answer, const rpc::Status& status) {
        RequestRecord request(8);
        RpcCallObserver* observer = layer.GetRpcCallObserver(&request.record, kCid, 0);
        ASSERT_NE(observer, nullptr);
        if (answer) observer->Next(*answer);
        observer->CallStatus(status);
    }
};

// Checks which sub-message becomes the record when several are set, and that the record always
// carries the same three header keys.
TEST_F(ResponseHandlingTest, SmartNicAnswersBecomeReplyRecordsOfTheFirstPresentSubMessage) {
    auto layer = HostLayer();
    ASSERT_TRUE(layer);
    struct Case {
        const char* what;
        AggSvcMpUnifiedMsg answer;
        std::string payload;
        std::string typeName;
    };
    std::vector<Case> cases(3);
    cases[0].what = "summation and tunnels";
    cases[0].answer.mutable_summation_stats_response_msg()->set_seq_num(42);
    // A second sub-message next to the summation stats: the expected payload is that of the stats
    // alone, with seq_num 42.
    cases[0].answer.mutable_tunnels_msg();
    cases[0].answer.set_type_name("com.quorin.pyr.management.agg.messaging.SummationStatsResponseMsg");
    cases[0].payload = cases[0].answer.summation_stats_response_msg().SerializeAsString();
    cases[0].typeName = cases[0].answer.type_name();
    cases[1].what = "edge reply only";
    // An empty sub-message still counts as present. Its serialized form has no bytes, so the
    // expected payload stays the empty string, yet a record must arrive.
    cases[1].answer.mutable_pyr_edge_status_reply_msg();
    cases[1].answer.set_type_name("x.EdgeReply");
    cases[1].typeName = "x.EdgeReply";
    cases[2].what = "no type name";
    // Without a type name the __TypeId__ key must still be there, with an empty value.
    cases[2].answer.mutable_gre_tunnel_stats_msg();
    for (size_t i = 0; i < cases.size(); ++i) {
        GenericUnifiedMsg envelope = Envelope(cases[i].answer);
        Answer(*layer, &envelope, rpc::Status(0));
        DeliveredRecord record;
        // The sink keeps the records of earlier rounds, so round i waits for i + 1 of them and
        // gets the newest: with i = 1 it waits for two and reads the second.
        ASSERT_TRUE(sink_.WaitFor(11, i + 1, 1000, &record)) << cases[i].what;
        // Compares the order of the keys too, as the sink lists them in document order.
        EXPECT_EQ(record.Keys(), (std::vector<std::string>{"amqp_correlationId", "__TypeId__", "amqp_routing_key"}));
        EXPECT_EQ(record.Header("amqp_correlationId"), kCid);
        EXPECT_EQ(record.Header("__TypeId__"), cases[i].typeName) << cases[i].what;
        EXPECT_EQ(record.Header("amqp_routing_key"), "");
        EXPECT_EQ(record.payload, cases[i].payload) << cases[i].what;
        EXPECT_EQ(record.appType, kApp);
    }
}

TEST_F(ResponseHandlingTest, FailedUnparsableAndEmptyAnswersDeliverNoRecord) {
    auto layer = HostLayer();
    ASSERT_TRUE(layer);
    // A non-zero status with no answer before it: the layer logs the failure and hands on nothing.
    Answer(*layer, nullptr, rpc::Status(53, "lost"));
    EXPECT_TRUE(log_.Contains("[AggSvc-L2-Switching] SN host, No error callback registered"));
    GenericUnifiedMsg garbage;
    // Each byte has the varint continuation bit set, so the first field tag never ends and parsing
    // fails. The outer message is intact; just its payload is broken.
    garbage.set_payload(std::string("\xff\xff\xff", 3));
    Answer(*layer, &garbage, rpc::Status(0));
    EXPECT_TRUE(log_.Contains("[AggSvc-L2-Switching] Could not convert from GenericUnifiedMsg to AggSvcMpUnifiedMsg"));
    AggSvcMpUnifiedMsg nothing;
    // Parses well and has a type name, but no sub-message to take a payload from.
    nothing.set_type_name("x.Nothing");
    GenericUnifiedMsg empty = Envelope(nothing);
    Answer(*layer, &empty, rpc::Status(0));
    EXPECT_EQ(sink_.Count(11), 0u);
}

TEST_F(ResponseHandlingTest, HostAnswersOnTheSmartNicReachTheApplicationAndAppInitAnswersDoNot) {
    auto layer = SmartNicLayer();
    ASSERT_TRUE(layer);
    AggSvcHostUnifiedMsg init;
    init.mutable_app_init_config_msg()->set_source("mp");
    // The answer also holds a request message that could be delivered by itself; the app init part
    // takes precedence and keeps the whole answer from the application.
    init.mutable_pull_summation_stats_request_msg()->set_seq_num(1);
    GenericUnifiedMsg initEnvelope = Envelope(init);
    Answer(*layer, &initEnvelope, rpc::Status(0));
    EXPECT_TRUE(log_.Contains("[AggSvc-L2-Switching] AppInit Response"));
    EXPECT_EQ(sink_.Count(11), 0u);

    AggSvcHostUnifiedMsg answer;
    // Filled so that its bytes are not empty. The on-demand request is empty, so the payload
    // comparison below would show if this message had been picked instead.
    answer.mutable_client_data_request_msg()->add_target_data_request()->set_target_type("t");
    answer.mutable_on_demand_stats_request_msg();
    answer.set_type_name("x.OnDemand");
    GenericUnifiedMsg envelope = Envelope(answer);
    Answer(*layer, &envelope, rpc::Status(0));
    DeliveredRecord record;
    ASSERT_TRUE(sink_.WaitFor(11, 1, 1000, &record));
    EXPECT_EQ(record.Header("__TypeId__"), "x.OnDemand");
    EXPECT_EQ(record.payload, answer.on_demand_stats_request_msg().SerializeAsString());

    // The count stays at the one record delivered above, so a failed call adds none.
    Answer(*layer, nullptr, rpc::Status(4, "late"));
    EXPECT_TRUE(log_.Contains("[AggSvc-L2-Switching] SN, No error callback registered"));
    EXPECT_EQ(sink_.Count(11), 1u);
}

TEST_F(ResponseHandlingTest, PublishObserversReportTheOutcomeAndObserversOutliveTheirLayer) {
    auto layer = HostLayer();
    ASSERT_TRUE(layer);
    VoidCallObserver* ok = layer->GetVoidCallObserver(kCid);
    ok->CallStatus(rpc::Status(0));
    VoidCallObserver* failed = layer->GetVoidCallObserver(kCid);
    failed->CallStatus(rpc::Status(4, "late"));
    EXPECT_TRUE(log_.Contains("[AggSvc-L2-Switching] VoidMsgObserver::CallStatus (code: 4, message: late)"));
    // Counts over both calls above, the successful and the failed one.
    EXPECT_EQ(log_.Count("[AggSvc-L2-Switching] SN host, No error callback registered"), 2u);

    RequestRecord request(8);
    RpcCallObserver* orphan = layer->GetRpcCallObserver(&request.record, kCid, 0);
    VoidCallObserver* orphanPublish = layer->GetVoidCallObserver(kCid);
    // The layer has several owners: the client, the service registries and the local pointer. All
    // must let go before the observers are truly orphaned.
    client_->ReleaseAppSpecificInstance();
    client_->ReleaseAppSpecificInstance();  // a second release changes nothing
    AggSvcHostService::ResetForTest();
    AggSvcMpService::ResetForTest();
    layer.reset();
    // Clearing the log makes the count below cover just the three orphan calls, each of which has
    // to log once rather than reach into the destroyed layer.
    log_.Clear();
    orphan->Next(GenericUnifiedMsg());
    orphan->CallStatus(rpc::Status(0));
    orphanPublish->CallStatus(rpc::Status(0));
    EXPECT_EQ(log_.Count("QenClient has been destroyed already."), 3u);
    EXPECT_EQ(sink_.Count(11), 0u);
}

}  // namespace
}  // namespace pyr::test
