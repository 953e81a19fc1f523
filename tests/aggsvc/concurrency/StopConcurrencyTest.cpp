#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "ClientTestSupport.h"
#include "aggsvc/MsgMetadata.h"
#include "base/Logger.h"
#include "proto/agg_stats.pb.h"

namespace aggtest {
namespace {

namespace msg = quorin::pyr::agg_service::messaging;

const char* const kSummationType = "com.quorin.pyr.management.agg.messaging.PullSummationStatsRequestMsg";

// Replies handed to one client from several threads (one of them the receive thread answering summation pulls)
// while the main thread stops the client: each reply is either queued, and then sent before the sender closes,
// or refused with -1007; none is reported as queued and then lost. The summation status, which the pulls and the
// stop both write, and the dispatcher pointer are read and written without a race.
TEST(ClientStopConcurrencyTest, RepliesHandedWhileStopRunsAreSentOrRefused) {
    const int savedLevel = pyr::Logger::logLevel.load();
    // The refusals are errors; nothing below them is built.
    pyr::Logger::logLevel = 2;
    constexpr int kRounds = 200;
    constexpr int kHanders = 3;
    constexpr int kReplies = 20;
    for (int round = 0; round < kRounds; ++round) {
        auto vertical = boost::make_shared<TestVertical>("AggSvc-L2-Switching");
        auto client = boost::make_shared<TestClient>(vertical, nullptr);
        ASSERT_EQ(client->RegisterStatsHandler([](PollStatType, AggServiceClient::StorePtr) {}), 0);
        ASSERT_EQ(client->SetupAggServiceClient(nullptr, nullptr), 0);

        std::atomic<bool> go{false};
        std::atomic<int> queued{0};
        std::atomic<int> refused{0};
        std::atomic<int> other{0};
        auto count = [&](int rc) {
            if (rc == 0) {
                ++queued;
            } else if (rc == -1007) {
                ++refused;
            } else {
                ++other;
            }
        };
        std::vector<std::thread> threads;
        for (int t = 0; t < kHanders; ++t) {
            threads.emplace_back([&, t] {
                while (!go.load()) std::this_thread::yield();
                for (int i = 0; i < kReplies; ++i) {
                    MsgMetadata metadata("reply", std::to_string(t) + ":" + std::to_string(i), "mp");
                    count(client->CreateAndEnqueueQenMessageTask("payload", &metadata));
                }
            });
        }
        // The receive thread: summation pulls in sequence, each answered through the dispatcher.
        threads.emplace_back([&] {
            while (!go.load()) std::this_thread::yield();
            for (int i = 0; i < kReplies; ++i) {
                msg::PullSummationStatsRequestMsg request;
                request.set_seq_num(static_cast<uint64_t>(i + 1));
                request.set_last_ack(static_cast<uint64_t>(i));
                std::string bytes = request.SerializeAsString();
                MsgMetadata metadata(kSummationType, "pull:" + std::to_string(i), "mp");
                int rc = client->ProcessReceivedMessage(bytes.data(), static_cast<int>(bytes.size()), &metadata);
                count(rc);
            }
        });
        go = true;
        client->Stop();
        for (auto& thread : threads) thread.join();

        const int total = (kHanders + 1) * kReplies;
        ASSERT_EQ(other.load(), 0) << "round " << round;
        ASSERT_EQ(queued.load() + refused.load(), total) << "round " << round;
        std::vector<RecordingSender::Reply> sent = client->sender->All();
        ASSERT_EQ(sent.size(), static_cast<size_t>(queued.load())) << "round " << round;
        for (const auto& reply : sent) {
            ASSERT_FALSE(reply.closedBefore) << "round " << round << ": " << reply.correlationId;
        }
        ASSERT_FALSE(client->HasDispatcher());
        ASSERT_TRUE(client->sender->Closed());
    }
    pyr::Logger::logLevel = savedLevel;
}

}  // namespace
}  // namespace aggtest
