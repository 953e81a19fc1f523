/*
 * Tests the layer-2 vertical through a probe object and a test client: how it registers, how it
 * compares two port statuses, and what it answers to MAC table and runtime status requests. The
 * fixture builds one vertical and one client per test, and a test that needs the client's adapters
 * or messages calls Register first. PortStatus supplies the status messages, while captured log
 * records and the client's recorded sends show the outcome. One test also has protoc decode an
 * answer, to check it against the message definitions.
 */
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <utility>

#include "ShellCommand.h"
#include "TempPaths.h"
#include "TestVerticals.h"
#include "proto/agg_runtime_status.pb.h"

namespace vftest {
namespace {

using Ports = std::vector<std::pair<std::string, int>>;

// One entity per port, as the layer-2 getter builds them; "" as id adds an entity without a port part.
StatusPtr PortStatus(const Ports& ports) {
    auto status = boost::make_shared<agg::status::GenericRuntimeStatusUpdateMsg>();
    // For an empty id the state is ignored: calling mutable_logical_port_state would itself create
    // the port part that such an entity must lack.
    for (const auto& [id, state] : ports) {
        auto* entity = status->add_entity_status();
        if (!id.empty()) {
            entity->mutable_logical_port_state()->set_logical_port_id(id);
            entity->mutable_logical_port_state()->set_status(state);
        }
    }
    return status;
}

// Wall-clock milliseconds, comparable with a message's timestamp. Microseconds are cut, not
// rounded: 5 s and 250999 us give 5250.
uint64_t NowMs() {
    struct timeval now {};
    gettimeofday(&now, nullptr);
    return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_usec) / 1000;
}

class L2VerticalTest : public aggtest::AggTest {
protected:
    // After Register the vertical holds a counted reference to the client, so it is released here
    // for the client to be freed with the fixture. This also runs for tests that never registered
    // or have already released it.
    void TearDown() override {
        client_->Stop();
        vertical_->ReleaseClient();
        aggtest::AggTest::TearDown();
    }
    // Must stay declared before client_, whose initializer uses it; members are initialized in
    // declaration order.
    boost::shared_ptr<L2Probe> vertical_ = boost::make_shared<L2Probe>();
    boost::shared_ptr<aggtest::TestClient> client_ =
        boost::make_shared<aggtest::TestClient>(vertical_, boost::make_shared<aggtest::FakeStatusSource>());
};

TEST_F(L2VerticalTest, ItKeepsOneReferenceToItsClientAndBindsItsOperations) {
    EXPECT_STREQ(vertical_->GetName(), "AggSvc-L2-Switching");
    EXPECT_FALSE(vertical_->GetClient());
    // Counts are compared with this starting value rather than a fixed number, so references held
    // elsewhere do not matter.
    long before = client_.use_count();
    vertical_->Register(client_);
    EXPECT_EQ(vertical_->GetClient(), client_);
    EXPECT_EQ(client_.use_count(), before + 1);

    const std::string l2 = "quorin.pyr.agg_service.l2.";
    std::vector<std::string> payloads;
    // Each adapter is looked up by its full type name and run once; a count of 1 per operation
    // shows that no two names are bound to the same one.
    for (const char* type : {"HostLogicalPortStatusMsg", "MacTableMsg", "VtepTableMsg"}) {
        client_->GetPullAdapter(l2 + type)->RunVerticalCb({}, payloads);
    }
    EXPECT_EQ(vertical_->calls["portStatus"], 1);
    EXPECT_EQ(vertical_->calls["macTable"], 1);
    EXPECT_EQ(vertical_->calls["vtepTable"], 1);
    // The status adapter runs the base's comparer.
    EXPECT_TRUE(client_->GetGenericAdapter(l2 + "LogicalPortState")
                    ->CompareRuntimeStatus(PortStatus({{"p1", 1}}), PortStatus({{"p1", 1}})));

    vertical_->ReleaseClient();
    EXPECT_EQ(client_.use_count(), before);
}

TEST_F(L2VerticalTest, TheComparerLooksAtEachPortsStatusWhateverTheOrder) {
    struct Case {
        const char* name;
        Ports previous;
        Ports current;
        bool same;
    };
    // The comparison works on ids mapped to states. So {p1: 3} followed by {p1: 1} equals a single
    // {p1: 1}, and two entities without a port part equal one, as both give an empty map. A port
    // with state 0 is still an entry and differs from no port at all.
    const std::vector<Case> cases = {
        {"reordered", {{"p1", 1}, {"p2", 3}}, {{"p2", 3}, {"p1", 1}}, true},
        {"status changed", {{"p1", 1}, {"p2", 3}}, {{"p1", 1}, {"p2", 1}}, false},
        {"port added", {{"p1", 1}}, {{"p1", 1}, {"p2", 1}}, false},
        {"port removed", {{"p1", 1}, {"p2", 1}}, {{"p2", 1}}, false},
        {"id changed", {{"p1", 1}}, {{"p9", 1}}, false},
        {"listed twice, the last counts", {{"p1", 3}, {"p1", 1}}, {{"p1", 1}}, true},
        {"entities without a port part", {{"", 0}, {"", 0}}, {{"", 0}}, true},
        {"no port part against a port", {{"", 0}}, {{"p1", 0}}, false},
        {"absent status reads 0", {{"p1", 0}}, {{"p1", 0}}, true},
    };
    for (const Case& c : cases) {
        // Without this, a record left by an earlier differing case would satisfy the check for a
        // case that should log nothing.
        capture_.Clear();
        EXPECT_EQ(vertical_->LogicalPortStateGenericRuntimeDiff(PortStatus(c.previous), PortStatus(c.current)), c.same)
            << c.name;
        EXPECT_EQ(HasRecord("DEBUG", "", "[L2Exporter][LogicalPortStateGenericRuntimeDiff] has a diff"), !c.same)
            << c.name;
    }
    // The difference record is verbose only.
    pyr::Logger::logLevel = 4;
    capture_.Clear();
    // The result must still be a difference; only the log record disappears at this level.
    EXPECT_FALSE(vertical_->LogicalPortStateGenericRuntimeDiff(PortStatus({{"p1", 1}}), PortStatus({})));
    EXPECT_TRUE(capture_.Entries().empty());
}

TEST_F(L2VerticalTest, ANullStatusReadsAsOneWithoutPorts) {
    // The entry put in beforehand shows that a null status neither clears the caller's map nor
    // adds to it.
    std::map<std::string, int> ports{{"kept", 2}};
    vertical_->GetLogicalPortStatusMap(nullptr, ports);
    EXPECT_EQ(ports, (std::map<std::string, int>{{"kept", 2}}));
    EXPECT_TRUE(vertical_->LogicalPortStateGenericRuntimeDiff(nullptr, PortStatus({{"", 0}})));
    EXPECT_FALSE(vertical_->LogicalPortStateGenericRuntimeDiff(nullptr, PortStatus({{"p1", 1}})));
}

TEST_F(L2VerticalTest, TheDefaultMacTableAnswerIsOneNotSupportedMessage) {
    // The answer does not depend on the targets: none or three, exactly one message is appended,
    // and what the caller's list already held stays the same object.
    for (size_t targets : {0u, 3u}) {
        std::vector<boost::shared_ptr<PullTarget>> list;
        for (size_t i = 0; i < targets; ++i) {
            list.push_back(boost::make_shared<PullTarget>("port-" + std::to_string(i)));
        }
        auto earlier = boost::make_shared<agg::l2::LogicalPortMacTableMsg>();
        std::vector<boost::shared_ptr<agg::l2::LogicalPortMacTableMsg>> out{earlier};
        const uint64_t before = NowMs();
        vertical_->UpdateLogicalPortMacTable(list, out);
        // Fatal on purpose, since out[1] is read below.
        ASSERT_EQ(out.size(), 2u) << targets << " targets";
        EXPECT_EQ(out[0], earlier);
        const auto& msg = *out[1];
        EXPECT_EQ(msg.error().code(), 4);
        EXPECT_EQ(msg.error().text(), "Not supported in the host");
        EXPECT_GE(msg.timestamp(), before);
        // The time is bracketed by clock readings before and after the call, with two seconds of
        // slack on the upper side.
        EXPECT_LE(msg.timestamp(), NowMs() + 2000);
        EXPECT_EQ(msg.entries_size(), 0);
    }
}

TEST_F(L2VerticalTest, TheMacTableAnswerReadsBackWithTheMessageDefinitions) {
    vertical_->Register(client_);
    std::vector<std::string> payloads;
    client_->GetPullAdapter("quorin.pyr.agg_service.l2.LogicalPortMacTableMsg")->RunVerticalCb({}, payloads);
    ASSERT_EQ(payloads.size(), 1u);

    // The file is removed when this object goes out of scope, so it has to outlive the shell
    // command that reads it.
    const pyr::test::TempFile answer("pyr-mac-table", payloads[0]);
    ASSERT_FALSE(answer.path().empty());
    // protoc must be on the PATH. Its error output is merged into standard output, so a failed
    // decode shows its reason in the assertion messages.
    const std::string command = std::string("protoc --decode=quorin.pyr.agg_service.l2.LogicalPortMacTableMsg -I ") +
                                PYR_SOURCE_DIR + " " + PYR_SOURCE_DIR + "/proto/agg_l2.proto < " + answer.path() +
                                " 2>&1";
    pyr::test::ShellResult decoded = pyr::test::RunShell(command);
    const std::string& text = decoded.out;
    EXPECT_EQ(decoded.status, 0) << text;
    EXPECT_NE(text.find("timestamp: "), std::string::npos) << text;
    // Matches protoc's text format literally, with two-space indents and the fields in this order.
    EXPECT_NE(text.find("error {\n  code: 4\n  text: \"Not supported in the host\"\n}"), std::string::npos) << text;
}

TEST_F(L2VerticalTest, ARuntimeStatusRequestIsAnsweredWithThePortStates) {
    // Set before the request is processed, as this is the status the answer is expected to carry.
    vertical_->status = PortStatus({{"p1", 1}, {"p2", 3}});
    vertical_->Register(client_);
    ASSERT_EQ(client_->SetupAggServiceClient(nullptr, nullptr), 0);

    quorin::pyr::agg_service::messaging::GenericRuntimeStatusRequestMsg request;
    request.set_target_type("quorin.pyr.agg_service.l2.LogicalPortState");
    const std::string bytes = request.SerializeAsString();
    MsgMetadata metadata("quorin.pyr.agg_service.messaging.GenericRuntimeStatusRequestMsg", "corr-1", "mp");
    client_->ProcessReceivedMessage(bytes.data(), static_cast<int>(bytes.size()), &metadata);

    auto sent = client_->sender->WaitFor(1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].typeId, "quorin.pyr.agg_service.messaging.GenericRuntimeStatusResponseMsg");
    // The answer repeats the request's correlation id, which ties the two together.
    EXPECT_EQ(sent[0].correlationId, "corr-1");
    quorin::pyr::agg_service::messaging::GenericRuntimeStatusResponseMsg response;
    ASSERT_TRUE(response.ParseFromString(sent[0].payload));
    EXPECT_TRUE(response.status_present());
    // The response carries the status as serialized bytes, so a second parse is needed to reach
    // the ports, which keep the order they were added in.
    agg::status::GenericRuntimeStatusUpdateMsg status;
    ASSERT_TRUE(status.ParseFromString(response.status()));
    ASSERT_EQ(status.entity_status_size(), 2);
    EXPECT_EQ(status.entity_status(0).logical_port_state().logical_port_id(), "p1");
    EXPECT_EQ(status.entity_status(0).logical_port_state().status(), 1);
    EXPECT_EQ(status.entity_status(1).logical_port_state().logical_port_id(), "p2");
    EXPECT_EQ(status.entity_status(1).logical_port_state().status(), 3);
}

}  // namespace
}  // namespace vftest
