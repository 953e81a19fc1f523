// The four threads that meet in a collector configuration: the configuration thread applying changes, the poll
// thread sending, the network-stack thread opening and closing sockets, and the command socket reading copies
// and counters. Run under ThreadSanitizer by scripts/test.
#include <atomic>
#include <cstring>
#include <thread>

#include "IpfixTestHost.h"
#include "ipfix/OpsNetstack.h"
#include "ipfix/TarnIpfixCollectorConfig.h"

namespace pyr::test {
namespace {

using ipfix::CTarnIpfixCollectorManager;

constexpr uint32_t kLoopback = 0x7f000001;
constexpr int kRounds = 300;

class IpfixConcurrencyTest : public IpfixTestHost {};

TEST_F(IpfixConcurrencyTest, SendsSocketChangesConfigurationAndReadersMeet) {
    UdpReceiver a;
    UdpReceiver b;
    CTarnIpfixCollectorManager manager;
    const pyr::dfw::uuid_ uuid{7, 7};
    // Installed before any thread starts, so the poll thread finds a configuration in each round;
    // a skipped round would break the exact send count checked at the end.
    manager.AddCollectorConfig(CollectorConfigMsg(7, 7, {{kLoopback, a.Port()}}));
    std::atomic<int> running{4};
    std::atomic<uint64_t> sends{0};

    std::thread configuration([&] {
        for (int i = 0; i < kRounds; ++i) {
            // Collector a is in every version of the configuration while b comes and goes on
            // alternate rounds. Only a can therefore be held to an exact sequence total.
            std::vector<CollectorAddress> collectors = {{kLoopback, a.Port()}};
            if (i % 2 == 0) collectors.push_back({kLoopback, b.Port()});
            manager.AddCollectorConfig(CollectorConfigMsg(7, 7, collectors));
        }
        --running;
    });
    std::thread poll([&] {
        std::vector<uint8_t> message(64, 0);
        for (int i = 0; i < kRounds; ++i) {
            auto config = manager.GetCollectorConfig(uuid);
            if (!config) continue;
            // The header is written afresh in host order for each round, with 2 records and a
            // domain cycling through 1, 2 and 3. Every fifth message is sent as a template
            // message.
            uint16_t version = 10, length = 64;
            uint32_t records = 2, domain = 1 + i % 3;
            std::memcpy(&message[0], &version, 2);
            std::memcpy(&message[2], &length, 2);
            std::memcpy(&message[8], &records, 4);
            std::memcpy(&message[12], &domain, 4);
            config->Send(message.data(), 64, i % 5 == 0, domain);
            ++sends;
        }
        --running;
    });
    std::thread stack([&] {
        for (int i = 0; i < kRounds / 10; ++i) {
            // Alternates the stack between present and absent, so that sockets change under
            // running sends.
            SetOpsStack(i % 2 == 0);
            ipfix::OpsNetstackPollPass(manager);
        }
        --running;
    });
    std::thread reader([&] {
        uint64_t seen = 0;
        for (int i = 0; i < kRounds; ++i) {
            for (const auto& entry : manager.GetCollectorConfigs()) {
                // Summing the results gives every read a use; the text sizes keep the sum above
                // zero even while all counters are still 0.
                seen += entry.second->GetTemplateCounter() + entry.second->GetUuidText().size();
                for (const auto& collector : entry.second->GetCollectors()) {
                    seen += collector->GetSequenceNumber() + collector->GetBytesSent() + collector->GetSendErrors() +
                            collector->GetAddressText().size() + collector->GetPort();
                }
            }
        }
        EXPECT_GT(seen, 0u);
        --running;
    });
    // The threads hold references to the locals of this test, so all four must end before the
    // totals are read or anything is destroyed.
    configuration.join();
    poll.join();
    stack.join();
    reader.join();
    EXPECT_EQ(running.load(), 0);
    EXPECT_EQ(sends.load(), static_cast<uint64_t>(kRounds));
    // Every data message advanced the collector that stayed throughout by its 2 records, sent or not.
    auto first = manager.GetCollectorConfig(uuid)->GetCollectors().front();
    uint64_t total = 0;
    // Sequence numbers are kept per domain, so the total is the sum over the three domains used.
    for (uint32_t domain = 1; domain <= 3; ++domain) total += first->GetSequenceNumber(domain);
    int dataMessages = 0;
    for (int i = 0; i < kRounds; ++i) dataMessages += i % 5 != 0;
    // Of 300 rounds, 60 send templates, which do not advance the sequence. The other 240 add 2
    // each, giving 480.
    EXPECT_EQ(total, 2u * dataMessages);
}

}  // namespace
}  // namespace pyr::test
