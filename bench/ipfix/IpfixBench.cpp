// IPFIX encoding and sending, each beside its floor: records written with AddRecord against the same fields
// written by hand into a 1452-byte buffer; whole messages through CTarnIpfixCollectorConfig::Send to one loopback
// collector against a bare sendto loop of the same bytes; and one poll of 10,000, 40,000 and 160,000 records of
// one vif through the manager's AddRecords and Export against checking, keeping, encoding and sending the same
// records with the bench's own exporter (no class of the daemon), checked to send the same datagrams.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <endian.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/HostFirewallQueue.h"
#include "dfw/TarnRecords.h"
#include "ipfix/OpsNetstack.h"
#include "ipfix/TarnIpfixCollectorConfig.h"
#include "ipfix/TarnIpfixConfigManager.h"
#include "ipfix/TarnIpfixPacket.h"
#include "ipfix/TarnIpfixRecord.h"
#include "ipfix/TarnIpfixTemplate.h"
#include "platform/sim/SimHost.h"
#include "platform/tarnfw/TarnIpfixExceptions.h"
#include "platform/tarnfw/TarnUuidText.h"
#include "proto/firewall.pb.h"
#include "proto/keeldb.pb.h"

namespace {

using namespace pyr::ipfix;
namespace flow = pyr::dfw::tarn_flow;

template <typename T>
void Put(pyr::dfw::TarnFlowRecord& r, size_t offset, T value) {
    std::memcpy(r.bytes + offset, &value, sizeof value);
}

CTarnIpfixRecord TcpRecord() {
    pyr::dfw::TarnFlowRecord r;
    std::memset(&r, 0, sizeof r);
    Put<uint64_t>(r, flow::kFlowId, 0x1122334455667788);
    Put<uint8_t>(r, flow::kState, flow::kStateActive);
    Put<uint8_t>(r, flow::kProtocol, 6);
    Put<uint8_t>(r, flow::kFamily, flow::kFamilyIpv4);
    Put<uint32_t>(r, flow::kRuleId, 1001);
    Put<uint32_t>(r, flow::kSrcAddress, htonl(0x0a000001));
    Put<uint32_t>(r, flow::kDstAddressV4, htonl(0x0a000002));
    Put<uint16_t>(r, flow::kL4BlockV4 + flow::kSrcPort, htons(40000));
    Put<uint16_t>(r, flow::kL4BlockV4 + flow::kDstPort, htons(443));
    const uint64_t packets[2] = {10, 20};
    const uint64_t octets[2] = {1000, 2000};
    const uint32_t retrans[2] = {0, 1};
    return CTarnIpfixRecord(r, "1b4e28ba-2fa1-11d2-883f-0016d3cca427", packets, octets, retrans, false);
}

struct Templates {
    Templates() {
        v4.Init(nullptr);
        v6.Init(nullptr);
    }
    CTarnIpfixTemplateV4 v4;
    CTarnIpfixTemplateV6 v6;
};

// Nine all-fields records fill a message; the packet is reset before the tenth would throw.
void BM_AddRecord(benchmark::State& state) {
    Templates templates;
    CTarnIpfixPacket packet(&templates.v4, &templates.v6);
    CTarnIpfixRecord record = TcpRecord();
    int direction = 0;
    int inMessage = 0;
    for (auto _ : state) {
        if (inMessage == 9) {
            packet.Reset();
            inMessage = 0;
        }
        packet.AddRecord(1, direction, record, 7);
        ++inMessage;
        direction ^= 1;
        benchmark::DoNotOptimize(packet.GetMessage());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AddRecord);

// As the export fills messages: the tenth record throws the full-message exception, then goes into a fresh one.
void BM_AddRecordUntilFull(benchmark::State& state) {
    Templates templates;
    CTarnIpfixPacket packet(&templates.v4, &templates.v6);
    CTarnIpfixRecord record = TcpRecord();
    int direction = 0;
    for (auto _ : state) {
        try {
            packet.AddRecord(1, direction, record, 7);
        } catch (const TarnFirewall::CIpfixPacketFullException&) {
            packet.Reset();
            packet.AddRecord(1, direction, record, 7);
        }
        direction ^= 1;
        benchmark::DoNotOptimize(packet.GetMessage());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AddRecordUntilFull);

// Floor: the all-fields IPv4 record written by hand, field by field from the record's values for its direction
// with a local cursor, in the template's order and lengths, the room checked once per record and the set and
// message headers kept current, into a 1452-byte buffer that restarts after nine records. Each record is written
// once per direction, so there is no image to copy. The set-up checks that nine records give the project's message
// byte for byte, and that both refuse a tenth.
class FloorMessage {
public:
    static constexpr size_t kRecordSize = 144;
    void Reset() {
        std::memset(buffer_, 0, kIpfixHeaderSize);
        const uint16_t version = kIpfixVersion;  // in the host order the unsent header keeps
        std::memcpy(buffer_, &version, sizeof version);
        length_ = kIpfixHeaderSize;
        setStart_ = 0;
        count_ = 0;
    }
    bool Add(int direction, const IpfixRecordValues& v, uint32_t domain) {
        if (kRecordSize + (setStart_ == 0 ? kIpfixSetHeaderSize : 0) > sizeof buffer_ - length_) {
            return false;
        }
        unsigned char* at = buffer_ + length_;
        if (setStart_ == 0) {
            setStart_ = length_;
            at = Put(at, static_cast<uint16_t>(htons(kIpfixTemplateIdV4)));
            at = Put(at, static_cast<uint16_t>(0));
        }
        const int d = direction == 0 ? 0 : 1;
        at = Put(at, v.sourceIpv4);
        at = Put(at, v.destinationIpv4);
        at = Put(at, v.sourcePort);
        at = Put(at, v.destinationPort);
        at = Put(at, v.protocol);
        at = Put(at, v.icmpType);
        at = Put(at, v.icmpCode);
        at = Put(at, v.flowStartSeconds);
        at = Put(at, v.flowEndSeconds);
        at = Put(at, v.octetDelta[d]);
        at = Put(at, v.packetDelta[d]);
        at = Put(at, v.firewallEvent);
        at = Put(at, v.flowDirection[d]);
        at = Put(at, v.ruleId);
        at = Put(at, v.sessionFlag);
        at = Put(at, v.reportingRole);
        at = Put(at, v.flowId);
        at = Put(at, v.algControlFlowId);
        at = Put(at, v.algType);
        at = Put(at, v.algFlowType);
        at = Put(at, v.latency);
        at = Put(at, v.retransmissionDelta[d]);
        at = Put(at, v.vifId);
        at = Put(at, v.vifIdString);
        std::memset(at, 0, 7);
        at += 7;
        length_ = static_cast<size_t>(at - buffer_);
        ++count_;
        Put(buffer_ + 2, static_cast<uint16_t>(length_));
        Put(buffer_ + 8, count_);
        Put(buffer_ + 12, domain);
        Put(buffer_ + setStart_ + 2, htons(static_cast<uint16_t>(length_ - setStart_)));
        return true;
    }
    const unsigned char* Data() const { return buffer_; }
    size_t Length() const { return length_; }

private:
    template <typename T>
    static unsigned char* Put(unsigned char* at, const T& value) {
        std::memcpy(at, &value, sizeof value);
        return at + sizeof value;
    }
    unsigned char buffer_[kIpfixMaxMessageSize];
    size_t length_ = kIpfixHeaderSize;
    size_t setStart_ = 0;
    uint32_t count_ = 0;
};

void BM_AddRecordFloor(benchmark::State& state) {
    Templates templates;
    CTarnIpfixPacket packet(&templates.v4, &templates.v6);
    const CTarnIpfixRecord record = TcpRecord();
    FloorMessage floor;
    floor.Reset();
    for (int i = 0; i < 9; ++i) {
        packet.AddRecord(1, i % 2, record, 7);
        if (!floor.Add(i % 2, record.Values(), 7)) {
            state.SkipWithError("the floor's message is full before the project's");
            return;
        }
    }
    if (floor.Length() != packet.GetMessageLength() ||
        std::memcmp(floor.Data(), packet.GetMessage(), floor.Length()) != 0) {
        state.SkipWithError("the floor's message differs from the project's");
        return;
    }
    bool projectFull = false;
    try {
        packet.AddRecord(1, 1, record, 7);
    } catch (const TarnFirewall::CIpfixPacketFullException&) {
        projectFull = true;
    }
    if (!projectFull || floor.Add(1, record.Values(), 7)) {
        state.SkipWithError("the floor and the project differ in what a message holds");
        return;
    }
    floor.Reset();
    int direction = 0;
    int inMessage = 0;
    for (auto _ : state) {
        if (inMessage == 9) {
            floor.Reset();
            inMessage = 0;
        }
        benchmark::DoNotOptimize(floor.Add(direction, record.Values(), 7));
        ++inMessage;
        direction ^= 1;
        benchmark::DoNotOptimize(floor.Data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AddRecordFloor);

// A host root with a firewall refresh that does nothing, the ruleset directory and an "ops" stack.
struct BenchHost {
    BenchHost() {
        char pattern[] = "/tmp/ipfix-bench-XXXXXX";
        root = mkdtemp(pattern);
        setenv("PYR_HOST_ROOT", root.c_str(), 1);
        std::filesystem::create_directories(root + "/etc/quorin/firewall");
        std::filesystem::create_directories(root + "/bin");
        std::ofstream(root + "/bin/hyvcli") << "#!/bin/sh\nexit 0\n";
        std::filesystem::permissions(root + "/bin/hyvcli", std::filesystem::perms::owner_all);
        pyr::sim::NetworkStackState stacks;
        stacks.stacks.insert("ops");
        pyr::sim::SimHost::Instance().SetNetworkStacks(stacks);
    }
    ~BenchHost() {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    std::string root;
};

struct Sink {
    Sink() {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
        peer = address;
    }
    ~Sink() { close(fd); }
    int fd;
    uint16_t port;
    sockaddr_in peer;
};

// A full data message of nine records, unsent.
std::vector<unsigned char> FullMessage() {
    Templates templates;
    CTarnIpfixPacket packet(&templates.v4, &templates.v6);
    CTarnIpfixRecord record = TcpRecord();
    for (int i = 0; i < 9; ++i) packet.AddRecord(1, i % 2, record, 7);
    return std::vector<unsigned char>(packet.GetMessage(), packet.GetMessage() + packet.GetMessageLength());
}

// One collector at the sink, its socket open.
void ConnectToSink(CTarnIpfixCollectorConfig& config, const Sink& sink) {
    auto message = std::make_unique<quorin::pyr::firewall::LcpFirewallMsg>();
    auto* collector = message->mutable_ipfix_collector_config()->add_collectors();
    collector->mutable_address()->set_ipv4(INADDR_LOOPBACK);
    collector->set_port(sink.port);
    config.Apply(std::move(message));
    config.CreateMissingSockets();
}

void BM_CollectorConfigSend(benchmark::State& state) {
    BenchHost host;
    Sink sink;
    CTarnIpfixCollectorConfig config;
    ConnectToSink(config, sink);
    std::vector<unsigned char> unsent = FullMessage();
    std::vector<unsigned char> message_(unsent);
    config.Send(message_.data(), static_cast<int>(message_.size()), false, 7);  // installs the ruleset once
    for (auto _ : state) {
        std::memcpy(message_.data(), unsent.data(), 16);
        config.Send(message_.data(), static_cast<int>(message_.size()), false, 7);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(unsent.size()));
}
BENCHMARK(BM_CollectorConfigSend);

// Floor: the same bytes with one sendto each on a plain socket to the same kind of loopback sink.
void BM_SendtoFloor(benchmark::State& state) {
    Sink sink;
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    int size = 1048576;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    std::vector<unsigned char> unsent = FullMessage();
    std::vector<unsigned char> message(unsent);
    for (auto _ : state) {
        std::memcpy(message.data(), unsent.data(), 16);
        benchmark::DoNotOptimize(sendto(fd, message.data(), message.size(), 0,
                                        reinterpret_cast<const sockaddr*>(&sink.peer), sizeof sink.peer));
    }
    close(fd);
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(unsent.size()));
}
BENCHMARK(BM_SendtoFloor);

const char kVif[] = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";

// Ended TCP flows, each exported once by its poll: every record of every poll goes out.
std::string PollRecords(uint32_t count) {
    std::string out(static_cast<size_t>(count) * flow::kFixedSize, '\0');
    for (uint32_t i = 0; i < count; ++i) {
        auto& r = *reinterpret_cast<pyr::dfw::TarnFlowRecord*>(&out[i * flow::kFixedSize]);
        Put<uint64_t>(r, flow::kFlowId, i + 1);
        Put<uint8_t>(r, flow::kState, flow::kStateEnded);
        Put<uint8_t>(r, flow::kProtocol, 6);
        Put<uint8_t>(r, flow::kFamily, flow::kFamilyIpv4);
        Put<uint32_t>(r, flow::kRuleId, 1001);
        Put<uint32_t>(r, flow::kStartTime, 1700000000);
        Put<uint32_t>(r, flow::kEndTime, 1700000100 + i % 50);
        Put<uint64_t>(r, flow::kPacketsIn, 10 + i % 7);
        Put<uint64_t>(r, flow::kPacketsOut, 20);
        Put<uint64_t>(r, flow::kBytesIn, 1000);
        Put<uint64_t>(r, flow::kBytesOut, 2000);
        Put<uint32_t>(r, flow::kSrcAddress, htonl(0x0a000001 + i));
        Put<uint32_t>(r, flow::kDstAddressV4, htonl(0x0a000002));
        Put<uint16_t>(r, flow::kL4BlockV4 + flow::kSrcPort, htons(static_cast<uint16_t>(1024 + i % 60000)));
        Put<uint16_t>(r, flow::kL4BlockV4 + flow::kDstPort, htons(443));
    }
    return out;
}

quorin::pyr::keeldb::MonitorUpdateMsg Store(quorin::pyr::keeldb::ObjectType type, const std::string& value) {
    quorin::pyr::keeldb::MonitorUpdateMsg update;
    update.set_object_type(type);
    quorin::pyr::keeldb::OperationMsg operation;
    operation.mutable_header()->set_op_code(7);
    update.set_operation(operation.SerializeAsString());
    update.set_value(value);
    return update;
}

// The manager with one profile of domain 7 for kVif, its collector at the sink.
struct ProfileManager {
    explicit ProfileManager(const Sink& sink) {
        quorin::pyr::firewall::LcpIpfixCollectorConfigMsg collectors;
        collectors.mutable_uuid()->set_hi(9);
        auto* collector = collectors.add_collectors();
        collector->mutable_address()->set_ipv4(INADDR_LOOPBACK);
        collector->set_port(sink.port);
        quorin::pyr::firewall::LcpIpfixDfwConfigMsg profile;
        profile.mutable_uuid()->set_hi(1);
        profile.set_observation_domain_id(7);
        profile.mutable_collector_config_uuid()->set_hi(9);
        profile.mutable_applied_to()->add_vif_names(kVif);
        manager.monitorCallback(Store(quorin::pyr::keeldb::IPFIX_COLLECTOR_CONFIG, collectors.SerializeAsString()));
        manager.monitorCallback(Store(quorin::pyr::keeldb::IPFIX_DFW_CONFIG, profile.SerializeAsString()));
        manager.barrierCallback();
        std::vector<std::string> vifs{kVif};
        manager.UpdateFilters(vifs);
        OpsNetstackPollPass(manager.GetCollectorManager());
        // The collector's ruleset is installed on the host-firewall queue, and whether it is yet decides whether
        // a template counts as delivered: the polls start once it is.
        pyr::HostFirewallQueue().WaitUntilIdleForTest();
    }
    void Poll(const std::string& records, uint32_t count) {
        manager.AddRecords(reinterpret_cast<const pyr::dfw::TarnFlowRecord*>(records.data()), count, records.size(),
                           kVif);
        manager.Export();
    }
    CTarnIpfixConfigManager manager;
};

// The datagrams waiting at the sink.
std::vector<std::string> Received(const Sink& sink) {
    std::vector<std::string> out;
    char buffer[65536];
    for (;;) {
        const ssize_t length = recv(sink.fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (length < 0) {
            return out;
        }
        out.emplace_back(buffer, static_cast<size_t>(length));
    }
}

void BM_ProfilePoll(benchmark::State& state) {
    BenchHost host;
    Sink sink;
    ProfileManager profile(sink);
    const uint32_t polled = static_cast<uint32_t>(state.range(0));
    std::string records = PollRecords(polled);
    for (auto _ : state) {
        profile.Poll(records, polled);
    }
    state.SetItemsProcessed(state.iterations() * polled);
}
BENCHMARK(BM_ProfilePoll)->Arg(10000)->Arg(40000)->Arg(160000)->Unit(benchmark::kMillisecond);

// The floor's exporter for this bench's records (ended IPv4 TCP flows): the same checks, the flows of the poll
// looked up among those sent before and kept by id, then each direction's all-fields record written from the
// record's bytes into 1452-byte messages sent with one sendto each; the template message first, as sent before.
class FloorExporter {
public:
    FloorExporter(const Sink& sink, std::string templateMessage)
        : fd_(socket(AF_INET, SOCK_DGRAM, 0)), peer_(sink.peer), template_(std::move(templateMessage)) {
        if (normalstr2uuid(kVif, vifId_) != 1) {
            std::memset(vifId_, 0, sizeof vifId_);
        }
        std::strncpy(vifText_, kVif, sizeof vifText_ - 1);
    }
    ~FloorExporter() { close(fd_); }

    void AddRecords(const std::string& records, uint32_t count) {
        const auto* at = reinterpret_cast<const unsigned char*>(records.data());
        for (uint32_t i = 0; i < count; ++i, at += flow::kFixedSize) {
            const uint64_t flowId = Get<uint64_t>(at, 3);
            const uint64_t packets[2] = {Get<uint64_t>(at, 113), Get<uint64_t>(at, 121)};
            const uint64_t octets[2] = {Get<uint64_t>(at, 129), Get<uint64_t>(at, 137)};
            if (packets[0] + packets[1] + octets[0] + octets[1] == 0 || at[98] != 2 || Get<uint32_t>(at, 146) == 0 ||
                (at[161] & 0x02) != 0) {
                continue;
            }
            if (sent_.find(flowId) != sent_.end()) {
                continue;  // deltas against what was sent: none here, the flows being ended
            }
            flows_.emplace(flowId, Flow{at, {packets[0], packets[1]}, {octets[0], octets[1]}});
        }
    }

    void Export() {
        if (!template_.empty()) {
            std::memcpy(message_, template_.data(), template_.size());
            Send(template_.size(), 0);
        }
        size_t at = 0;
        uint32_t count = 0;
        for (const auto& [id, flow] : flows_) {
            for (int d = 0; d < 2; ++d) {
                if (at + 144 > sizeof message_) {
                    Finish(at, count);
                    at = 0;
                    count = 0;
                }
                if (at == 0) {
                    at = 20;
                }
                Write(flow, d, message_ + at);
                at += 144;
                ++count;
            }
        }
        if (at != 0) {
            Finish(at, count);
        }
        flows_.clear();
    }

private:
    struct Flow {
        const unsigned char* record;
        uint64_t packets[2];
        uint64_t octets[2];
    };
    template <typename T>
    static T Get(const unsigned char* at, size_t offset) {
        T value;
        std::memcpy(&value, at + offset, sizeof value);
        return value;
    }
    template <typename T>
    static unsigned char* Put(unsigned char* at, T value) {
        std::memcpy(at, &value, sizeof value);
        return at + sizeof value;
    }

    void Write(const Flow& flow, int d, unsigned char* at) const {
        const unsigned char* r = flow.record;
        std::memcpy(at, r + 188, 4);
        std::memcpy(at + 4, r + 192, 4);
        std::memcpy(at + 8, r + 216, 4);  // both ports, in network order
        at[12] = r[97];
        at[13] = at[14] = 0;
        at = Put(at + 15, htonl(Get<uint32_t>(r, 79)));
        at = Put(at, htonl(Get<uint32_t>(r, 83)));
        at = Put(at, htobe64(flow.octets[d]));
        at = Put(at, htobe64(flow.packets[d]));
        *at++ = 2;  // deleted
        *at++ = static_cast<uint8_t>(d);
        at = Put(at, htonl(Get<uint32_t>(r, 146)));
        *at++ = (r[161] & 0x04) != 0 ? 1 : 0;
        *at++ = r[158] == 1 ? 2 : r[158] == 2 ? 1 : 0;
        at = Put(at, htobe64(Get<uint64_t>(r, 3)));
        std::memset(at, 0, 8 + 2);  // no gateway
        at += 10;
        at = Put(at, htonl(Get<uint32_t>(r, 230)));
        at = Put(at, htonl(Get<uint32_t>(r, d == 0 ? 234 : 238)));
        std::memcpy(at, vifId_, 16);
        std::memcpy(at + 16, vifText_, 48);
        std::memset(at + 64, 0, 7);
    }
    void Finish(size_t length, uint32_t records) {
        message_[0] = 0;
        message_[1] = 10;
        Put(message_ + 2, htons(static_cast<uint16_t>(length)));
        Put(message_ + 16, htons(static_cast<uint16_t>(294)));
        Put(message_ + 18, htons(static_cast<uint16_t>(length - 16)));
        Put(message_ + 12, htonl(7));
        Send(length, records);
    }
    void Send(size_t length, uint32_t records) {
        Put(message_ + 4, htonl(static_cast<uint32_t>(time(nullptr))));
        Put(message_ + 8, htonl(sequence_));
        sequence_ += records;
        sendto(fd_, message_, length, 0, reinterpret_cast<const sockaddr*>(&peer_), sizeof peer_);
    }

    int fd_;
    sockaddr_in peer_;
    std::string template_;
    unsigned char vifId_[16];
    char vifText_[48] = {};
    std::map<uint64_t, Flow> flows_;
    std::unordered_map<uint64_t, uint64_t> sent_;  // ended flows are not remembered: it stays empty
    unsigned char message_[1452];
    uint32_t sequence_ = 0;
};

// Two polls through the project, then one through the floor: the floor's datagrams are the project's second
// poll's, byte for byte but for the export time and the sequence number.
bool SamePollOutput(uint32_t polled, std::string* templateMessage) {
    const std::string records = PollRecords(polled);
    Sink sink;
    std::vector<std::string> project;
    {
        ProfileManager profile(sink);
        profile.Poll(records, polled);
        Received(sink);
        profile.Poll(records, polled);
        project = Received(sink);
    }
    templateMessage->clear();
    if (!project.empty() && project.front().size() > 17 && project.front()[17] == 2) {
        *templateMessage = project.front();  // a template set, sent every poll
    }
    FloorExporter floor(sink, *templateMessage);
    floor.AddRecords(records, polled);
    floor.Export();
    std::vector<std::string> ours = Received(sink);
    if (ours.size() != project.size() || ours.empty()) {
        return false;
    }
    for (size_t i = 0; i < ours.size(); ++i) {
        if (ours[i].size() != project[i].size() || ours[i].compare(0, 4, project[i], 0, 4) != 0 ||
            ours[i].compare(12, std::string::npos, project[i], 12, std::string::npos) != 0) {
            return false;
        }
    }
    return true;
}

// Floor: the same records checked, kept, encoded and sent with the bench's own exporter.
void BM_ProfilePollFloor(benchmark::State& state) {
    BenchHost host;
    const uint32_t polled = static_cast<uint32_t>(state.range(0));
    std::string templateMessage;
    if (!SamePollOutput(polled, &templateMessage)) {
        state.SkipWithError("the floor's datagrams differ from the project's");
        return;
    }
    Sink sink;
    FloorExporter floor(sink, templateMessage);
    std::string records = PollRecords(polled);
    for (auto _ : state) {
        floor.AddRecords(records, polled);
        floor.Export();
    }
    state.SetItemsProcessed(state.iterations() * polled);
}
BENCHMARK(BM_ProfilePollFloor)->Arg(10000)->Arg(40000)->Arg(160000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
