/*
 * Exercises IPFIX collector configurations, their manager and the ops stack probe, mostly against
 * real UDP receivers on loopback. A typical test applies a configuration message, opens the
 * sockets, sends messages through the configuration and reads what arrives; log lines, ruleset
 * files and recorded refresh commands show the side effects. Firewall work runs as jobs on a
 * shared queue, so tests let that queue settle before they check rulesets or files. Ruleset
 * indexes come from a counter that the collectors share, which is why the order of their creation
 * decides the file names.
 */
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <future>
#include <optional>

#include "Eventually.h"
#include "FileSizeLimit.h"
#include "IpfixTestHost.h"
#include "LogCapture.h"
#include "ipfix/IpfixClock.h"
#include "ipfix/OpsNetstack.h"
#include "ipfix/TarnIpfixCollectorConfig.h"

namespace pyr::test {
namespace {

using ipfix::CTarnIpfixCollectorConfig;
using ipfix::CTarnIpfixCollectorManager;

constexpr uint32_t kLoopback = 0x7f000001;
// The fixture's clock returns this value, so the export time at offset 4 of a sent header can be
// compared exactly.
constexpr time_t kNow = 1700000000;

time_t FixedClock() { return kNow; }

// An unsent message as the packet leaves it: host-order header, `records` data records, then filler.
std::vector<uint8_t> UnsentMessage(uint32_t records, uint32_t domain, uint16_t length = 64) {
    std::vector<uint8_t> message(length, 0xab);
    uint16_t version = 10;
    // The export time starts as zero; a received header must carry the clock's time instead, which
    // shows that Send filled it in.
    uint32_t zero = 0;
    std::memcpy(&message[0], &version, 2);
    std::memcpy(&message[2], &length, 2);
    std::memcpy(&message[4], &zero, 4);
    // The record count sits where the sent header carries the sequence number. Two messages of 7
    // records in one domain therefore leave with 0 and then 7 at this offset, not with 7 and 7.
    std::memcpy(&message[8], &records, 4);
    std::memcpy(&message[12], &domain, 4);
    return message;
}

// Builds a fresh buffer for each call, so nothing that Send writes into a header can carry over to
// the next message. The domain goes in twice, in the header and as the argument, and both must
// agree.
int Send(CTarnIpfixCollectorConfig& config, uint32_t records, uint32_t domain, bool isTemplate = false) {
    std::vector<uint8_t> message = UnsentMessage(records, domain);
    return config.Send(message.data(), static_cast<int>(message.size()), isTemplate, domain);
}

// fcntl fails on a closed descriptor. The check is about the number alone: if another open took
// the same number in the meantime, it would answer true.
bool SocketOpen(int fd) { return fd >= 0 && fcntl(fd, F_GETFD) != -1; }

// Adds the fixed clock to the base fixture's host. The clock is set after the base is up and taken
// back before the base goes down, so it does not outlast the test.
class IpfixCollectorTest : public IpfixTestHost {
protected:
    void SetUp() override {
        IpfixTestHost::SetUp();
        ipfix::SetIpfixClockForTest(FixedClock);
    }
    void TearDown() override {
        ipfix::SetIpfixClockForTest(nullptr);
        IpfixTestHost::TearDown();
    }

    // A configuration of the receivers' ports, with their sockets open.
    std::shared_ptr<CTarnIpfixCollectorConfig> Configure(const std::vector<UdpReceiver*>& receivers) {
        std::vector<CollectorAddress> addresses;
        for (auto* r : receivers) addresses.push_back({kLoopback, r->Port()});
        auto config = std::make_shared<CTarnIpfixCollectorConfig>();
        EXPECT_EQ(config->Apply(CollectorConfigMsg(1, 2, addresses)), 0);
        // Apply creates the collectors but opens no sockets; without this call the sends would
        // only count errors.
        config->CreateMissingSockets();
        return config;
    }

    // Installs the rulesets of the collectors that have none yet: a template that leaves before its collector's
    // ruleset is installed counts as missed.
    void InstallRulesets(CTarnIpfixCollectorConfig& config) {
        for (const auto& collector : config.GetCollectors()) {
            if (!collector->IsRulesetInstalled()) collector->EnableFirewallRuleset();
        }
        // EnableFirewallRuleset posts a job and returns. The ruleset counts as installed only
        // after that job and its refresh have finished, so the queue must settle before a template
        // is sent.
        SettleRulesets();
    }
};

TEST_F(IpfixCollectorTest, TemplateMessagesGoOutForANewDomainAndEveryThirtiethRequest) {
    UdpReceiver receiver;
    auto config = Configure({&receiver});
    InstallRulesets(*config);
    // The new collector forces the first template; use it up on another domain.
    Send(*config, 0, 99, true);
    ASSERT_FALSE(receiver.Receive().empty());

    std::vector<int> sentAt;
    // 61 requests numbered 0 to 60 cover two full periods of thirty: the counter sends at 0, 30
    // and 60, and the other 58 requests send nothing.
    for (int request = 0; request < 61; ++request) {
        Send(*config, 0, 7, true);
        if (!receiver.Empty()) {
            sentAt.push_back(request);
            receiver.Receive();
        }
    }
    EXPECT_EQ(sentAt, (std::vector<int>{0, 30, 60}));
    // The counter holds the number of the last request, starting from 0, so 61 requests leave 60.
    EXPECT_EQ(config->GetTemplateCounters().at(7), 60u);
    EXPECT_EQ(config->GetTemplateCounter(), 60u);  // the lowest domain, 7
}

TEST_F(IpfixCollectorTest, AddingACollectorForcesTheNextTemplateAndKeepsTheCounters) {
    UdpReceiver first;
    UdpReceiver second;
    auto config = Configure({&first});
    InstallRulesets(*config);
    Send(*config, 0, 7, true);  // counter 0: sent
    Send(*config, 0, 7, true);  // counter 1: not sent
    first.Receive();
    ASSERT_TRUE(first.Empty());

    // Lists the first collector again beside the new one. The known collector stays as it is, and
    // only the second port is an addition.
    ASSERT_EQ(config->Apply(CollectorConfigMsg(1, 2, {{kLoopback, first.Port()}, {kLoopback, second.Port()}})), 0);
    config->CreateMissingSockets();
    InstallRulesets(*config);
    Send(*config, 0, 7, true);  // counter 2, forced
    EXPECT_FALSE(first.Receive().empty());
    EXPECT_FALSE(second.Receive().empty());
    Send(*config, 0, 7, true);  // counter 3: not sent
    EXPECT_TRUE(first.Empty());
    EXPECT_TRUE(second.Empty());
    // Four requests leave 3. Had the addition started the count again, the two requests after it
    // would have left 1.
    EXPECT_EQ(config->GetTemplateCounters().at(7), 3u);
}

// A template message that did not reach a collector goes to it again before its next data of that domain, at
// the next template request or right before the data itself.
TEST_F(IpfixCollectorTest, TemplatesThatMissedACollectorReachItBeforeItsNextData) {
    constexpr uint16_t kTemplateLength = 40;  // tells the two kinds apart at the receiver (data: 64)
    auto sendTemplate = [](CTarnIpfixCollectorConfig& config, uint32_t domain) {
        std::vector<uint8_t> message = UnsentMessage(0, domain, kTemplateLength);
        config.Send(message.data(), static_cast<int>(message.size()), true, domain);
    };
    // Three ways for a template to miss its collector: no socket is open yet, the socket refuses
    // the send, or the message leaves before the ruleset that opens the port is installed.
    enum Loss { kSocketOpensLate, kFailedSend, kBeforeRuleset };
    struct Case {
        const char* name;
        Loss loss;      // kBeforeRuleset: both arrive, while the refresh that opens the port hangs
        bool dataNext;  // else: the next template request (not one the counter sends) comes first
    };
    const std::vector<Case> cases = {
        {"socket opens late, then a template request", kSocketOpensLate, false},
        {"socket opens late, then data", kSocketOpensLate, true},
        {"failed send, then a template request", kFailedSend, false},
        {"failed send, then data", kFailedSend, true},
        {"sent before the ruleset is installed, then a template request", kBeforeRuleset, false},
        {"sent before the ruleset is installed, then data", kBeforeRuleset, true},
    };
    // Sending on a socket shut down for writing can raise SIGPIPE, whose default action would end
    // the test process. Ignored, the failure shows up only as an EPIPE error that the collector
    // counts.
    signal(SIGPIPE, SIG_IGN);
    const std::string hang = root_ + "/var/run/hyvcli.hang";
    std::filesystem::create_directories(root_ + "/var/run");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UdpReceiver receiver;
        auto config = std::make_shared<CTarnIpfixCollectorConfig>();
        ASSERT_EQ(config->Apply(CollectorConfigMsg(1, 2, {{kLoopback, receiver.Port()}})), 0);
        auto collector = config->GetCollectors().front();
        // In the late case the first template and data are sent with no socket at all; the sockets
        // are created further down.
        if (c.loss != kSocketOpensLate) config->CreateMissingSockets();
        if (c.loss == kFailedSend) shutdown(collector->GetSocketForTest(), SHUT_WR);  // every send: EPIPE
        // Ends the hang even when an assertion leaves the round early. It is declared after the
        // collector and so destroyed before it, which lets the queue move on before the collector
        // goes. The error_code form is used because a destructor must not throw.
        struct EndHang {
            std::string path;
            ~EndHang() {
                std::error_code ec;
                std::filesystem::remove(path, ec);
            }
        } endHang{c.loss == kBeforeRuleset ? hang : ""};
        // The file has to exist before the first send, because that send posts the job whose
        // refresh is to hang.
        if (c.loss == kBeforeRuleset) std::ofstream(hang).close();
        sendTemplate(*config, 7);  // the domain's first request: sent, and lost
        Send(*config, 3, 7);       // lost as well, after the templates tried again on an open socket
        if (c.loss == kBeforeRuleset) {
            // Loopback delivers without a ruleset, so three messages arrive: the requested
            // template, the same template again ahead of the data, and the data. The repeat
            // happens because a template sent before the ruleset is installed counts as missed,
            // although no send failed.
            EXPECT_EQ(collector->GetSendErrors(), 0u);
            EXPECT_EQ(receiver.Receive().size(), kTemplateLength);
            EXPECT_EQ(receiver.Receive().size(), kTemplateLength);
            EXPECT_EQ(receiver.Receive().size(), 64u);
            EXPECT_FALSE(collector->IsRulesetInstalled());
            std::filesystem::remove(hang);
        } else {
            // Without a socket there are two errors, one for the template and one for the data, as
            // no repeat is tried. With the shut-down socket there are three: the template, its
            // repeat before the data, and the data.
            EXPECT_EQ(collector->GetSendErrors(), c.loss == kSocketOpensLate ? 2u : 3u);
        }
        EXPECT_TRUE(receiver.Empty());
        // The sends above asked for the ruleset in each of the cases; once the job is done, a
        // template sent from here on counts as delivered.
        SettleRulesets();
        ASSERT_TRUE(collector->IsRulesetInstalled());
        // Replaces the shut-down socket in the failed-send case and gives the late case its first
        // one. The collectors stay the same objects, so their sequence numbers and missed
        // templates survive the reopening.
        config->CloseSockets();
        config->CreateMissingSockets();

        if (c.dataNext) {
            ASSERT_EQ(Send(*config, 2, 7), 0);
        } else {
            // This is request 1 of the domain, which the counter would not send. The template goes
            // out only because the collector missed the earlier one.
            sendTemplate(*config, 7);
            ASSERT_TRUE(receiver.Receive().size() == kTemplateLength);
            Send(*config, 2, 7);
        }
        std::vector<uint8_t> first = receiver.Receive();
        // A second message is due only when data came next, as the template and the data then
        // arrive as a pair.
        std::vector<uint8_t> second = receiver.Receive(c.dataNext ? 5000 : 0);
        if (c.dataNext) {
            ASSERT_EQ(first.size(), kTemplateLength);
            EXPECT_EQ(ReadU32(first, 8), 3u);  // the next sequence number, which a template does not advance
            EXPECT_EQ(ReadU32(first, 12), 7u);
            ASSERT_EQ(second.size(), 64u);
        } else {
            ASSERT_EQ(first.size(), 64u);  // the data alone: its domain's templates arrived before
            EXPECT_TRUE(second.empty());
        }
        // The first 3 records count together with the 2 just sent, whether or not they reached the
        // receiver. Lost records thus leave a gap in the sequence numbers.
        EXPECT_EQ(collector->GetSequenceNumber(7), 5u);

        // Once the templates arrived, data goes alone and the counter alone sends templates again.
        Send(*config, 1, 7);
        EXPECT_EQ(receiver.Receive().size(), 64u);
        // Request 1 or 2 of the domain, depending on the case: neither is a multiple of thirty and
        // nothing is missed any more, so nothing is sent.
        sendTemplate(*config, 7);
        EXPECT_TRUE(receiver.Empty());
    }
}

// A collector that goes away refuses what is sent to it; once back, it gets the templates before its next data,
// without waiting for the periodic template request.
TEST_F(IpfixCollectorTest, ACollectorBackFromAnOutageGetsTheTemplatesBeforeItsNextData) {
    constexpr uint16_t kTemplateLength = 40;  // data: 64
    LogCapture log;
    std::vector<uint8_t> templates = UnsentMessage(0, 7, kTemplateLength);
    auto receiver = std::make_unique<UdpReceiver>();
    // Kept because the receiver is destroyed and built again on the same port; a new port would be
    // another collector.
    const uint16_t port = receiver->Port();
    auto config = Configure({receiver.get()});
    auto collector = config->GetCollectors().front();
    // Must come before the template, or the template would count as missed and be repeated before
    // the first data, which would break the two size checks below.
    InstallRulesets(*config);
    config->Send(templates.data(), kTemplateLength, true, 7);
    Send(*config, 1, 7);
    ASSERT_EQ(receiver->Receive().size(), kTemplateLength);
    ASSERT_EQ(receiver->Receive().size(), 64u);

    // Down: the port-unreachable replies fail later sends, which are counted.
    receiver.reset();
    // The port-unreachable reply to one send is reported on a later one, so the first send after
    // the receiver is gone may still succeed. Sending is repeated until an error is counted.
    ASSERT_TRUE(Eventually([&] {
        Send(*config, 1, 7);
        return collector->GetSendErrors() > 0;
    }));
    EXPECT_TRUE(log.Contains("ipfix:Failed to send to 127.0.0.1 for msg(len=64), error: Connection refused"));

    // Back on the same port: the first data it gets comes after the templates.
    receiver = std::make_unique<UdpReceiver>(port);
    // Another socket could have taken the port while it was free; then nothing below would be
    // meaningful.
    ASSERT_TRUE(receiver->Bound());
    // An error still pending from the outage can fail the first send, so data is sent until
    // something arrives. What arrives first must still be the template, however many tries it
    // took.
    ASSERT_TRUE(Eventually([&] {
        Send(*config, 1, 7);
        return !receiver->Empty();
    }));
    EXPECT_EQ(receiver->Receive().size(), kTemplateLength);
    EXPECT_EQ(receiver->Receive().size(), 64u);
}

TEST_F(IpfixCollectorTest, AddingACollectorForcesTheTemplatesOfEveryDomain) {
    UdpReceiver first;
    UdpReceiver second;
    auto config = Configure({&first});
    InstallRulesets(*config);
    // Request 0 of each domain goes out and request 1 does not, so two messages wait at the first
    // receiver, one for domain 7 and one for domain 8.
    for (int request = 0; request < 2; ++request) {
        for (uint32_t domain : {7u, 8u}) Send(*config, 0, domain, true);
    }
    first.Receive();
    first.Receive();
    ASSERT_TRUE(first.Empty());

    ASSERT_EQ(config->Apply(CollectorConfigMsg(1, 2, {{kLoopback, first.Port()}, {kLoopback, second.Port()}})), 0);
    config->CreateMissingSockets();
    InstallRulesets(*config);
    // Each domain is at request 2 here, which the counter alone would not send. Both go out, to
    // the old collector as well as the new one, so the forced template is remembered per domain
    // and not used up by the first that asks.
    for (uint32_t domain : {7u, 8u}) {
        SCOPED_TRACE(domain);
        Send(*config, 0, domain, true);
        for (UdpReceiver* receiver : {&first, &second}) {
            std::vector<uint8_t> message = receiver->Receive();
            ASSERT_EQ(message.size(), 64u);
            EXPECT_EQ(ReadU32(message, 12), domain);
        }
    }
    for (uint32_t domain : {7u, 8u}) Send(*config, 0, domain, true);
    EXPECT_TRUE(first.Empty());
    EXPECT_TRUE(second.Empty());
    // Four requests per domain, numbered 0 to 3; the forced one counts like the others.
    EXPECT_EQ(config->GetTemplateCounters(), (std::map<uint32_t, uint64_t>{{7, 3}, {8, 3}}));
}

TEST_F(IpfixCollectorTest, SendCompletesTheHeaderAndAdvancesEveryCollectorByTheRecordCount) {
    UdpReceiver withSocket;
    UdpReceiver withoutSocket;
    auto config = std::make_shared<CTarnIpfixCollectorConfig>();
    ASSERT_EQ(
        config->Apply(CollectorConfigMsg(1, 2, {{kLoopback, withSocket.Port()}, {kLoopback, withoutSocket.Port()}})),
        0);
    auto collectors = config->GetCollectors();
    // Only the first collector gets a socket, so each Send below meets a working and a socketless
    // collector at once.
    collectors.front()->createSocket();
    ASSERT_TRUE(collectors.front()->HasSocket());
    ASSERT_FALSE(collectors.back()->HasSocket());

    // Send returns 0 although the second collector has no socket; that failure shows only in the
    // collector's error count.
    ASSERT_EQ(Send(*config, 7, 5), 0);
    // The first send posted the ruleset job. If the template below left before that job was done,
    // it would count as missed and be repeated ahead of the next data, adding a message that the
    // byte count does not expect.
    SettleRulesets();
    std::vector<uint8_t> first = withSocket.Receive();
    ASSERT_EQ(first.size(), 64u);
    EXPECT_EQ(ReadU16(first, 0), 10);
    EXPECT_EQ(ReadU16(first, 2), 64);
    EXPECT_EQ(ReadU32(first, 4), static_cast<uint32_t>(kNow));
    EXPECT_EQ(ReadU32(first, 8), 0u);
    EXPECT_EQ(ReadU32(first, 12), 5u);

    Send(*config, 0, 5, true);  // a template message advances nothing
    withSocket.Receive();
    ASSERT_EQ(Send(*config, 7, 5), 0);
    std::vector<uint8_t> second = withSocket.Receive();
    ASSERT_EQ(second.size(), 64u);
    // The header carries the number of records sent before this message: 7 from the first data
    // message, and none from the template.
    EXPECT_EQ(ReadU32(second, 8), 7u);

    // 7 + 7 for both collectors: the one without a socket advances too, though it sent nothing.
    for (const auto& collector : collectors) EXPECT_EQ(collector->GetSequenceNumber(5), 14u);
    // Two data messages and one template of 64 bytes make 192.
    EXPECT_EQ(collectors.front()->GetBytesSent(), 3u * 64u);
    EXPECT_EQ(collectors.front()->GetSendErrors(), 0u);
    EXPECT_EQ(collectors.back()->GetBytesSent(), 0u);
    // One error for each of the three messages, since there was no socket to send them on.
    EXPECT_EQ(collectors.back()->GetSendErrors(), 3u);
}

TEST_F(IpfixCollectorTest, SequenceNumbersAreCountedPerObservationDomain) {
    UdpReceiver receiver;
    auto config = Configure({&receiver});
    Send(*config, 3, 20);
    Send(*config, 5, 10);
    Send(*config, 2, 20);
    receiver.Receive();
    receiver.Receive();
    std::vector<uint8_t> third = receiver.Receive();
    ASSERT_EQ(third.size(), 64u);
    EXPECT_EQ(ReadU32(third, 8), 3u);  // domain 20's own count, not 8
    auto collector = config->GetCollectors().front();
    // Domain 20 had 3 and then 2 records, domain 10 had 5 at once, so the two counts are equal
    // here although they are kept apart.
    EXPECT_EQ(collector->GetSequenceNumber(20), 5u);
    EXPECT_EQ(collector->GetSequenceNumber(10), 5u);
    EXPECT_EQ(collector->GetSequenceNumber(), 5u);  // the lowest domain, 10
    Send(*config, 4, 1);
    // Domain 1 has become the lowest known domain, so the call without an argument now answers
    // with its 4 records.
    EXPECT_EQ(collector->GetSequenceNumber(), 4u);
}

TEST_F(IpfixCollectorTest, ReapplyingTheSameConfigurationKeepsSocketsSequencesAndFiles) {
    UdpReceiver a;
    UdpReceiver b;
    auto config = Configure({&a, &b});
    Send(*config, 4, 1);
    SettleRulesets();
    auto before = config->GetCollectors();
    std::vector<int> sockets;
    for (const auto& c : before) sockets.push_back(c->GetSocketForTest());
    size_t refreshes = RefreshCalls().size();
    // One refresh for each collector's ruleset. This is the baseline for the check that applying
    // the same configuration again refreshes nothing.
    ASSERT_EQ(refreshes, 2u);

    ASSERT_EQ(config->Apply(CollectorConfigMsg(1, 2, {{kLoopback, a.Port()}, {kLoopback, b.Port()}})), 0);
    auto after = config->GetCollectors();
    // Compares pointers: the very same collector objects must still be in place, in the same
    // order, not new ones with equal addresses.
    ASSERT_EQ(after, before);
    size_t i = 0;
    for (const auto& c : after) {
        EXPECT_EQ(c->GetSocketForTest(), sockets[i++]);
        EXPECT_EQ(c->GetSequenceNumber(1), 4u);
        EXPECT_TRUE(c->IsRulesetInstalled());
    }
    EXPECT_TRUE(std::filesystem::exists(RulesetFile(0)));
    EXPECT_TRUE(std::filesystem::exists(RulesetFile(1)));
    EXPECT_EQ(RefreshCalls().size(), refreshes);
}

TEST_F(IpfixCollectorTest, RemovingAnAddressClosesItsSocketRemovesItsFileAndRefreshes) {
    UdpReceiver a;
    UdpReceiver b;
    auto config = Configure({&a, &b});
    Send(*config, 1, 1);
    SettleRulesets();
    // Keeps the descriptor's number and not the collector itself, so no reference held here can
    // delay the closing.
    int removedSocket = config->GetCollectors().back()->GetSocketForTest();
    ASSERT_TRUE(SocketOpen(removedSocket));
    ASSERT_TRUE(std::filesystem::exists(RulesetFile(1)));
    LogCapture log;

    ASSERT_EQ(config->Apply(CollectorConfigMsg(1, 2, {{kLoopback, a.Port()}})), 0);
    SettleRulesets();
    EXPECT_EQ(config->GetCollectors().size(), 1u);
    EXPECT_FALSE(SocketOpen(removedSocket));
    EXPECT_FALSE(std::filesystem::exists(RulesetFile(1)));
    EXPECT_TRUE(std::filesystem::exists(RulesetFile(0)));
    // Three refreshes in all: one for each of the two installed rulesets and one for the removal.
    EXPECT_EQ(RefreshCalls(), (std::vector<std::string>(3, "network firewall refresh")));
    EXPECT_TRUE(log.Contains("ipfix:Deleting staled collector with 127.0.0.1:" + std::to_string(b.Port())));
}

// The sample host's refresh command does not return while its hang file exists. Neither a send that asks for the
// ruleset nor the removal of the configuration waits for it; the removal is carried out once the refresh ends.
TEST_F(IpfixCollectorTest, AHungFirewallRefreshHoldsUpNeitherSendsNorARemoval) {
    UdpReceiver receiver;
    CTarnIpfixCollectorManager manager;
    manager.AddCollectorConfig(CollectorConfigMsg(1, 1, {{kLoopback, receiver.Port()}}));
    auto config = manager.GetCollectorConfig({1, 1});
    ASSERT_TRUE(config);
    config->CreateMissingSockets();
    const std::string hang = root_ + "/var/run/hyvcli.hang";
    std::filesystem::create_directories(root_ + "/var/run");
    // Created before the first send, whose ruleset job then runs into a refresh that does not
    // return.
    std::ofstream(hang).close();

    // Runs on its own thread, so a send that did wait for the refresh would fail the bounded wait
    // below instead of blocking the test there.
    std::future<int> send = std::async(std::launch::async, [&] { return Send(*config, 2, 1); });
    std::future<void> removal;
    // Ends the hang whatever happens below, before the futures wait for their calls.
    struct EndHang {
        std::string path;
        ~EndHang() { std::filesystem::remove(path); }
    } endHang{hang};

    ASSERT_TRUE(Eventually([&] { return send.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    EXPECT_EQ(send.get(), 0);
    EXPECT_EQ(receiver.Receive().size(), 64u);
    // The refresh command is recorded when it starts, so one call can be seen while it still
    // hangs.
    ASSERT_TRUE(Eventually([&] { return RefreshCalls().size() == 1; }));
    auto collector = config->GetCollectors().front();
    EXPECT_FALSE(collector->IsRulesetInstalled());
    EXPECT_EQ(collector->GetSequenceNumber(1), 2u);  // what the command socket reads, while the refresh hangs

    // Drops the test's own references inside the timed call as well. The collector's last
    // reference may go here, and its destruction must not wait for the refresh either.
    removal = std::async(std::launch::async, [&] {
        manager.RemoveCollectorConfig(CollectorConfigMsg(1, 1, {}));
        config.reset();
        collector.reset();
    });
    ASSERT_TRUE(Eventually([&] { return removal.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    // The removal has returned, but its file work is queued behind the hung refresh, so the file
    // is still there.
    EXPECT_TRUE(std::filesystem::exists(RulesetFile(0)));

    // Behind the hung refresh, a configuration added, sent to and removed, and a collector's ruleset asked for
    // and given up: the jobs run as posted.
    UdpReceiver other;
    manager.AddCollectorConfig(CollectorConfigMsg(2, 2, {{kLoopback, other.Port()}}));
    auto added = manager.GetCollectorConfig({2, 2});
    ASSERT_TRUE(added);
    added->CreateMissingSockets();
    EXPECT_EQ(Send(*added, 1, 1), 0);
    manager.RemoveCollectorConfig(CollectorConfigMsg(2, 2, {}));
    added.reset();
    quorin::pyr::IpAddressMsg address;
    address.set_ipv4(kLoopback);
    // Belongs to no configuration. It is the third collector created in this test and so takes
    // index 2, after 0 and 1.
    auto brief = std::make_shared<ipfix::CTarnIpfixCollector>(address, other.Port());
    // Enable and disable are both posted while the queue is stuck. Run in the order of posting,
    // they leave no file; the other way round the ruleset would remain.
    brief->EnableFirewallRuleset();
    brief->DisableFirewallRuleset();

    std::filesystem::remove(hang);
    HostFirewallQueue().WaitUntilIdleForTest();
    EXPECT_FALSE(std::filesystem::exists(RulesetFile(0)));  // installed by the refresh that hung, then removed
    EXPECT_FALSE(std::filesystem::exists(RulesetFile(1)));
    EXPECT_FALSE(std::filesystem::exists(RulesetFile(2)));
    EXPECT_FALSE(brief->IsRulesetInstalled());
    // An installation and a removal for each of the three collectors make six refreshes, so no
    // pair was merged or skipped while waiting in the queue.
    EXPECT_EQ(RefreshCalls(), (std::vector<std::string>(6, "network firewall refresh")));
}

TEST_F(IpfixCollectorTest, FirstCollectorsRulesetFileIsTheFixedSixteenLines) {
    UdpReceiver receiver;
    auto config = Configure({&receiver});
    Send(*config, 1, 1);
    SettleRulesets();
    std::string port = std::to_string(receiver.Port());
    // Compared as a whole, so indentation, the blank line and the order of the elements are fixed
    // too. Only the port differs from run to run.
    EXPECT_EQ(ReadFile(RulesetFile(0)),
              "<!-- Firewall configuration information -->\n<ConfigRoot>\n<!-- dfw ipfix services -->\n\n"
              "  <service id='0'>\n   <id>dfwipfix0</id>\n   <rule id='000'>\n"
              "      <direction>outbound</direction>\n      <protocol>udp</protocol>\n"
              "      <porttype>dst</porttype>\n      <port>" +
                  port +
                  "</port>\n   </rule>\n   <enabled>true</enabled>\n   <required>false</required>\n"
                  "  </service>\n</ConfigRoot>\n");
}

TEST_F(IpfixCollectorTest, DroppedDuplicatesConsumeIndexes) {
    UdpReceiver a;
    UdpReceiver b;
    auto config = Configure({&a});
    // The first collector has index 0. Applying the longer list creates a collector for each
    // address: the repeat of the first address takes index 1 and is dropped as a duplicate, and
    // the new one takes 2.
    ASSERT_EQ(config->Apply(CollectorConfigMsg(1, 2, {{kLoopback, a.Port()}, {kLoopback, b.Port()}})), 0);
    config->CreateMissingSockets();
    Send(*config, 1, 1);
    SettleRulesets();
    std::vector<uint32_t> indexes;
    for (const auto& c : config->GetCollectors()) indexes.push_back(c->GetIndex());
    EXPECT_EQ(indexes, (std::vector<uint32_t>{0, 2}));
    // File names follow the indexes, so the gap shows in the folder as well: no file is written
    // for index 1.
    EXPECT_TRUE(std::filesystem::exists(RulesetFile(2)));
    EXPECT_FALSE(std::filesystem::exists(RulesetFile(1)));
}

// A ruleset that cannot be written leaves what was there (an earlier run's file, or no folder at all), with its
// reason logged and nothing refreshed; the first send after the fault is gone writes it and refreshes.
TEST_F(IpfixCollectorTest, FailedRulesetInstallationIsRetriedAtTheNextSend) {
    struct Case {
        const char* name;
        bool fullFileSystem;  // else the folder is missing
        const char* reason;
    } cases[] = {
        {"no folder", false, "No such file or directory"},
        {"full file system", true, "File too large"},
    };
    const std::string folder = root_ + "/etc/quorin/firewall";
    const std::string earlier = "an earlier run's ruleset";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UdpReceiver receiver;
        auto config = Configure({&receiver});
        auto collector = config->GetCollectors().front();
        // The index counter runs on from one case to the next, so the file name has to come from
        // the collector and not from a fixed index.
        const std::string path = RulesetFile(collector->GetIndex());
        if (c.fullFileSystem) {
            std::ofstream(path) << earlier;
        } else {
            std::filesystem::remove_all(folder);
        }
        // Earlier cases have refreshed already, so the count is compared with this baseline and
        // not with zero.
        const size_t refreshes = RefreshCalls().size();
        LogCapture log;
        {
            // A limit of 64 bytes plays the full file system: the ruleset is longer, so writing it
            // fails with "File too large". The scope also holds the settling, as the write happens
            // on the queue, and lifts the limit before the retry.
            std::optional<FileSizeLimit> limit;
            if (c.fullFileSystem) limit.emplace(64);
            Send(*config, 1, 1);
            SettleRulesets();
        }
        EXPECT_TRUE(log.Contains("ipfix:Unable to open file: " + path));
        EXPECT_TRUE(log.Contains("ipfix:Ruleset file " + path + " not written: " + c.reason));
        EXPECT_FALSE(receiver.Receive().empty());  // the message goes out all the same
        EXPECT_FALSE(collector->IsRulesetInstalled());
        EXPECT_EQ(RefreshCalls().size(), refreshes);
        if (c.fullFileSystem) {
            // The earlier file keeps its full content, so a failed write must not have truncated
            // it.
            EXPECT_EQ(ReadFile(path), earlier);
            EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1) << "a file left beside it";
        } else {
            EXPECT_FALSE(std::filesystem::exists(folder));
        }

        // Makes the missing folder again; where it still exists, the call does nothing.
        std::filesystem::create_directories(folder);
        Send(*config, 1, 1);
        SettleRulesets();
        EXPECT_EQ(ReadFile(path), ipfix::CTarnIpfixCollector::RulesetContent(collector->GetIndex(), receiver.Port()));
        EXPECT_TRUE(collector->IsRulesetInstalled());
        // Exactly one more refresh: the failed attempt added none, and the retry adds its own.
        EXPECT_EQ(RefreshCalls().size(), refreshes + 1);
        // Releases the collector and lets its removal job finish before the next case, which
        // removes the folder or counts the files in it.
        config.reset();
        collector.reset();
        SettleRulesets();
    }
}

// With IS_DFW_UT the name is fixed in a shared directory: only a regular file there is written.
TEST_F(IpfixCollectorTest, TestLayoutWritesTheTemporaryDirectoryAndRefusesAnythingButARegularFile) {
    struct Case {
        const char* name;
        // Puts something at the ruleset's path before the collector writes there; the string is
        // that path.
        std::function<void(const std::string&)> plant;
        bool written;
    };
    const std::string victim = root_ + "/victim";
    // Writing through the link would change the victim file. The FIFO has no reader, so a plain
    // blocking open for writing would never return and the queue would not settle.
    const std::vector<Case> cases = {
        {"nothing", [](const std::string&) {}, true},
        {"regular file", [](const std::string& p) { std::ofstream(p) << "old content that is longer"; }, true},
        {"symbolic link", [&](const std::string& p) { std::filesystem::create_symlink(victim, p); }, false},
        {"fifo", [](const std::string& p) { mkfifo(p.c_str(), 0600); }, false},
        {"directory", [](const std::string& p) { std::filesystem::create_directory(p); }, false},
    };
    setenv("IS_DFW_UT", "1", 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(victim) << "victim";
        // Each round has to start at index 0 again, because the planted path contains that index.
        ipfix::CTarnIpfixCollector::ResetIndexCounterForTest();
        std::string path = root_ + "/tmp/xKFWIpfixC0Ruleset.xml";
        c.plant(path);
        UdpReceiver receiver;
        LogCapture log;
        auto config = Configure({&receiver});
        Send(*config, 1, 1);
        SettleRulesets();
        auto collector = config->GetCollectors().front();
        EXPECT_EQ(collector->IsRulesetInstalled(), c.written);
        // Checked in each round, but it matters most for the symbolic link, which points at this
        // file.
        EXPECT_EQ(ReadFile(victim), "victim");
        if (c.written) {
            EXPECT_EQ(ReadFile(path), ipfix::CTarnIpfixCollector::RulesetContent(0, receiver.Port()));
        } else {
            EXPECT_TRUE(log.Contains("ipfix:Unable to open file: " + path));
        }
        // With this layout nothing may appear in the usual firewall folder, whether or not the
        // write succeeded.
        EXPECT_FALSE(std::filesystem::exists(RulesetFile(0)));
        // The removal job must have run before the path is cleared, or it could hit what the next
        // round plants there.
        config.reset();
        collector.reset();
        SettleRulesets();
        std::error_code ec;
        // The planted entry may be a directory, which remove_all handles too; the error_code form
        // keeps a failure from throwing.
        std::filesystem::remove_all(path, ec);
    }
}

TEST_F(IpfixCollectorTest, BadInputIsRefusedWithoutChange) {
    CTarnIpfixCollectorConfig config;
    LogCapture log;
    EXPECT_EQ(config.Apply(std::make_unique<quorin::pyr::firewall::LcpFirewallMsg>()), 3);
    EXPECT_TRUE(log.Contains("ipfix:Ipfix collector config message has no content."));
    // The null buffer is refused with 3 as well, although this configuration has no collector to
    // send to: the refusal does not depend on there being one.
    EXPECT_EQ(config.Send(nullptr, 0, false, 1), 3);
    EXPECT_TRUE(log.Contains("ipfix:Invalid/null buff for sending by"));
}

TEST_F(IpfixCollectorTest, MalformedIpv6AddressGetsNoSocket) {
    quorin::pyr::IpAddressMsg address;
    // One byte short of the 16 that an IPv6 address has. The constructor takes it, and the length
    // is refused only when the socket is created.
    address.set_ipv6(std::string(15, '\x01'));
    ipfix::CTarnIpfixCollector collector(address, 4739);
    LogCapture log;
    collector.createSocket();
    EXPECT_FALSE(collector.HasSocket());
    EXPECT_TRUE(log.Contains("ipfix:Invalid IP6 address of 15 bytes, port 4739"));
}

TEST_F(IpfixCollectorTest, SameCollectorComparesFamilyAddressAndPort) {
    auto v4 = [](uint32_t a) {
        quorin::pyr::IpAddressMsg m;
        m.set_ipv4(a);
        return m;
    };
    auto v6 = [](char fill) {
        quorin::pyr::IpAddressMsg m;
        m.set_ipv6(std::string(16, fill));
        return m;
    };
    struct Case {
        quorin::pyr::IpAddressMsg a;
        uint32_t portA;
        quorin::pyr::IpAddressMsg b;
        uint32_t portB;
        bool same;
    };
    // Each unequal pair differs in one thing: the port, the address, or, in the last pair, the
    // family alone, as both addresses there consist of zeros.
    const std::vector<Case> cases = {
        {v4(kLoopback), 1, v4(kLoopback), 1, true},      {v4(kLoopback), 1, v4(kLoopback), 2, false},
        {v4(kLoopback), 1, v4(kLoopback + 1), 1, false}, {v6('\x01'), 1, v6('\x01'), 1, true},
        {v6('\x01'), 1, v6('\x02'), 1, false},           {v4(0), 1, v6('\0'), 1, false},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        ipfix::CTarnIpfixCollector a(cases[i].a, cases[i].portA);
        ipfix::CTarnIpfixCollector b(cases[i].b, cases[i].portB);
        EXPECT_EQ(a.IsSameCollector(b), cases[i].same);
        // Asked both ways round, since the answer must not depend on which collector does the
        // comparing.
        EXPECT_EQ(b.IsSameCollector(a), cases[i].same);
    }
}

TEST_F(IpfixCollectorTest, ManagerKeepsConfigurationsByUuidInTableOrder) {
    CTarnIpfixCollectorManager manager;
    UdpReceiver receiver;
    // Table order compares the halves' little-endian bytes: the low byte of hi decides first.
    manager.AddCollectorConfig(CollectorConfigMsg(0x0100000000000000, 0, {{kLoopback, receiver.Port()}}));
    manager.AddCollectorConfig(CollectorConfigMsg(0x0000000000000002, 0, {}));
    manager.AddCollectorConfig(CollectorConfigMsg(0x0000000000000001, 5, {}));
    std::vector<uint64_t> order;
    for (const auto& entry : manager.GetCollectorConfigs()) order.push_back(entry.first.hi);
    // Low byte first, the three hi values begin with the bytes 00, 01 and 02, which gives this
    // order. Compared as integers, 0x0100000000000000 would come last.
    EXPECT_EQ(order, (std::vector<uint64_t>{0x0100000000000000, 0x1, 0x2}));

    auto config = manager.GetCollectorConfig({0x0100000000000000, 0});
    ASSERT_TRUE(config);
    // The text shows hi with its high byte first, unlike the byte order that sorts the table.
    EXPECT_EQ(config->GetUuidText(), "01000000-0000-0000-0000-000000000000");
    manager.AddCollectorConfig(CollectorConfigMsg(0x0100000000000000, 0, {}));
    EXPECT_EQ(manager.GetCollectorConfig({0x0100000000000000, 0}), config);  // applied in place
    // A message without addresses empties a known configuration but does not remove it; removal is
    // a separate call.
    EXPECT_TRUE(config->GetCollectors().empty());

    LogCapture log;
    manager.RemoveCollectorConfig(CollectorConfigMsg(0x0100000000000000, 0, {}));
    EXPECT_FALSE(manager.GetCollectorConfig({0x0100000000000000, 0}));
    // A second removal finds no entry and only logs it, so removing twice is harmless to the
    // table.
    manager.RemoveCollectorConfig(CollectorConfigMsg(0x0100000000000000, 0, {}));
    EXPECT_TRUE(log.Contains("ipfix:Collector config not found: 01000000-0000-0000-0000-000000000000"));
}

TEST_F(IpfixCollectorTest, ConstructorRemovesOnlyTheOldRulesetFilesAndRunsNoPlantedScript) {
    const std::string dir = root_ + "/etc/quorin/firewall/";
    // Names to be removed start with xKFWIpfixC and end with Ruleset.xml. What stands between may
    // have several digits or be empty.
    const std::vector<std::string> removed = {"xKFWIpfixC0Ruleset.xml", "xKFWIpfixC17Ruleset.xml",
                                              "xKFWIpfixCRuleset.xml"};
    // Near misses, one for each part of the pattern: text after the ending, another name, no
    // leading x, and another extension.
    const std::vector<std::string> kept = {"xKFWIpfixC1Ruleset.xml.bak", "other.xml", "KFWIpfixC1Ruleset.xml",
                                           "xKFWIpfixC1Ruleset.txt"};
    for (const auto& name : removed) std::ofstream(dir + name) << "x";
    for (const auto& name : kept) std::ofstream(dir + name) << "x";
    const std::string script = root_ + "/tmp/ipfix_clean.sh";
    const std::string marker = root_ + "/planted-ran";
    // Stands at the path where the constructor puts its own script. If the old content ran, it
    // would create the marker file.
    std::ofstream(script) << "touch " << marker << "\n";
    chmod(script.c_str(), 0777);
    LogCapture log;

    CTarnIpfixCollectorManager manager;
    // The constructor only posts the cleaning, so the files may still be there until the queue is
    // idle.
    HostFirewallQueue().WaitUntilIdleForTest();
    for (const auto& name : removed) EXPECT_FALSE(std::filesystem::exists(dir + name)) << name;
    for (const auto& name : kept) EXPECT_TRUE(std::filesystem::exists(dir + name)) << name;
    EXPECT_FALSE(std::filesystem::exists(marker));
    EXPECT_FALSE(std::filesystem::exists(script));
    EXPECT_TRUE(log.Contains("ipfix:successfully cleaned firewall rulesets"));
    // Removing the old files does not run the refresh command.
    EXPECT_TRUE(RefreshCalls().empty());
}

TEST_F(IpfixCollectorTest, ConstructorThatCannotCreateItsScriptRemovesNothing) {
    const std::string file = RulesetFile(3);
    std::ofstream(file) << "x";
    const std::string script = root_ + "/tmp/ipfix_clean.sh";
    // A directory with something in it stands at the script's path, so it can neither be opened as
    // a file nor deleted by a plain unlink, and the script cannot be created.
    std::filesystem::create_directories(script + "/inside");
    LogCapture log;
    CTarnIpfixCollectorManager manager;
    HostFirewallQueue().WaitUntilIdleForTest();
    EXPECT_TRUE(log.Contains("ipfix:Unable to create script file: " + script));
    // The cleaning depends on the script, so without it the old ruleset file stays where it is.
    EXPECT_TRUE(std::filesystem::exists(file));
}

TEST_F(IpfixCollectorTest, ProbeReportsTheStackOrAFailure) {
    struct Case {
        const char* name;
        bool ops;
        netstack::FaultsForTest faults;
        int result;
    };
    // The first fault makes the socket fail and the second the read-back. Either gives 0 even with
    // the ops stack present, so a failed probe is not mistaken for the default stack, which gives
    // 2.
    const std::vector<Case> cases = {
        {"ops stack", true, {}, 1},
        {"default stack", false, {}, 2},
        {"socket fails", true, {true, false}, 0},
        {"read-back fails", true, {false, true}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetOpsStack(c.ops);
        // Set in each round, so that a case without faults clears what an earlier one set.
        netstack::SetFaultsForTest(c.faults);
        EXPECT_EQ(ipfix::ProbeOpsNetstack(), c.result);
    }
}

TEST_F(IpfixCollectorTest, PollPassFollowsTheOpsStack) {
    CTarnIpfixCollectorManager manager;
    UdpReceiver a;
    UdpReceiver b;
    manager.AddCollectorConfig(CollectorConfigMsg(1, 1, {{kLoopback, a.Port()}, {kLoopback, b.Port()}}));
    // A configuration without collectors, so the pass also meets an empty list.
    manager.AddCollectorConfig(CollectorConfigMsg(2, 2, {}));
    // Holds the same collector objects throughout, so their sockets can be watched from one pass
    // to the next.
    auto collectors = manager.GetCollectorConfig({1, 1})->GetCollectors();
    auto allOpen = [&](bool open) {
        for (const auto& c : collectors)
            if (c->HasSocket() != open) return false;
        return true;
    };

    SetOpsStack(false);
    // With the default stack and no sockets open, the pass leaves the collectors closed; it opens
    // them only after it has seen the ops stack.
    ipfix::OpsNetstackPollPass(manager);
    EXPECT_TRUE(allOpen(false));
    SetOpsStack(true);
    ipfix::OpsNetstackPollPass(manager);
    EXPECT_TRUE(allOpen(true));

    LogCapture log;
    SetOpsStack(false);
    ipfix::OpsNetstackPollPass(manager);
    EXPECT_TRUE(allOpen(false));
    // The space at the end closes the port number, so a port such as 4000 cannot match inside
    // 40001.
    EXPECT_TRUE(log.Contains("ipfix: Closing socket for 127.0.0.1:" + std::to_string(a.Port()) + " "));
    EXPECT_TRUE(log.Contains("ipfix: Closing socket for 127.0.0.1:" + std::to_string(b.Port()) + " "));

    netstack::SetFaultsForTest({false, true});
    SetOpsStack(true);
    ipfix::OpsNetstackPollPass(manager);  // a failed probe changes nothing
    EXPECT_TRUE(allOpen(false));
    netstack::SetFaultsForTest({});
    // The stack is the same as in the pass before; only the probe works again, and that is enough
    // to open the sockets.
    ipfix::OpsNetstackPollPass(manager);
    EXPECT_TRUE(allOpen(true));
}

TEST_F(IpfixCollectorTest, SocketSelectionFailureLeavesTheCollectorWithoutSocket) {
    quorin::pyr::IpAddressMsg address;
    address.set_ipv4(kLoopback);
    ipfix::CTarnIpfixCollector collector(address, 4739);
    // With the default stack the socket options cannot be set, and createSocket gives the socket
    // up instead of keeping one that is not on the ops stack. HasSocket stays false, so a later
    // attempt can start afresh.
    SetOpsStack(false);
    LogCapture log;
    collector.createSocket();
    EXPECT_FALSE(collector.HasSocket());
    EXPECT_TRUE(log.Contains("ipfix:Ops stack is not created(?)  127.0.0.1:4739, retry"));
    EXPECT_TRUE(log.Contains("ipfix:Failed to set socket options for socket"));
}

}  // namespace
}  // namespace pyr::test
