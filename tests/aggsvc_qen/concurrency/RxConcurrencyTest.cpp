/*
 * Puts the receive path under contention: producer threads feed two callback entry points while
 * another thread registers and closes a second application whose name some of the records carry.
 * The main application's records are then accounted for as probe calls or logged drops, and the
 * correlation id, producer:index, lets the order be checked for each producer.
 */
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "QenClientFixture.h"

namespace qentest {
namespace {

// Record callbacks on several threads while the receive thread processes and a second application registers and
// is removed over and over: every record is either processed, in its producer's order, or dropped as the queue
// overflows; the registry, the queue and the client core agree throughout.
TEST_F(QenClientTest, CallbacksReceiveThreadAndRegistrationsRunTogether) {
    SetPersona(3);
    auto qen = Register();
    ASSERT_TRUE(qen);
    qen->GetHostClient()->SetRegistrationAck(true);
    boost::shared_ptr<ProbeClient> probe = probe_;
    // The final tally counts ERROR records, so this level must still let those through.
    pyr::Logger::logLevel = 3;

    constexpr int kProducers = 4;
    constexpr int kRecords = 400;
    std::atomic<bool> go{false};
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            while (!go) std::this_thread::yield();
            for (int i = 0; i < kRecords; ++i) {
                // Every fifth record goes to the churned application, 80 of each producer's 400.
                // The record dies with this iteration, so nothing may point into it afterwards.
                Delivered record(8, i % 5 == 0 ? "AggSvc-Routing" : kApp);
                record.Header(
                    {{"__TypeId__", kPullType}, {"amqp_correlationId", std::to_string(p) + ":" + std::to_string(i)}});
                // Alternating the entry points makes the order check below span both.
                if (i % 2 == 0) {
                    AggSvcQenClientRxCallbackWrapper(record.get());
                } else {
                    AggSvcSNQenClientRxCallbackWrapper(record.get());
                }
            }
        });
    }
    std::thread churn([&] {
        while (!go) std::this_thread::yield();
        for (int round = 0; round < 20; ++round) {
            boost::shared_ptr<AggSvcQenClient> other =
                AggSvcQenClient::RegisterVertical("AggSvc-Routing", &providerA_, &providerB_);
            ASSERT_TRUE(other);
            auto otherProbe = boost::make_shared<ProbeClient>("AggSvc-Routing");
            other->SetAggServiceClient(otherProbe);
            other->GetHostClient()->SetRegistrationAck(true);
            other->Close();
            // The name must be free once Close returns, since the next round registers it again.
            EXPECT_FALSE(AggSvcQenClient::Find("AggSvc-Routing"));
        }
    });
    go = true;
    for (auto& t : producers) t.join();
    churn.join();

    // Only the main application's records count: 320 from each of four producers, 1280 in total.
    int expected = 0;
    for (int i = 0; i < kRecords; ++i) expected += i % 5 != 0;
    expected *= kProducers;
    const std::string dropped = "[AggSvcQenClientRxCallback][AggSvc-L2-Switching] Unable to enqueue msg, dropping it";
    // The receive thread may still be draining the queue after the producers end, hence the
    // polling. A lost record would leave the sum short until the timeout.
    ASSERT_TRUE(Eventually(
        [&] {
            return static_cast<int>(probe->Calls().size() + CountRecords("ERROR", "QEN10058", dropped)) == expected;
        },
        60000));
    std::map<int, int> last;
    for (const auto& call : probe->Calls()) {
        size_t colon = call.correlationId.find(':');
        int producer = std::stoi(call.correlationId.substr(0, colon));
        int index = std::stoi(call.correlationId.substr(colon + 1));
        auto it = last.find(producer);
        // Drops leave gaps, so indexes need only rise: 2:9 after 2:7 passes, while 2:7 after 2:9
        // or a repeated 2:7 fails.
        ASSERT_TRUE(it == last.end() || it->second < index) << call.correlationId;
        last[producer] = index;
    }
    EXPECT_EQ(AggSvcQenClient::Find(kApp), qen);
    EXPECT_TRUE(qen->IsRunning());
}

}  // namespace
}  // namespace qentest
