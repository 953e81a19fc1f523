/*
 * Tests the exchange in which a peer pulls summation statistics with a sequence number and the
 * last number it acknowledges. The DeltaWorker tests check how such a pair is classified against
 * the last accepted one. The SummationTest cases send serialized requests to a client whose
 * handler supplies growing counters, then decode the queued replies. They tie each classification
 * to its effect: poll and send absolute values, poll and send differences, resend the cached
 * reply, or refuse and send nothing. Requests within a test build on each other, so their order
 * matters.
 */
#include "AggTestSupport.h"
#include "ClientTestSupport.h"
#include "ReplyDecode.h"
#include "aggsvc/DiffStoreFactoryImpl.h"
#include "aggsvc/VerticalAdapter.h"

namespace aggtest {
namespace {

namespace msg = quorin::pyr::agg_service::messaging;

const char* const kRequestType = "com.quorin.pyr.management.agg.messaging.PullSummationStatsRequestMsg";
const char* const kReplyType = "com.quorin.pyr.management.agg.messaging.SummationStatsResponseMsg";

// Each row is judged against the state 7/5, last sent and last acknowledged. For request 9, ack 7
// is the normal next step (0), ack 5 repeats the old acknowledgement and asks for a resend (3),
// and ack 4 is too old (-2). Ack 6 lies between and gives -1, or 0 with the SmartNIC flag. Ack 0
// means a full sync (1) even for a lower number such as 6.
TEST(DeltaWorkerTest, Rules) {
    struct Case {
        uint64_t seq;
        uint64_t ack;
        bool smartNic;
        int status;
    } cases[] = {
        {9, 4, false, -2}, {9, 5, false, 3},  {9, 7, false, 0},  {9, 6, false, -1}, {9, 6, true, 0},
        {3, 3, false, -4}, {0, 0, false, -4}, {7, 5, false, -3}, {9, 0, false, 1},  {6, 0, false, 1},
    };
    for (const Case& c : cases) {
        DeltaWorker worker;
        uint64_t out = 0;
        ASSERT_EQ(worker.ProcessRequest(7, 5, &out), 2);  // first request after start: 7/5 become the state
        worker.UpdateDeltaState(7, 5, 0);
        // The flag is static and shared by DeltaWorker objects, so it is set only around this call
        // and put back before the next row or test.
        DeltaWorker::SetSmartNicFlag(c.smartNic);
        // A value that no row uses as a sequence number, so the check for 99 proves that a refused
        // request leaves the output alone.
        out = 99;
        EXPECT_EQ(worker.ProcessRequest(c.seq, c.ack, &out), c.status) << c.seq << "," << c.ack << "," << c.smartNic;
        DeltaWorker::SetSmartNicFlag(false);
        // Accepted requests move the state at once, including resends. Refused ones must leave
        // 7/5, so that the peer can still continue from its last good request.
        if (c.status >= 0) {
            EXPECT_EQ(out, c.seq);
            EXPECT_EQ(worker.GetLastSent(), c.seq);
            EXPECT_EQ(worker.GetLastAck(), c.ack);
        } else {
            EXPECT_EQ(out, 99u);
            EXPECT_EQ(worker.GetLastSent(), 7u);
            EXPECT_EQ(worker.GetLastAck(), 5u);
        }
    }
}

// Right after a reset there is no earlier request to compare with, so a non-zero acknowledgement
// such as 30 cannot be checked and is taken as a first request (2).
TEST(DeltaWorkerTest, AfterResetAckZeroIsAFullSyncAndAnyOtherAFirstRequest) {
    DeltaWorker worker;
    uint64_t out = 0;
    ASSERT_EQ(worker.ProcessRequest(1, 0, &out), 1);
    ASSERT_EQ(worker.ProcessRequest(2, 1, &out), 0);
    // The same request again: not newer with an acknowledgement, a full sync again without one.
    EXPECT_EQ(worker.ProcessRequest(2, 1, &out), -3);
    EXPECT_EQ(worker.ProcessRequest(2, 0, &out), 1);
    worker.Reset();
    EXPECT_EQ(worker.ProcessRequest(1, 0, &out), 1);
    worker.Reset();
    EXPECT_EQ(worker.ProcessRequest(40, 30, &out), 2);
    EXPECT_FALSE(worker.IsFirst());
    // A negative status stands for a refused request: the update returns 0 and the state stays at
    // 40, not 50.
    EXPECT_EQ(worker.UpdateDeltaState(50, 40, -1), 0u);
    EXPECT_EQ(worker.GetLastSent(), 40u);
}

// A vertical with one target whose counter grows by 10 per poll, and optionally a second target that appears
// from the second poll on.
class SummationTest : public AggTest {
protected:
    void Build(bool skipFirstDelta, bool lateTarget = false) {
        vertical_ = boost::make_shared<TestVertical>("AggSvc-L2-Switching", skipFirstDelta);
        client_ = boost::make_shared<TestClient>(vertical_, boost::make_shared<FakeStatusSource>());
        // The handler stands in for the code that supplies statistics and runs once per poll. It
        // reports absolute counters, 10, 20, 30 and so on, so a normal difference is 10 and a full
        // sync shows the number of polls times ten.
        client_->RegisterStatsHandler([this, lateTarget](PollStatType type, AggServiceClient::StorePtr store) {
            types_.push_back(type);
            ++polls_;
            store->GetTargetStatsStore("t1", "Port", "", "")->AddStat("rx", 10 * polls_, false);
            if (lateTarget && polls_ >= 2) {
                store->GetTargetStatsStore("t2", "Port", "", "")->AddStat("rx", 1000, false);
            }
        });
        ASSERT_EQ(client_->SetupAggServiceClient(nullptr, nullptr), 0);
    }
    // Stops the client before the fixture's members go, since its handler uses this object.
    // SmartNIC mode is not part of the client and has to be switched off separately, or the next
    // test would get absolute values.
    void TearDown() override {
        if (client_) {
            client_->Stop();
        }
        SetSmartNicMode(false);
        AggTest::TearDown();
    }

    static std::string Request(uint64_t seq, uint64_t ack) {
        msg::PullSummationStatsRequestMsg request;
        request.set_seq_num(seq);
        request.set_last_ack(ack);
        return request.SerializeAsString();
    }
    // Derives the correlation id from the sequence number, so a reply can be matched to its
    // request. The result only says whether the request was accepted; its classification is read
    // with GetLastSummationStatus.
    int Pull(uint64_t seq, uint64_t ack) {
        std::string bytes = Request(seq, ack);
        MsgMetadata meta(kRequestType, "corr-" + std::to_string(seq), "reply-to");
        return client_->ProcessReceivedMessage(bytes.data(), static_cast<int>(bytes.size()), &meta);
    }
    // The n-th reply (from 1), decoded; checks its headers.
    wire::Summation Reply(size_t n) {
        auto sent = client_->sender->WaitFor(n);
        EXPECT_GE(sent.size(), n);
        // The expectation above does not end the function, so this test keeps the index n - 1
        // within the list when too few replies arrived.
        if (sent.size() < n) {
            return {};
        }
        EXPECT_EQ(sent[n - 1].typeId, kReplyType);
        EXPECT_EQ(sent[n - 1].replyTo, "reply-to");
        return wire::DecodeSummation(sent[n - 1].payload);
    }
    // Gives no value if the group, the target or its counters are absent, which is how a skipped
    // or unchanged target looks to these tests. The first counter is enough because the handler
    // adds one per target.
    static std::optional<double> Rx(const wire::Summation& reply, const char* target = "t1") {
        const wire::Collection* port = reply.stats.ByTargetType("Port");
        const wire::Target* t = port ? port->Find(target) : nullptr;
        if (t == nullptr || t->counters.empty()) {
            return std::nullopt;
        }
        return t->counters[0].value;
    }

    boost::shared_ptr<TestVertical> vertical_;
    boost::shared_ptr<TestClient> client_;
    // Counts handler runs and also determines the counter value, so it shows whether a reply came
    // from a new poll or from the cache.
    int polls_ = 0;
    std::vector<PollStatType> types_;
};

// Request 4 still acknowledges 2, so reply 3 is taken as lost and its values go out again under
// number 4. Request 5 acknowledges that resend, and its difference starts from the 30 of the third
// poll: 40 - 30 = 10.
TEST_F(SummationTest, TypicalExchangeWithALostResponse) {
    Build(true);
    struct Step {
        uint64_t seq;
        uint64_t ack;
        int status;
        std::optional<double> rx;
        int polls;
    } steps[] = {
        {1, 0, 1, 10, 1},  // full sync, absolute
        {2, 1, 0, 10, 2},  // delta 20 - 10
        {3, 2, 0, 10, 3},  // delta 30 - 20
        {4, 2, 3, 10, 3},  // response 3 lost: resent, no poll
        {5, 4, 0, 10, 4},  // delta 40 - 30
    };
    size_t n = 0;
    for (const Step& s : steps) {
        ++n;
        ASSERT_EQ(Pull(s.seq, s.ack), 0) << s.seq;
        EXPECT_EQ(client_->GetLastSummationStatus(), s.status) << s.seq;
        wire::Summation reply = Reply(n);
        EXPECT_EQ(reply.seq, s.seq);
        EXPECT_EQ(Rx(reply), s.rx) << s.seq;
        EXPECT_EQ(polls_, s.polls) << s.seq;
        EXPECT_EQ(client_->sender->All().at(n - 1).correlationId, "corr-" + std::to_string(s.seq));
    }
    // The resend is the cached object of reply 3 itself, renumbered; reply 5 is cached afterwards.
    EXPECT_EQ(client_->GetCachedResponse()->seq_num(), 5u);
    // Five requests but four polls, since the resend did not call the handler.
    EXPECT_EQ(types_, std::vector<PollStatType>(4, PollStatType::SUMMATION));
}

// A full sync directly after another one answers from the cache, whereas one after deltas polls
// again and starts a new delta store. Polls 1 and 2 serve requests 1 and 2, poll 3 serves request
// 10, and request 11 repeats its value 30.
TEST_F(SummationTest, RepeatedFullSyncResendsTheFirstAndALaterOneReplacesTheDeltaStore) {
    Build(true);
    ASSERT_EQ(Pull(1, 0), 0);
    ASSERT_EQ(Pull(2, 1), 0);
    auto deltaStore = client_->GetDeltaStore();
    ASSERT_EQ(Pull(10, 0), 0);
    EXPECT_NE(client_->GetDeltaStore(), deltaStore);
    auto cached = client_->GetCachedResponse();
    ASSERT_EQ(Pull(11, 0), 0);
    EXPECT_EQ(client_->GetCachedResponse(), cached);
    EXPECT_EQ(polls_, 3);
    wire::Summation first = Reply(3);
    wire::Summation again = Reply(4);
    EXPECT_EQ(first.seq, 10u);
    EXPECT_EQ(again.seq, 11u);
    EXPECT_EQ(Rx(first), 30);
    EXPECT_EQ(Rx(again), 30);
    // The new baseline is what the full sync sent.
    ASSERT_EQ(Pull(12, 11), 0);
    // The fourth poll reports 40, and 40 - 30 = 10. A baseline left from before the full sync
    // would give 20.
    EXPECT_EQ(Rx(Reply(5)), 10);
}

TEST_F(SummationTest, FullSyncAfterDeltasRebuildsTheDeltaStoreOnTheValuesSent) {
    Build(true);
    ASSERT_EQ(Pull(1, 0), 0);
    ASSERT_EQ(Pull(2, 1), 0);
    auto before = client_->GetDeltaStore();
    ASSERT_EQ(Pull(12, 0), 0);
    EXPECT_EQ(client_->GetLastSummationStatus(), 1);
    ASSERT_NE(client_->GetDeltaStore(), before);
    EXPECT_EQ(Rx(Reply(3)), 30);
}

TEST_F(SummationTest, VersionChangeMakesTheNextRequestAFirstOne) {
    Build(true);
    ASSERT_EQ(Pull(1, 0), 0);
    ASSERT_EQ(Pull(2, 1), 0);
    // The vertical starts with version 3.2, so 4.0 counts as a difference and resets the delta
    // state.
    client_->SetMPVersion(4, 0);
    EXPECT_TRUE(HasRecord("INFO", "",
                          "[SetMPVersion][AggSvc-L2-Switching]: summation/delta stats and seqNum reset "
                          "due to MP version difference "));
    ASSERT_EQ(Pull(3, 1), 0);  // -2 (old ack) before the reset
    EXPECT_EQ(client_->GetLastSummationStatus(), 2);
    // The reset dropped the previous statistics too: the target is new again and skipped.
    EXPECT_EQ(Rx(Reply(3)), std::nullopt);
}

TEST_F(SummationTest, SetMPVersionEdges) {
    Build(true);
    capture_.Clear();
    // A version of 0.0 is refused with a warning, and the vertical keeps 3.2.
    client_->SetMPVersion(0, 0);
    EXPECT_EQ(vertical_->mpMajorVersion, 3u);
    EXPECT_EQ(vertical_->mpMinorVersion, 2u);
    EXPECT_TRUE(HasRecord("WARNING", "",
                          "[SetMPVersion][AggSvc-L2-Switching]: mpMajorVersion and mpMinorVersion "
                          "should not be both 0"));
    // Moves the worker past its first request, so that a reset by the next call would be visible
    // in IsFirst below.
    ASSERT_EQ(Pull(1, 0), 0);
    client_->SetMPVersion(3, 2);
    EXPECT_EQ(capture_.Count("reset due to MP version difference"), 0u);
    EXPECT_TRUE(
        HasRecord("INFO", "", "<SetMPVersion> SetMpVersion Major Version: 3 Minor Version 2 in AggSvc-L2-Switching"));
    EXPECT_FALSE(client_->GetDeltaWorker().IsFirst());
}

// In this mode requests are still classified as deltas, but the replies carry 20 and 30 instead of
// 10 each. The delta store stays the same object throughout.
TEST_F(SummationTest, SmartNicAnswersAbsoluteValuesAndKeepsTheDeltaStore) {
    Build(true);
    SetSmartNicMode(true);
    ASSERT_EQ(Pull(1, 0), 0);
    auto store = client_->GetDeltaStore();
    ASSERT_EQ(Pull(2, 1), 0);
    // The delta store still moved its current statistics (those of the full sync) to the previous ones.
    ASSERT_TRUE(store->GetPrevTypeStatsColl());
    EXPECT_EQ(store->GetPrevTypeStatsColl()->size(), 1u);
    ASSERT_EQ(Pull(3, 2), 0);
    EXPECT_EQ(client_->GetDeltaStore(), store);
    EXPECT_EQ(Rx(Reply(2)), 20);
    EXPECT_EQ(Rx(Reply(3)), 30);
    EXPECT_TRUE(HasRecord("DEBUG", "",
                          "[SummationStatsRequestHandler] skipping diff for AggSvc-L2-Switching and "
                          "returning absolute values"));
}

// The target t2 first appears in the second poll and has no earlier value to subtract. Skipping
// leaves it out of that reply; otherwise its whole value 1000 is sent as the difference.
TEST_F(SummationTest, SkipFirstDeltaDecidesANewTargetsFirstDelta) {
    for (bool skip : {true, false}) {
        SCOPED_TRACE(skip);
        // The handler reads this member, so the second round must start from 0 for t2 to appear in
        // its second poll again.
        polls_ = 0;
        Build(skip, true);
        ASSERT_EQ(Pull(1, 0), 0);
        ASSERT_EQ(Pull(2, 1), 0);
        ASSERT_EQ(Pull(3, 2), 0);
        wire::Summation second = Reply(2);
        EXPECT_EQ(Rx(second, "t2"), skip ? std::nullopt : std::optional<double>(1000));
        EXPECT_EQ(Rx(second, "t1"), 10);
        // From then on it is an ordinary target without change.
        EXPECT_EQ(Rx(Reply(3), "t2"), std::nullopt);
        // Build replaces the client in the next round, and TearDown stops only the last one, so
        // each client is stopped here.
        client_->Stop();
    }
}

TEST_F(SummationTest, RejectedRequestsQueueNothing) {
    Build(true);
    ASSERT_EQ(Pull(1, 0), 0);
    ASSERT_EQ(Pull(2, 1), 0);
    auto cached = client_->GetCachedResponse();
    // The acknowledgement is left unset on purpose. A missing field is an error (-1008), while an
    // explicit 0 would ask for a full sync.
    msg::PullSummationStatsRequestMsg noAck;
    noAck.set_seq_num(5);
    std::string noAckBytes = noAck.SerializeAsString();
    const std::string garbage = "\x0a\xff";
    // With the state at 2/1, request 3 may not acknowledge itself, request 2 is not newer, and
    // request 5 acknowledges a reply 3 that was never sent. The last of these has its own record
    // code, QEN10014.
    struct Case {
        std::string payload;
        int rc;
        const char* code;
    } cases[] = {
        {Request(3, 3), -1, "QEN10034"}, {Request(2, 1), -1, "QEN10034"}, {Request(0, 0), -1, "QEN10034"},
        {Request(5, 3), -1, "QEN10014"}, {noAckBytes, -1008, "QEN10034"}, {garbage, -1002, "QEN10009"},
    };
    for (const Case& c : cases) {
        capture_.Clear();
        MsgMetadata meta(kRequestType, "c", "r");
        EXPECT_EQ(client_->ProcessReceivedMessage(c.payload.data(), static_cast<int>(c.payload.size()), &meta), c.rc);
        EXPECT_FALSE(Records("ERROR", c.code).empty());
    }
    EXPECT_EQ(client_->GetDeltaWorker().GetLastSent(), 2u);
    EXPECT_EQ(client_->GetCachedResponse(), cached);
    // Only after the two accepted ones the next reply goes out.
    ASSERT_EQ(Pull(3, 2), 0);
    EXPECT_EQ(client_->sender->WaitFor(3).size(), 3u);
    EXPECT_EQ(client_->sender->All().back().correlationId, "corr-3");
}

// The worker's state is set directly to 4/3, without a reply having been made. Request 5 with ack
// 3 is then a valid resend, but there is nothing to send: the call fails and queues no reply.
TEST_F(SummationTest, ResendWithNothingCachedIsFatal) {
    Build(true);
    // A first request with a non-zero ack, then one that repeats that ack: resend with no cache.
    client_->GetDeltaWorker().UpdateDeltaState(4, 3, 2);
    ASSERT_EQ(Pull(5, 3), -1);
    EXPECT_TRUE(HasRecord("FATAL", "QEN10022",
                          "[SummationStatsRequestHandler][AggSvc-L2-Switching]: Status: "
                          "'DELTA_RESEND_RESPONSE', no previous response, should not happen"));
    EXPECT_TRUE(client_->sender->All().empty());
}

}  // namespace
}  // namespace aggtest
