/*
 * Runs the IP reputation service end to end: flow records go into the table singleton, and a
 * remote call through a simulated proxy reads them back as a report. The fixture starts the proxy,
 * the server thread and a client in that order, each waiting for the one before, and takes them
 * down from the client's side. The cases depend on one distinction: a report whose maximum exceeds
 * the number of entries marks them as reported, while a smaller or equal maximum leaves the table
 * as it was.
 */
#include <gtest/gtest.h>

#include <boost/optional.hpp>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "Eventually.h"
#include "LogCapture.h"
#include "PrivateNetwork.h"
#include "TarnRecordBuilder.h"
#include "core/UuidMsg.h"
#include "dfw/CTarnIpReputationTable.h"
#include "dfw/IpReputationDataService.h"
#include "platform/rpc/AsioPyrProvider.h"
#include "platform/rpc/ConnectionManager.h"
#include "rpc/IpReputationDataRpc.h"
#include "rpc/StubCreator.h"
#include "sim/snproxy/SNProxySim.h"

namespace pyr::dfw::test {
namespace {

// Initialized before main runs the tests, and so before the fixture starts a thread. SetUp refuses
// to go on when it failed, since the proxy uses fixed ports.
const bool inPrivateNetwork = pyr::test::EnterPrivateNetwork();

using pyr::test::Eventually;
using pyr::test::FlowRecordBuilder;
using quorin::pyr::firewall::IpReputationDataRequestMsg;
using quorin::pyr::firewall::IpReputationDataResponseMsg;
using quorin::pyr::firewall::IpReputationDataRpc;

// The same 16 bytes in two spellings: blanks between bytes with one dash in the middle as the flow
// side passes it, and the 8-4-4-4-12 form expected in the answer.
constexpr const char* kVmId = "42 1c 5b 7e 8f 2a 3b 4c-5d 6e 7f 80 91 a2 b3 c4";
constexpr const char* kVmUuid = "421c5b7e-8f2a-3b4c-5d6e-7f8091a2b3c4";

// The table's clock stands still, so a first seen time can be compared for equality.
uint64_t now = 1700000000000ull;
uint64_t Clock() { return now; }

// Turns the asynchronous call into a blocking one. Callbacks store the message and the status
// under the mutex, and a code of -1 stands for a call that has not ended, which is why the wait
// tests for 0 or more.
class Answer : public pyr::rpc::CallObserver<IpReputationDataResponseMsg> {
public:
    void Next(const IpReputationDataResponseMsg& message) override {
        std::lock_guard<std::mutex> lock(mutex_);
        response_ = message;
    }
    void CallStatus(const pyr::rpc::Status& status) override {
        std::lock_guard<std::mutex> lock(mutex_);
        code_ = status.code();
        done_.notify_all();
    }
    // The call's status code once it ended, -1 when it did not within 10 s.
    int Wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate is checked before sleeping, so a status that arrived before Wait was
        // entered is not lost.
        done_.wait_for(lock, std::chrono::seconds(10), [&] { return code_ >= 0; });
        return code_;
    }
    IpReputationDataResponseMsg Response() {
        std::lock_guard<std::mutex> lock(mutex_);
        return response_;
    }

private:
    std::mutex mutex_;
    std::condition_variable done_;
    int code_ = -1;
    IpReputationDataResponseMsg response_;
};

// The management plane's side: the proxy's forwarding gateway on 4096 and a caller of "pyr://ip-reputation".
class IpReputationServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(inPrivateNetwork);
        // The table is one object for the whole process; entries of an earlier case would change
        // the counts of this one.
        CTarnIpReputationTable::GetInstance()->ResetForTest();
        CTarnIpReputationTable::SetClockForTest(&Clock);
        proxy_ = std::make_unique<sim::SNProxySim>("tcp://127.0.0.1:5001", "tcp://127.0.0.1:4096");
        ASSERT_TRUE(proxy_->Start());
        // The server call blocks, so it gets a thread of its own; TearDown tells it to stop and
        // then joins it.
        server_ = std::thread([] { RunIpReputationDataServer(0); });
        // The stub below is addressed to this peer by name, so the proxy has to know it first.
        ASSERT_TRUE(Eventually([&] { return proxy_->KnowsPeer("ip-reputation"); }));

        client_.RunAsync(1);
        manager_ = std::make_unique<pyr::rpc::ConnectionManager>(client_.rpc());
        pyr::rpc::ConnectionParams params;
        params.retryPolicy = pyr::RetryPolicy(5);
        params.rpcConnectionOptions =
            pyr::rpc::RpcConnectionOptions(pyr::rpc::RpcConnectionOptions::Gateway(true, true));
        // Runs on the client provider's thread while this one polls the flag, hence the atomic.
        params.onConnectionUp = [this](const pyr::rpc::ConnectionInfo&) { connected_ = true; };
        manager_->RequestConnection(pyr::net::Endpoint("tcp://127.0.0.1:4096"), params);
        ASSERT_TRUE(Eventually([&] { return connected_.load(); }));
        std::mutex mutex;
        std::condition_variable made;
        // Kept apart from stub_, because creation may also end with an empty optional. The wait
        // then ends at once and the assertion below reports it, instead of sitting out the 20
        // seconds.
        bool done = false;
        client_.rpc().stub_factory().CreateStub<IpReputationDataRpc::Stub>(
            "mp", "pyr://ip-reputation", pyr::rpc::ClientContext(), pyr::RetryPolicy(10, 100, 2.0, 0), 10000,
            pyr::rpc::RpcChannelOptions(),
            [&](const boost::optional<IpReputationDataRpc::Stub>& stub, pyr::rpc::StubCreationStatus) {
                std::lock_guard<std::mutex> lock(mutex);
                stub_ = stub;
                done = true;
                made.notify_all();
            });
        std::unique_lock<std::mutex> lock(mutex);
        made.wait_for(lock, std::chrono::seconds(20), [&] { return done; });
        ASSERT_TRUE(stub_);
    }
    // The stub and the connection manager come from the client's provider, so they go before it
    // stops. The proxy outlives both sides that talk through it. This also runs after a SetUp that
    // failed half way, when the server thread may not exist; a thread left joinable would
    // terminate the process on destruction.
    void TearDown() override {
        stub_.reset();
        manager_.reset();
        client_.StopAndWait(true);
        StopIpReputationDataServerForTest();
        if (server_.joinable()) server_.join();
        proxy_.reset();
        CTarnIpReputationTable::SetClockForTest(nullptr);
        CTarnIpReputationTable::GetInstance()->ResetForTest();
    }

    // One call; its status code and answer.
    std::pair<int, IpReputationDataResponseMsg> Call(uint32_t max) {
        IpReputationDataRequestMsg request;
        request.set_max_records(max);
        Answer answer;
        stub_->IpReputationData(pyr::rpc::ClientContext(), request, &answer);
        int code = answer.Wait();
        return {code, answer.Response()};
    }
    // Hands over one record. The bytes live in a local string, so the pointer is valid for this
    // call only.
    static void Add(const FlowRecordBuilder& flow, const char* vm = kVmId) {
        std::string bytes = flow.Build();
        CTarnIpReputationTable::GetInstance()->AddRecords(reinterpret_cast<const TarnFlowRecord*>(bytes.data()), 1, vm);
    }
    static std::vector<std::string> Addresses(const IpReputationDataResponseMsg& response) {
        std::vector<std::string> out;
        for (const auto& record : response.records()) out.push_back(record.malicious_ip());
        return out;
    }
    static size_t TableSize() { return CTarnIpReputationTable::GetInstance()->GetRecordCount(nullptr); }

    std::unique_ptr<sim::SNProxySim> proxy_;
    std::thread server_;
    pyr::AsioPyrProvider client_;
    std::unique_ptr<pyr::rpc::ConnectionManager> manager_;
    boost::optional<IpReputationDataRpc::Stub> stub_;
    std::atomic<bool> connected_{false};
};

TEST_F(IpReputationServiceTest, MaximaAndLeftOutCounts) {
    // Three entries; the third flow has ended, so a report that marks it removes it.
    Add(FlowRecordBuilder::MaliciousTcp(1, "10.0.0.1", "192.168.0.1"));
    Add(FlowRecordBuilder::MaliciousTcp(2, "10.0.0.2", "192.168.0.1"));
    Add(FlowRecordBuilder::MaliciousTcp(3, "10.0.0.3", "192.168.0.1").State(2));
    ASSERT_EQ(TableSize(), 3u);
    struct Step {
        uint32_t max;
        std::vector<std::string> addresses;
        bool hasLeftOut;
        uint32_t leftOut;
        size_t tableAfter;
    } steps[] = {
        {0, {}, true, 3, 3},
        {2, {"10.0.0.1", "10.0.0.2"}, true, 1, 3},
        {2, {"10.0.0.1", "10.0.0.2"}, true, 1, 3},
        {3, {"10.0.0.1", "10.0.0.2", "10.0.0.3"}, false, 0, 3},
        {10, {"10.0.0.1", "10.0.0.2", "10.0.0.3"}, false, 0, 2},
    };
    // The repeated maximum of 2 gives the same answer twice, so a partial report consumes nothing.
    // At 3 all entries fit and the left-out field is absent, yet the table keeps all three; only
    // at 10 does the ended flow go, leaving 2.
    for (const Step& step : steps) {
        auto [code, response] = Call(step.max);
        ASSERT_EQ(code, 0) << step.max;
        EXPECT_EQ(Addresses(response), step.addresses) << step.max;
        EXPECT_EQ(response.has_records_left_out(), step.hasLeftOut) << step.max;
        EXPECT_EQ(response.records_left_out(), step.leftOut) << step.max;
        EXPECT_EQ(TableSize(), step.tableAfter) << step.max;
    }
}

TEST_F(IpReputationServiceTest, AllowedPacketsSinceThePreviousReport) {
    auto flow = [](uint64_t packets) {
        return FlowRecordBuilder::MaliciousTcp(7, "203.0.113.9", "192.168.0.1").Packets(packets, 0);
    };
    // Pairs of the flow's running packet count and the number expected in the report. 15 after 10
    // gives 5; 3 is below the previous 15, so it is taken as a fresh count and reported whole.
    uint64_t expected[][2] = {{10, 10}, {15, 5}, {3, 3}};
    for (const auto& [packets, allowed] : expected) {
        Add(flow(packets));
        // A maximum of 10 exceeds the single entry, so each report marks it and becomes the base
        // for the next difference.
        auto [code, response] = Call(10);
        ASSERT_EQ(code, 0);
        ASSERT_EQ(response.records_size(), 1);
        const auto& record = response.records(0);
        EXPECT_EQ(record.allowed_packets(), allowed) << packets;
        EXPECT_EQ(record.blocked_packets(), 0u);
        EXPECT_EQ(record.malicious_ip(), "203.0.113.9") << "the flow record's byte order";
        EXPECT_EQ(record.threat_mask(), 0x4u);
        EXPECT_EQ(record.first_seen_time(), now);
        EXPECT_EQ(pyr::UuidMsgToString(record.vm_id()), kVmUuid);
    }
}

TEST_F(IpReputationServiceTest, BlockedPacketsStartAgainOnlyAfterAMarkingReport) {
    // With this flag the 10 packets are reported as blocked and none as allowed.
    Add(FlowRecordBuilder::MaliciousTcp(9, "198.51.100.7", "192.168.0.1").Flags(0x01).Packets(10, 0));
    // (maximum, blocked packets reported): a maximum up to the entry count marks nothing.
    std::pair<uint32_t, uint64_t> steps[] = {{1, 10}, {1, 10}, {10, 10}, {10, 0}};
    for (const auto& [max, blocked] : steps) {
        auto [code, response] = Call(max);
        ASSERT_EQ(code, 0);
        ASSERT_EQ(response.records_size(), 1) << max;
        EXPECT_EQ(response.records(0).blocked_packets(), blocked) << max;
        EXPECT_EQ(response.records(0).allowed_packets(), 0u);
    }
}

TEST_F(IpReputationServiceTest, AVmTextThatIsNoUuidEndsOnlyThatCall) {
    Add(FlowRecordBuilder::MaliciousTcp(1, "10.0.0.1", "192.168.0.1"),
        "zz zz zz zz zz zz zz zz-zz zz zz zz zz zz zz zz");
    auto [code, response] = Call(10);
    EXPECT_EQ(code, 2) << "the runtime's answer to a throwing handler";
    // Drops the bad entry. The next call uses the same stub and server thread, which shows that
    // both outlived the failure.
    CTarnIpReputationTable::GetInstance()->ResetForTest();
    Add(FlowRecordBuilder::MaliciousTcp(2, "10.0.0.2", "192.168.0.1"));
    auto [next, answer] = Call(10);
    EXPECT_EQ(next, 0);
    EXPECT_EQ(Addresses(answer), std::vector<std::string>{"10.0.0.2"});
}

}  // namespace
}  // namespace pyr::dfw::test
