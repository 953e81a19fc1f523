// IPFIX encoding and sending, each beside its floor: records written with AddRecord against the same record's
// fields written one by one into a 1452-byte buffer; whole messages through CTarnIpfixCollectorConfig::Send to one loopback
// collector against a bare sendto loop of the same bytes; and one poll of 10,000, 40,000 and 160,000 records of
// one vif through the manager's AddRecords and Export against building, encoding and sending the same records
// directly.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "dfw/TarnRecords.h"
#include "ipfix/OpsNetstack.h"
#include "ipfix/TarnIpfixCollectorConfig.h"
#include "ipfix/TarnIpfixConfigManager.h"
#include "ipfix/TarnIpfixPacket.h"
#include "ipfix/TarnIpfixRecord.h"
#include "ipfix/TarnIpfixTemplate.h"
#include "platform/sim/SimHost.h"
#include "platform/tarnfw/TarnIpfixExceptions.h"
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

// Floor: the all-fields IPv4 record written field by field from the record's values for its direction, in the
// template's order and lengths with the set and message headers kept current, into a 1452-byte buffer that
// restarts after nine records; the set-up checks that nine records give the project's message byte for byte.
class FloorMessage {
public:
    void Reset() {
        std::memset(buffer_, 0, kIpfixHeaderSize);
        const uint16_t version = kIpfixVersion;
        std::memcpy(buffer_, &version, sizeof version);
        at_ = kIpfixHeaderSize;
        setStart_ = 0;
        count_ = 0;
    }
    void Add(int direction, const IpfixRecordValues& v, uint32_t domain) {
        if (setStart_ == 0) {
            setStart_ = at_;
            Put(static_cast<uint16_t>(htons(kIpfixTemplateIdV4)));
            Put(static_cast<uint16_t>(0));
        }
        const int d = direction == 0 ? 0 : 1;
        Put(v.sourceIpv4);
        Put(v.destinationIpv4);
        Put(v.sourcePort);
        Put(v.destinationPort);
        Put(v.protocol);
        Put(v.icmpType);
        Put(v.icmpCode);
        Put(v.flowStartSeconds);
        Put(v.flowEndSeconds);
        Put(v.octetDelta[d]);
        Put(v.packetDelta[d]);
        Put(v.firewallEvent);
        Put(v.flowDirection[d]);
        Put(v.ruleId);
        Put(v.sessionFlag);
        Put(v.reportingRole);
        Put(v.flowId);
        Put(v.algControlFlowId);
        Put(v.algType);
        Put(v.algFlowType);
        Put(v.latency);
        Put(v.retransmissionDelta[d]);
        Put(v.vifId);
        Put(v.vifIdString);
        std::memset(buffer_ + at_, 0, 7);
        at_ += 7;
        ++count_;
        const uint16_t length = static_cast<uint16_t>(at_);
        std::memcpy(buffer_ + 2, &length, sizeof length);
        std::memcpy(buffer_ + 8, &count_, sizeof count_);
        std::memcpy(buffer_ + 12, &domain, sizeof domain);
        const uint16_t setLength = htons(static_cast<uint16_t>(at_ - setStart_));
        std::memcpy(buffer_ + setStart_ + 2, &setLength, sizeof setLength);
    }
    const unsigned char* Data() const { return buffer_; }
    size_t Length() const { return at_; }

private:
    template <typename T>
    void Put(const T& value) {
        std::memcpy(buffer_ + at_, &value, sizeof value);
        at_ += sizeof value;
    }
    unsigned char buffer_[kIpfixMaxMessageSize];
    size_t at_ = kIpfixHeaderSize;
    size_t setStart_ = 0;
    uint32_t count_ = 0;
};

void BM_FieldByFieldFloor(benchmark::State& state) {
    Templates templates;
    CTarnIpfixPacket packet(&templates.v4, &templates.v6);
    const CTarnIpfixRecord record = TcpRecord();
    FloorMessage floor;
    floor.Reset();
    for (int i = 0; i < 9; ++i) {
        packet.AddRecord(1, i % 2, record, 7);
        floor.Add(i % 2, record.Values(), 7);
    }
    if (floor.Length() != packet.GetMessageLength() ||
        std::memcmp(floor.Data(), packet.GetMessage(), floor.Length()) != 0) {
        state.SkipWithError("the floor's message differs from the project's");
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
        floor.Add(direction, record.Values(), 7);
        ++inMessage;
        direction ^= 1;
        benchmark::DoNotOptimize(floor.Data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FieldByFieldFloor);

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

void BM_ProfilePoll(benchmark::State& state) {
    BenchHost host;
    Sink sink;
    CTarnIpfixConfigManager manager;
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
    const uint32_t polled = static_cast<uint32_t>(state.range(0));
    std::string records = PollRecords(polled);
    for (auto _ : state) {
        manager.AddRecords(reinterpret_cast<const pyr::dfw::TarnFlowRecord*>(records.data()), polled,
                           records.size(), kVif);
        manager.Export();
    }
    state.SetItemsProcessed(state.iterations() * polled);
}
BENCHMARK(BM_ProfilePoll)->Arg(10000)->Arg(40000)->Arg(160000)->Unit(benchmark::kMillisecond);

// Floor: the same records built, encoded and sent directly with the record, packet and collector classes.
void BM_ProfilePollFloor(benchmark::State& state) {
    BenchHost host;
    Sink sink;
    CTarnIpfixCollectorConfig config;
    ConnectToSink(config, sink);
    Templates templates;
    const uint32_t polled = static_cast<uint32_t>(state.range(0));
    std::string records = PollRecords(polled);
    const uint32_t noRetransmissions[2] = {0, 0};
    for (auto _ : state) {
        CTarnIpfixPacket packet(&templates.v4, &templates.v6);
        for (uint32_t i = 0; i < polled; ++i) {
            const auto& r = *reinterpret_cast<const pyr::dfw::TarnFlowRecord*>(&records[i * flow::kFixedSize]);
            const uint64_t packets[2] = {r.PacketsIn(), r.PacketsOut()};
            const uint64_t octets[2] = {r.BytesIn(), r.BytesOut()};
            CTarnIpfixRecord record(r, kVif, packets, octets, noRetransmissions, false);
            for (int direction = 0; direction < 2; ++direction) {
                try {
                    packet.AddRecord(1, direction, record, 7);
                } catch (const TarnFirewall::CIpfixPacketFullException&) {
                    config.Send(packet.GetMessage(), packet.GetMessageLength(), false, 7);
                    packet.Reset();
                    packet.AddRecord(1, direction, record, 7);
                }
            }
        }
        config.Send(packet.GetMessage(), packet.GetMessageLength(), false, 7);
    }
    state.SetItemsProcessed(state.iterations() * polled);
}
BENCHMARK(BM_ProfilePollFloor)->Arg(10000)->Arg(40000)->Arg(160000)->Unit(benchmark::kMillisecond);


}  // namespace

BENCHMARK_MAIN();
