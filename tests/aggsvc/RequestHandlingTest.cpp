/*
 * Feeds serialized requests to a client through ProcessReceivedMessage and checks the return code,
 * the log records and the replies caught by a recording sender. Replies leave through a dispatcher
 * queue, so a test waits for them or drains the queue before it reads them. Draining stops the
 * dispatcher and therefore follows the last request that should be answered. OnDemandTest builds
 * on the same fixture and adds handlers that note which of the two request forms reached them.
 */
#include "AggTestSupport.h"
#include "ClientTestSupport.h"
#include "ReplyDecode.h"
#include "aggsvc/VerticalAdapter.h"
#include "monitoring/VigClientWrapper.h"
#include "platform/vig/VigPmClientControl.h"
#include "proto/agg_l3.pb.h"
#include "proto/agg_runtime_status.pb.h"
#include "proto/common.pb.h"

namespace aggtest {
namespace {

namespace msg = quorin::pyr::agg_service::messaging;
using quorin::pyr::UuidMsg;
using quorin::pyr::agg_service::l3::RouteTableMsg;
using StatusPtr = AggServiceClient::StatusPtr;

// These are the type ids as received. Four use the management prefix and the runtime status one
// uses the agg_service prefix; TypeIdSelectsTheHandler checks that swapping the prefixes gives
// -1001.
const char* const kClientData = "com.quorin.pyr.management.agg.messaging.ClientDataRequestMsg";
const char* const kSummation = "com.quorin.pyr.management.agg.messaging.PullSummationStatsRequestMsg";
const char* const kOverwrite = "com.quorin.pyr.management.agg.messaging.PullOverwriteStatsRequestMsg";
const char* const kOnDemand = "com.quorin.pyr.management.agg.messaging.OnDemandStatsRequestMsg";
const char* const kRuntimeStatus = "quorin.pyr.agg_service.messaging.GenericRuntimeStatusRequestMsg";

// Gives each test its own vertical and client. No handler is registered here, so a test sees the
// missing-adapter results unless it registers what it needs.
class RequestHandlingTest : public AggTest {
protected:
    void SetUp() override {
        AggTest::SetUp();
        // A fatal failure here makes the test framework skip the test body but still run TearDown.
        ASSERT_EQ(client_->SetupAggServiceClient(nullptr, nullptr), 0);
    }
    void TearDown() override {
        // The client stops before the base class tears down, the reverse of SetUp. After Drain the
        // dispatcher is already stopped, so Stop has to cope with that.
        client_->Stop();
        AggTest::TearDown();
    }

    // The correlation id and reply address are fixed, so a test can check that both come back on
    // the reply. The length is passed explicitly because serialized bytes may contain zeros.
    int Process(const std::string& typeId, const std::string& bytes) {
        MsgMetadata meta(typeId, "corr-1", "mp-reply");
        return client_->ProcessReceivedMessage(bytes.data(), static_cast<int>(bytes.size()), &meta);
    }
    int Process(const std::string& typeId, const google::protobuf::MessageLite& request) {
        return Process(typeId, request.SerializeAsString());
    }
    // Every reply sent by the time all that was queued has been sent (Stop drains the dispatcher).
    std::vector<RecordingSender::Reply> Drain() {
        // Nothing can be queued after this: QueueingFailureIsReported shows a later request
        // returning -1007.
        client_->StopQenDispatcherThread();
        return client_->sender->All();
    }
    // Builds one entry per pair, so {"quorin.pyr.UuidMsg", {"1", "2"}} is a single entry with two
    // ids. A null type leaves the target type unset, which is how the -1004 case is made.
    static msg::ClientDataRequestMsg ClientData(std::vector<std::pair<const char*, std::vector<std::string>>> entries) {
        msg::ClientDataRequestMsg request;
        for (auto& [type, ids] : entries) {
            auto* entry = request.add_target_data_request();
            if (type != nullptr) {
                entry->set_target_type(type);
            }
            for (const std::string& id : ids) {
                entry->add_target_ids(id);
            }
        }
        return request;
    }
    // A pull handler of UuidMsg answering each target id "n" with UuidMsg{hi = n} and, for "2", a second message.
    void RegisterUuidPull() {
        client_->RegisterPullHandler<UuidMsg>(
            [this](const AggServiceClient::PullTargetList& targets, std::vector<boost::shared_ptr<UuidMsg>>& out) {
                // One element per handler call, holding the batch size: {2} means one call with
                // two targets, where {1, 1} would mean two calls.
                pulls_.push_back(targets.size());
                for (const auto& t : targets) {
                    auto m = boost::make_shared<UuidMsg>();
                    // Target ids must be numeric here, since std::stoull throws on anything else.
                    m->set_hi(std::stoull(t->GetId()));
                    out.push_back(m);
                    if (t->GetId() == "2") {
                        auto extra = boost::make_shared<UuidMsg>();
                        // Only lo is set, so this message reads back as hi 0, lo 22 and cannot be
                        // mistaken for a normal answer.
                        extra->set_lo(22);
                        out.push_back(extra);
                    }
                }
            });
    }

    // The name given here appears in the bracketed prefix of the expected log texts, so changing
    // it breaks those checks. It must also be declared before client_, whose initializer uses it.
    boost::shared_ptr<TestVertical> vertical_ = boost::make_shared<TestVertical>("AggSvc-Routing");
    boost::shared_ptr<TestClient> client_ =
        boost::make_shared<TestClient>(vertical_, boost::make_shared<FakeStatusSource>());
    std::vector<size_t> pulls_;
};

TEST_F(RequestHandlingTest, TypeIdSelectsTheHandler) {
    // No adapter is registered: each recognised type id reaches its handler's missing-adapter (or parse) result.
    msg::GenericRuntimeStatusRequestMsg status;
    status.set_target_type("quorin.pyr.agg_service.l3.LogicalRouterStatusMsg");
    msg::PullSummationStatsRequestMsg summation;
    summation.set_seq_num(1);
    summation.set_last_ack(0);
    msg::OnDemandStatsRequestMsg onDemand;
    // One target is present because an empty on-demand request has a refusal of its own, -3003,
    // covered in OnDemandTest.
    onDemand.add_target_request()->set_target_type("Port");
    // The codes tell how far a request got: -1001 for an unknown type id, -1002 for a payload that
    // does not parse, -1003 for a handler that found no adapter, and -1 from the runtime status
    // handler. The payload "\xff" fails to parse because its high bit promises another byte that
    // never comes.
    struct Case {
        std::string typeId;
        std::string payload;
        int rc;
    } cases[] = {
        {kClientData, ClientData({{"quorin.pyr.UuidMsg", {"1"}}}).SerializeAsString(), -1003},
        {kSummation, summation.SerializeAsString(), -1003},
        {kOverwrite, "", -1003},
        {kOnDemand, onDemand.SerializeAsString(), -1003},
        {kRuntimeStatus, status.SerializeAsString(), -1},
        {kClientData, "\xff", -1002},
        // The protobuf names of the requests are not their type ids.
        {"quorin.pyr.agg_service.messaging.ClientDataRequestMsg", "", -1001},
        {"quorin.pyr.agg_service.messaging.PullSummationStatsRequestMsg", "", -1001},
        {"quorin.pyr.agg_service.messaging.PullOverwriteStatsRequestMsg", "", -1001},
        {"quorin.pyr.agg_service.messaging.OnDemandStatsRequestMsg", "", -1001},
        {"com.quorin.pyr.management.agg.messaging.GenericRuntimeStatusRequestMsg", "", -1001},
        {"", "", -1001},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Process(c.typeId, c.payload), c.rc) << c.typeId;
    }
    EXPECT_TRUE(HasRecord("ERROR", "QEN10006",
                          "[ProcessReceivedMessage][AggSvc-Routing]: Got unrecognized pull request msg type: "
                          "quorin.pyr.agg_service.messaging.ClientDataRequestMsg "));
    // The type id is a valid one, so only the arguments can cause the refusal: first a null
    // pointer with length 0, then a real pointer with length -1. A real pointer with length 0 is
    // accepted, as OverwriteWithAMetricsPollHandler relies on.
    MsgMetadata meta(kOverwrite, "c", "r");
    EXPECT_EQ(client_->ProcessReceivedMessage(nullptr, 0, &meta), -1006);
    EXPECT_EQ(client_->ProcessReceivedMessage("", -1, &meta), -1006);
    EXPECT_TRUE(HasRecord("ERROR", "QEN10005",
                          "[ProcessReceivedMessage][AggSvc-Routing]: Invalid Args, Null msg  or Negative msg len "));
    // A refused request is reported by return code and log only; no reply is sent for it.
    EXPECT_TRUE(Drain().empty());
}

TEST_F(RequestHandlingTest, AliasTable) {
    const auto& aliases = client_->GetAliases();
    // The exact size makes an added or dropped alias show up even when it is not among the pairs
    // below, so a change to the table needs a new count here.
    EXPECT_EQ(aliases.size(), 67u);
    // Samples of the different key shapes: agg_service and aggservice spellings, keys with a
    // subpackage that the value drops, and two keys that differ only in IPSec or Ipsec yet share
    // one value.
    struct Case {
        const char* key;
        const char* value;
    } cases[] = {
        {"com.quorin.pyr.management.agg_service.transport_node_status.PnicBondsMsg",
         "quorin.pyr.agg_service.PnicBondsMsg"},
        {"com.quorin.pyr.management.agg_service.fabric_install_status.SoftwareStatusMsg",
         "quorin.pyr.agg_service.SoftwareStatusMsg"},
        {"com.quorin.pyr.management.aggservice.IPSecVpnServiceSummaryMsg",
         "quorin.pyr.agg_service.vpn.IpsecVpnServiceSummaryMsg"},
        {"com.quorin.pyr.management.aggservice.IpsecVpnServiceSummaryMsg",
         "quorin.pyr.agg_service.vpn.IpsecVpnServiceSummaryMsg"},
        {"com.quorin.pyr.management.aggservice.L2VpnSessionStatusMsg",
         "quorin.pyr.agg_service.vpn.L2VpnSessionStatusMsg"},
        {"com.quorin.pyr.management.aggservice.l3.RouteTableMsg", "quorin.pyr.agg_service.l3.RouteTableMsg"},
        {"com.quorin.pyr.management.aggservice.LbPoolStatusMsg", "quorin.pyr.agg_service.LbPoolStatusMsg"},
        {"com.quorin.pyr.management.agg_service.node.NodeStatusPropertiesMsg",
         "quorin.pyr.agg_service.node.NodeStatusPropertiesMsg"},
        {"com.quorin.pyr.agg_service.simple.HostLogicalPortStatusMsg",
         "quorin.pyr.agg_service.simple.HostLogicalPortStatusMsg"},
    };
    for (const Case& c : cases) {
        // A missing key ends the test with its name printed, before at() could throw.
        ASSERT_EQ(aliases.count(c.key), 1u) << c.key;
        EXPECT_EQ(aliases.at(c.key), c.value) << c.key;
    }
}

TEST_F(RequestHandlingTest, ClientDataAnswersOneReplyPerPayloadUnderTheReceivedTypeId) {
    RegisterUuidPull();
    // Registered under the message type, while the request below names it by its management alias,
    // so the lookup has to go through the alias table.
    client_->RegisterPullHandler<RouteTableMsg>(
        [](const AggServiceClient::PullTargetList&, std::vector<boost::shared_ptr<RouteTableMsg>>& out) {
            out.push_back(boost::make_shared<RouteTableMsg>());
        });
    ASSERT_EQ(Process(kClientData, ClientData({{"quorin.pyr.UuidMsg", {"1", "2"}},
                                               {"com.quorin.pyr.management.aggservice.l3.RouteTableMsg", {"r"}}})),
              0);
    auto sent = Drain();
    // Three UuidMsg answers for targets 1 and 2, plus one RouteTableMsg.
    ASSERT_EQ(sent.size(), 4u);
    // Both ids of the entry arrived in a single handler call.
    EXPECT_EQ(pulls_, std::vector<size_t>{2});
    // The vertical's own messages, in answer order: hi 1, hi 2, then the extra one of target 2.
    std::vector<std::pair<uint64_t, uint64_t>> answers;
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(sent[i].typeId, "quorin.pyr.UuidMsg");
        EXPECT_EQ(sent[i].correlationId, "corr-1");
        EXPECT_EQ(sent[i].replyTo, "mp-reply");
        UuidMsg m;
        ASSERT_TRUE(m.ParseFromString(sent[i].payload));
        answers.emplace_back(m.hi(), m.lo());
    }
    EXPECT_EQ(answers, (std::vector<std::pair<uint64_t, uint64_t>>{{1, 0}, {2, 0}, {0, 22}}));
    // The reply repeats the alias that was asked for, not the name the alias resolves to.
    EXPECT_EQ(sent[3].typeId, "com.quorin.pyr.management.aggservice.l3.RouteTableMsg");
    // An empty message is an empty payload: warned, still sent.
    EXPECT_EQ(sent[3].payload, "");
    EXPECT_TRUE(HasRecord("WARNING", "",
                          "[CreateAndEnqueueQenMessageTask][AggSvc-Routing]: Empty payload from vertical, still "
                          "sending message - messageType: com.quorin.pyr.management.aggservice.l3.RouteTableMsg & "
                          "correlationId: corr-1"));
}

TEST_F(RequestHandlingTest, ClientDataRefusals) {
    RegisterUuidPull();
    // Needed for the row that asks for a request type as its target: that type must have an
    // adapter for the refusal to mean that the adapter serves no pull.
    client_->RegisterStatsHandler([](PollStatType, AggServiceClient::StorePtr) {});
    // Here replies counts what the row itself adds, and a null code marks a row that expects no
    // error record.
    struct Case {
        msg::ClientDataRequestMsg request;
        int rc;
        size_t replies;
        const char* code;
        std::string text;
    } cases[] = {
        {ClientData({}), -1, 0, nullptr, ""},
        // The first entry's replies stay queued.
        {ClientData({{"quorin.pyr.UuidMsg", {"1"}}, {nullptr, {"2"}}}), -1004, 1, "QEN10013",
         "[VerticalPullRequestHandler][AggSvc-Routing]: TargetDataRequestMsg does not have required target type "},
        {ClientData({{"quorin.pyr.agg_service.l3.NoSuchMsg", {"1"}}}), -1003, 0, "QEN10012",
         "[VerticalPullRequestHandler][AggSvc-Routing]: No vertical adapter registered for message type: "
         "quorin.pyr.agg_service.l3.NoSuchMsg "},
        // A request type's own adapter serves no pull: refused like a missing adapter, nothing thrown.
        {ClientData({{"quorin.pyr.agg_service.messaging.PullSummationStatsRequestMsg", {"1"}}}), -1003, 0, "QEN10012",
         "[VerticalPullRequestHandler][AggSvc-Routing]: No vertical adapter registered for message type: "
         "quorin.pyr.agg_service.messaging.PullSummationStatsRequestMsg "},
        // Targets without ids give the handler an empty list; it answers nothing.
        {ClientData({{"quorin.pyr.UuidMsg", {}}}), -1, 0, nullptr, ""},
    };
    // The sender keeps its replies across rows, so expected counts are running totals: 0 after the
    // first row, then 1 after each of the others.
    size_t before = 0;
    for (Case& c : cases) {
        // Two rows expect the same code, QEN10012, so old records must go before each request. It
        // also means that the INFO check after the loop sees only the last row, the one without
        // ids.
        capture_.Clear();
        EXPECT_EQ(Process(kClientData, c.request), c.rc) << c.text;
        if (c.code != nullptr) {
            EXPECT_TRUE(HasRecord("ERROR", c.code, c.text)) << c.text;
        }
        auto sent = client_->sender->WaitFor(before + c.replies);
        EXPECT_EQ(sent.size(), before + c.replies);
        // Taking the actual count keeps one wrong row from making the later rows fail too.
        before = sent.size();
    }
    EXPECT_TRUE(HasRecord("INFO", "",
                          "[VerticalPullRequestHandler][AggSvc-Routing]: Callback did not return any "
                          "payload, MP's pull request may timeout"));
    // Draining catches a surplus reply that was sent only after the last WaitFor had returned.
    EXPECT_EQ(Drain().size(), 1u);
}

TEST_F(RequestHandlingTest, OverwriteIsAnAbsolutePollOfTypeZero) {
    std::vector<PollStatType> types;
    client_->RegisterStatsHandler([&](PollStatType type, AggServiceClient::StorePtr store) {
        types.push_back(type);
        // Each poll adds 7 once. Both replies must then show 7, so a store that carried over
        // between polls would be noticed as 14 in the second.
        store->GetTargetStatsStore("t1", "Port", "", "")->AddStat("rx", 7, false);
    });
    ASSERT_EQ(Process(kOverwrite, msg::PullOverwriteStatsRequestMsg()), 0);
    ASSERT_EQ(Process(kOverwrite, msg::PullOverwriteStatsRequestMsg()), 0);
    auto sent = Drain();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(types, (std::vector<PollStatType>{PollStatType::OVERWRITE, PollStatType::OVERWRITE}));
    for (const auto& reply : sent) {
        EXPECT_EQ(reply.typeId, "com.quorin.pyr.management.agg.messaging.OverwriteStatsResponseMsg");
        wire::Response stats = wire::DecodeStatsEnvelope(reply.payload);
        const wire::Target* t = stats.ByTargetType("Port")->Find("t1");
        // Stops the test when the target is missing, since the next line dereferences the pointer.
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->counters.at(0).value, 7);
        EXPECT_TRUE(stats.timeMs.has_value());
    }
}

TEST_F(RequestHandlingTest, QueueingFailureIsReported) {
    client_->RegisterStatsHandler([](PollStatType, AggServiceClient::StorePtr) {});
    // Stopping the dispatcher first leaves the poll's answer nowhere to go, and the caller must
    // learn of it through the return code.
    client_->StopQenDispatcherThread();
    EXPECT_EQ(Process(kOverwrite, msg::PullOverwriteStatsRequestMsg()), -1007);
    EXPECT_TRUE(HasRecord("ERROR", "QEN10011",
                          "[OverwriteStatsRequestHandler][AggSvc-Routing]: Dispatch message to "
                          "qen failed "));
}

// The metrics form of the overwrite poll, which no registration sets: its messages go to the health agent
// under the request's type name, when the channel is enabled.
TEST_F(RequestHandlingTest, OverwriteWithAMetricsPollHandler) {
    // The checks below count recorded SendMetric calls, so calls left from earlier tests must not
    // be in the record.
    pyr::vig::ResetVigStandIn();
    auto wrapper = boost::make_shared<pyr::AggSvc::VigClientWrapper>();
    // A separate client is built because the wrapper is passed in at construction. TearDown stops
    // only client_, so this one is stopped at the end of the test.
    auto client = boost::make_shared<TestClient>(vertical_, boost::make_shared<FakeStatusSource>(), wrapper);
    // This registration provides the adapter fetched below. Its handler fails the test if called,
    // which proves that the metrics handler takes its place.
    client->RegisterStatsHandler([](PollStatType, AggServiceClient::StorePtr) { FAIL() << "plain poll ran"; });
    ASSERT_EQ(client->SetupAggServiceClient(nullptr, nullptr), 0);
    // The adapter is looked up by the protobuf name of the request, not by the received type id in
    // kOverwrite. The cast yields null if the adapter serves another request type.
    auto* adapter = dynamic_cast<AggServiceClient::VerticalAdapter<msg::PullOverwriteStatsRequestMsg>*>(
        client->GetPullAdapter("quorin.pyr.agg_service.messaging.PullOverwriteStatsRequestMsg"));
    ASSERT_NE(adapter, nullptr);
    std::vector<PollStatType> types;
    adapter->SetMetricsPollHandler([&](PollStatType type, const RuntimeStatusOptionsGet& options,
                                       AggServiceClient::StorePtr, AggServiceClient::MetricsList& out) {
        types.push_back(type);
        EXPECT_TRUE(options.includeMetrics);
        // Two messages per poll let the count below tell them apart from one send per request: one
        // enabled poll must give exactly 2 sends.
        out.push_back(boost::make_shared<MetricsAgentMessage>());
        out.push_back(boost::make_shared<MetricsAgentMessage>());
    });
    std::string bytes = msg::PullOverwriteStatsRequestMsg().SerializeAsString();
    MsgMetadata meta(kOverwrite, "c", "r");
    // With the channel not yet enabled the request still succeeds and the handler still runs, but
    // its messages are not sent.
    EXPECT_EQ(client->ProcessReceivedMessage(bytes.data(), 0, &meta), 0);
    EXPECT_TRUE(pyr::vig::RecordedVigCalls("SendMetric").empty());
    wrapper->SetEnabledForTest(true);
    EXPECT_EQ(client->ProcessReceivedMessage(bytes.data(), 0, &meta), 0);
    auto sends = pyr::vig::RecordedVigCalls("SendMetric");
    ASSERT_EQ(sends.size(), 2u);
    for (const auto& send : sends) {
        // The expected argument is "tsdb." followed by the request's protobuf name.
        EXPECT_EQ(send.argument, "tsdb.quorin.pyr.agg_service.messaging.PullOverwriteStatsRequestMsg");
    }
    // Two entries, because the handler ran for the disabled request as well as the enabled one.
    EXPECT_EQ(types, (std::vector<PollStatType>{PollStatType::OVERWRITE, PollStatType::OVERWRITE}));
    // The ordinary reply goes out for both requests, whether or not metrics were sent.
    EXPECT_EQ(client->sender->WaitFor(2).size(), 2u);
    client->Stop();
}

// Registers a handler for each form of on-demand request. The plain form records in first_ and
// adds a counter of 1, the form with a statistics type records in second_ and adds 2, so both the
// lists and the decoded replies show which handler ran.
class OnDemandTest : public RequestHandlingTest {
protected:
    void SetUp() override {
        RequestHandlingTest::SetUp();
        client_->RegisterOnDemandStatsHandler(
            [this](const AggServiceClient::TargetContextList& targets, AggServiceClient::StorePtr store) {
                for (const auto& t : targets) {
                    // The key joins parent type, parent id and target type, so port p1 under
                    // Router R1 is noted as "Router:R1:Port/p1", and a port without a parent as
                    // "::Port/p2".
                    first_.push_back(t->metaData.GetKey() + "/" + t->targetId);
                    store
                        ->GetTargetStatsStore(t->targetId, t->metaData.targetType, t->metaData.parentId,
                                              t->metaData.parentType)
                        ->AddStat("n", 1, false);
                }
            },
            [this](const AggServiceClient::TargetContextNewList& targets, AggServiceClient::StorePtr store) {
                for (const auto& t : targets) {
                    // In this form the key is the statistics type and the parent id, as in
                    // "7:R1/p1"; the parent type and target type do not appear in it.
                    second_.push_back(t->metaData.GetKey() + "/" + t->targetId);
                    store->GetTargetStatsStore(t->metaData.statType, t->targetId, t->metaData.parentId)
                        ->AddStat("n", 2, false);
                }
            });
    }
    // A null pointer or std::nullopt leaves the field unset, so a test can send a target that
    // lacks it. A statistics type of 0 would still be set, because the check is for presence and
    // not for value.
    static void Add(msg::OnDemandStatsRequestMsg& request, const char* parentType, const char* parentId,
                    const char* targetType, const char* targetId, std::optional<int> statType) {
        auto* t = request.add_target_request();
        if (parentType) t->set_parent_type(parentType);
        if (parentId) t->mutable_parent_id()->set_string_id(parentId);
        if (targetType) t->set_target_type(targetType);
        if (targetId) t->mutable_target_id()->set_string_id(targetId);
        if (statType) t->set_stat_type(*statType);
    }
    std::vector<std::string> first_;
    std::vector<std::string> second_;
};

TEST_F(OnDemandTest, FirstTargetDecidesTheForm) {
    msg::OnDemandStatsRequestMsg plain;
    Add(plain, "Router", "R1", "Port", "p1", std::nullopt);
    Add(plain, nullptr, nullptr, "Port", "p2", 5);  // read in the first form: its statistics type is ignored
    ASSERT_EQ(Process(kOnDemand, plain), 0);
    EXPECT_EQ(first_, (std::vector<std::string>{"Router:R1:Port/p1", "::Port/p2"}));

    msg::OnDemandStatsRequestMsg typed;
    // The first target carries a statistics type, so the whole request is read in the second form,
    // including the target after it that has none.
    Add(typed, "Router", "R1", "Port", "p1", 7);
    Add(typed, nullptr, nullptr, "Port", "p2", std::nullopt);  // -1: rejected and skipped
    ASSERT_EQ(Process(kOnDemand, typed), 0);
    // The rejected target costs only itself: the request returns 0 and the remaining target
    // reaches the handler.
    EXPECT_EQ(second_, (std::vector<std::string>{"7:R1/p1"}));
    EXPECT_TRUE(HasRecord("ERROR", "QEN10018",
                          "[OnDemandStatsRequestHandler][AggSvc-Routing]: Creating "
                          "TargetContextNew instance failed for target: [-1::p2] "));
    EXPECT_TRUE(HasRecord("INFO", "",
                          "[OnDemandStatsRequestHandler] Invoke callback to collect on-demand stats "
                          "with statType support "));

    auto sent = Drain();
    ASSERT_EQ(sent.size(), 2u);
    for (const auto& reply : sent) {
        EXPECT_EQ(reply.typeId, "com.quorin.pyr.management.agg.messaging.OnDemandStatsResponseMsg");
    }
    wire::Response firstReply = wire::DecodeStatsEnvelope(sent[0].payload);
    // Both targets are of type Port but only p1 has a parent, and the reply keeps them in separate
    // collections.
    ASSERT_EQ(firstReply.collections.size(), 2u);
    wire::Response secondReply = wire::DecodeStatsEnvelope(sent[1].payload);
    ASSERT_NE(secondReply.ByStatType(7), nullptr);
    // The value 2 is the one added by the second handler.
    EXPECT_EQ(secondReply.ByStatType(7)->Find("p1")->counters.at(0).value, 2);
}

TEST_F(OnDemandTest, EmptyOrAllRejectedTargetsSkipTheCallback) {
    msg::OnDemandStatsRequestMsg none;
    EXPECT_EQ(Process(kOnDemand, none), -3003);
    EXPECT_TRUE(HasRecord("ERROR", "QEN10019",
                          "[OnDemandStatsRequestHandler][AggSvc-Routing]: OnDemand statsMsg "
                          "targetRequest is empty, skipping callback "));
    msg::OnDemandStatsRequestMsg noType;
    // Without a statistics type this is read in the plain form, and without a target type it is
    // rejected. The label [:::p1] is three empty key parts, each followed by a colon, and then the
    // target id.
    Add(noType, nullptr, nullptr, nullptr, "p1", std::nullopt);
    EXPECT_EQ(Process(kOnDemand, noType), -3003);
    EXPECT_TRUE(HasRecord("ERROR", "QEN10018",
                          "[OnDemandStatsRequestHandler][AggSvc-Routing]: Creating "
                          "TargetContext instance failed for target: [:::p1] "));
    // Losing every target ends in the same -3003 as sending none, but two errors are logged: one
    // for the rejected target and one for the empty list.
    EXPECT_TRUE(HasRecord("ERROR", "QEN10019",
                          "[OnDemandStatsRequestHandler][AggSvc-Routing]: OnDemand "
                          "TargetContextList empty, skipping callback "));
    EXPECT_TRUE(first_.empty() && second_.empty());
    EXPECT_TRUE(Drain().empty());
}

TEST_F(RequestHandlingTest, RuntimeStatusRepliesWithAndWithoutAStatus) {
    auto status = boost::make_shared<quorin::pyr::agg_service::status::GenericRuntimeStatusUpdateMsg>();
    status->set_timestamp(1234);
    boost::optional<StatusPtr> answer;
    // The callback reads answer by reference, so one registration serves three outcomes. The test
    // changes answer right after each Process call, which works only if the callback runs before
    // Process returns.
    client_->RegisterGenericStatusHandler<RouteTableMsg>([&]() { return answer; },
                                                         [](const StatusPtr&, const StatusPtr&) { return true; });
    msg::GenericRuntimeStatusRequestMsg request;
    request.set_target_type("quorin.pyr.agg_service.l3.RouteTableMsg");
    answer = status;
    ASSERT_EQ(Process(kRuntimeStatus, request), 0);
    answer = boost::none;
    ASSERT_EQ(Process(kRuntimeStatus, request), 0);
    // The optional holds a value, but that value is a null pointer, so a check of the optional
    // alone would take it for a status.
    answer = StatusPtr();  // engaged but empty: no status
    ASSERT_EQ(Process(kRuntimeStatus, request), 0);
    // Without a target type, or for a type without a runtime-status adapter: nothing is answered.
    EXPECT_EQ(Process(kRuntimeStatus, msg::GenericRuntimeStatusRequestMsg()), -1);
    msg::GenericRuntimeStatusRequestMsg other;
    // UuidMsg has no status handler registered in this test.
    other.set_target_type("quorin.pyr.UuidMsg");
    EXPECT_EQ(Process(kRuntimeStatus, other), -1);

    auto sent = Drain();
    ASSERT_EQ(sent.size(), 3u);
    for (size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(sent[i].typeId, "quorin.pyr.agg_service.messaging.GenericRuntimeStatusResponseMsg");
        wire::Fields f = wire::DecodeFields(sent[i].payload);
        EXPECT_EQ(f.Bytes(1), "quorin.pyr.agg_service.l3.RouteTableMsg");
        // Varint throws on an absent field, so the 0 of a reply without a status must really be
        // written on the wire. Field 3 is the opposite: it must be absent, not empty.
        EXPECT_EQ(f.Varint(2), i == 0 ? 1u : 0u);
        EXPECT_EQ(f.Has(3), i == 0);
    }
    // Field 3 holds the status message as nested bytes, so it is decoded a second time; its field
    // 1 is the timestamp set above.
    wire::Fields body = wire::DecodeFields(wire::DecodeFields(sent[0].payload).Bytes(3));
    EXPECT_EQ(body.Varint(1), 1234u);
    // One record each for the empty optional and the null pointer; the two requests refused with
    // -1 add none for this type.
    EXPECT_EQ(capture_.Count("Generic status Callback failed for quorin.pyr.agg_service.l3.RouteTableMsg"), 2u);
}

}  // namespace
}  // namespace aggtest
