// The export records: the conversion of a descriptor, the export pass to librdkafka's mock cluster, the metrics
// records and the operator's dump files.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "FileSizeLimit.h"
#include "LumoTestHost.h"
#include "TempPaths.h"
#include "core/ProcessExit.h"
#include "core/RegularFile.h"
#include "flowanalytics/CDFWKafkaClient.h"
#include "proto/keeldb.pb.h"
#include "proto/lumo.pb.h"

namespace pyr::lumo::test {
namespace {

using quorin::pyr::lumo::FlowMetricsRecordMsg;
using quorin::pyr::lumo::FlowRecordLumoMsg;
using quorin::pyr::lumo::FlowRecordMsg;
using TarnFirewall::CTarnFWL7Attribute;

// Encodes the value with the record builder and decodes it again through the attribute's own
// constructor, so the tests feed the same byte layout that a record carries. The size passed on is
// that of the encoded bytes, not that of `value`.
CTarnFWL7Attribute MakeAttribute(uint16_t key, uint8_t type, const std::string& value) {
    const std::string bytes = FlowRecordBuilder::EncodeAttribute(key, type, value);
    return CTarnFWL7Attribute(bytes.data(), static_cast<uint32_t>(bytes.size()));
}

// Copies the eight bytes as the host holds them, so the result is little-endian only on a
// little-endian host. The explicit length keeps the zero bytes: 48 becomes 0x30 followed by seven
// zeros.
std::string Le64(uint64_t value) { return std::string(reinterpret_cast<const char*>(&value), 8); }

class FlowConversionTest : public AggregatorTest {
protected:
    // A descriptor with every field 0 or empty.
    std::shared_ptr<CDFWFlowDescriptor> Blank() {
        // The record is a local string that dies on return, so the descriptor is detached from it
        // before it is handed out.
        const std::string record = EndedTcp(1).Build();
        auto flow = std::make_shared<CDFWFlowDescriptor>("vif-1", "", quorin::pyr::UuidMsg(), AsRecord(record),
                                                         static_cast<uint32_t>(record.size()));
        flow->DetachRecord();
        return flow;
    }
    // Returns a copy, so the message outlives a temporary descriptor, as in Convert(*Blank()). A
    // descriptor keeps its message once converted, so fields must be set before the first call; a
    // later change would not show.
    FlowRecordMsg Convert(CDFWFlowDescriptor& flow, bool attributes = true) {
        EXPECT_TRUE(flow.ToFlowRecordMsg(*aggregator, attributes));
        return *flow.exportMessage;
    }
    pyr::test::LogCapture log;
};

// Each singular position is absent while its field is 0 and carries the field otherwise; the "always" ones are
// present even at 0.
TEST_F(FlowConversionTest, EachPositionIsSetByItsRule) {
    // One row per numeric position. `field` is looked up by name through reflection and must match
    // the protobuf field name exactly. `value` is what the message must carry, which can differ
    // from what was set: l7_rule_hit is set to 9 and leaves as the flag 1.
    struct Case {
        const char* field;
        std::function<void(CDFWFlowDescriptor&)> set;
        uint64_t value;
    } cases[] = {
        {"rec_type", [](CDFWFlowDescriptor& f) { f.rec_type = 3; }, 3},
        {"start_time", [](CDFWFlowDescriptor& f) { f.start_time = 1699999000; }, 1699999000},
        {"stop_time", [](CDFWFlowDescriptor& f) { f.stop_time = 1699999900; }, 1699999900},
        {"protocol", [](CDFWFlowDescriptor& f) { f.protocol = 6; }, 6},
        {"af", [](CDFWFlowDescriptor& f) { f.af = 2; }, 2},
        {"in_packets", [](CDFWFlowDescriptor& f) { f.in_packets = 10; }, 10},
        {"out_packets", [](CDFWFlowDescriptor& f) { f.out_packets = 5; }, 5},
        {"in_bytes", [](CDFWFlowDescriptor& f) { f.in_bytes = 1ULL << 40; }, 1ULL << 40},
        {"out_bytes", [](CDFWFlowDescriptor& f) { f.out_bytes = 500; }, 500},
        {"rule_id", [](CDFWFlowDescriptor& f) { f.rule_id = 4294967295u; }, 4294967295u},
        {"direction", [](CDFWFlowDescriptor& f) { f.direction = 2; }, 2},
        {"alg_flow_type", [](CDFWFlowDescriptor& f) { f.alg_flow_type = 1; }, 1},
        {"total_latency", [](CDFWFlowDescriptor& f) { f.total_latency = 77; }, 77},
        {"in_total_retransmission", [](CDFWFlowDescriptor& f) { f.in_total_retransmission = 3; }, 3},
        {"out_total_retransmission", [](CDFWFlowDescriptor& f) { f.out_total_retransmission = 4; }, 4},
        {"allow_count", [](CDFWFlowDescriptor& f) { f.allow_count = 2; }, 2},
        {"drop_count", [](CDFWFlowDescriptor& f) { f.drop_count = 7; }, 7},
        {"total_duration", [](CDFWFlowDescriptor& f) { f.total_duration = 900; }, 900},
        {"default_rule_hit", [](CDFWFlowDescriptor& f) { f.default_rule_hit = 1; }, 1},
        {"alg_type", [](CDFWFlowDescriptor& f) { f.alg_type = 3; }, 3},
        {"dest_ip_type", [](CDFWFlowDescriptor& f) { f.dest_ip_type = 1; }, 1},
        {"l7_rule_hit", [](CDFWFlowDescriptor& f) { f.l7_rule_hit = 9; }, 1},
        {"jump_rule_id", [](CDFWFlowDescriptor& f) { f.jump_rule_id = 12; }, 12},
        {"source_ip_mask", [](CDFWFlowDescriptor& f) { f.source_ip_mask = 1; }, 1},
        {"dest_ip_mask", [](CDFWFlowDescriptor& f) { f.dest_ip_mask = 1; }, 1},
        {"last_rxtx_time", [](CDFWFlowDescriptor& f) { f.last_rxtx_time = 1699999800; }, 1699999800},
    };
    const auto* descriptor = FlowRecordMsg::descriptor();
    const auto* reflection = FlowRecordMsg::GetReflection();
    // The reflection getter must match the field's type, or protobuf aborts. Whatever is not
    // uint64 is read as uint32, so a row for a field of another type needs a branch here first.
    auto read = [&](const FlowRecordMsg& m, const google::protobuf::FieldDescriptor* f) -> uint64_t {
        return f->cpp_type() == google::protobuf::FieldDescriptor::CPPTYPE_UINT64 ? reflection->GetUInt64(m, f)
                                                                                  : reflection->GetUInt32(m, f);
    };
    // One conversion of an untouched descriptor serves as the "field is 0" side of each row and of
    // the presence checks after the loop.
    const FlowRecordMsg zero = Convert(*Blank());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field);
        const auto* field = descriptor->FindFieldByName(c.field);
        ASSERT_NE(field, nullptr);
        EXPECT_FALSE(reflection->HasField(zero, field));
        // A new descriptor for each row: a converted one would return its kept message, and fields
        // set by earlier rows would still be there.
        auto flow = Blank();
        c.set(*flow);
        const FlowRecordMsg set = Convert(*flow);
        ASSERT_TRUE(reflection->HasField(set, field));
        EXPECT_EQ(read(set, field), c.value);
    }
    // Only presence is checked here. The two address positions are submessages that exist even
    // when no address is known.
    for (const char* always : {"vnic_index", "dest_port", "src_ip", "dest_ip"}) {
        EXPECT_TRUE(reflection->HasField(zero, descriptor->FindFieldByName(always))) << always;
    }
    for (const char* text : {"vm_uuid", "peer_vm_uuid", "lsp_uuid", "original_src_ip", "src_port"}) {
        EXPECT_FALSE(reflection->HasField(zero, descriptor->FindFieldByName(text))) << text;
    }
    // Address family 0 leaves the submessage present but fills neither of its two forms.
    EXPECT_FALSE(zero.src_ip().has_ipv4());
    EXPECT_FALSE(zero.src_ip().has_ipv6());
    // The blank descriptor still names its interface.
    EXPECT_EQ(zero.vif_id(), "vif-1");
}

// An address is a family and its bytes: family 1 becomes a 32-bit number and family 2 the
// shortened IPv6 text. Record type 1 keeps its source port, in contrast to type 2 in the second
// half.
TEST_F(FlowConversionTest, AddressesPortsAndIdentities) {
    auto flow = Blank();
    flow->rec_type = 1;
    flow->src_port = 40000;
    flow->dest_port = 443;
    flow->src_ip = {1, {192, 0, 2, 1}};
    flow->dest_ip = {2, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
    flow->vm_uuid = "vm-a";
    flow->peer_vm_uuid = "vm-b";
    flow->lsp_uuid.set_hi(0x11);
    flow->lsp_uuid.set_lo(0x22);
    flow->original_src_ip = {1, {10, 1, 2, 3}};
    // Pairs of type and count, given with type 4 first. The message lists them by ascending type,
    // so type 2 with count 3 has to come out at index 0.
    flow->anomaly = {{4, 1}, {2, 3}};
    flow->termination_reason = {{1, 5}};
    const FlowRecordMsg m = Convert(*flow);
    EXPECT_EQ(m.src_ip().ipv4(), 0xC0000201u);  // 192 most significant, 1 least
    EXPECT_EQ(m.dest_ip().ipv6(), "2001:db8::1");
    EXPECT_EQ(m.src_port(), 40000u);
    EXPECT_EQ(m.dest_port(), 443u);
    EXPECT_EQ(m.vm_uuid(), "vm-a");
    EXPECT_EQ(m.peer_vm_uuid(), "vm-b");
    EXPECT_EQ(m.lsp_uuid().hi(), 0x11u);
    EXPECT_EQ(m.lsp_uuid().lo(), 0x22u);
    EXPECT_EQ(m.original_src_ip().ipv4(), 0x0A010203u);
    ASSERT_EQ(m.anomalies_size(), 2);
    EXPECT_EQ(m.anomalies(0).type(), 2u);  // ascending type
    EXPECT_EQ(m.anomalies(0).count(), 3u);
    ASSERT_EQ(m.termination_reasons_size(), 1);
    EXPECT_EQ(m.termination_reasons(0).reason(), 1u);
    EXPECT_EQ(m.termination_reasons(0).count(), 5u);

    // A terminated flow carries no source port; an original source of another family is left out; a port UUID
    // whose high half is 0 is not sent.
    auto ended = Blank();
    ended->rec_type = 2;
    ended->src_port = 40000;
    // Family 3 is neither of the two that can be converted, so the whole submessage is left out
    // although the bytes are not zero.
    ended->original_src_ip = {3, {1, 2, 3, 4}};
    // Only the low half is set. The high half alone decides whether the UUID is sent, so this one
    // is dropped.
    ended->lsp_uuid.set_lo(0x22);
    const FlowRecordMsg e = Convert(*ended);
    EXPECT_FALSE(e.has_src_port());
    EXPECT_FALSE(e.has_original_src_ip());
    EXPECT_FALSE(e.has_lsp_uuid());
}

// Destination type 2 together with port 5355 overrides the usual source port rule. The port comes
// from original_source_port (5353) instead of src_port (1), and it is sent even for record type 2,
// which otherwise carries none.
TEST_F(FlowConversionTest, MulticastToPort5355CarriesTheOriginalSourcePorts) {
    for (uint32_t recType : {1u, 2u}) {
        SCOPED_TRACE(recType);
        auto flow = Blank();
        flow->rec_type = recType;
        flow->dest_ip_type = 2;
        flow->dest_port = 5355;
        flow->src_port = 1;
        flow->original_source_port = 5353;
        // Given out of order on purpose: 6000, 5353, 7000 must leave as 5353, 6000, 7000, which
        // the checks of index 0 and index 2 show.
        flow->original_src_port = {6000, 5353, 7000};
        const FlowRecordMsg m = Convert(*flow);
        EXPECT_EQ(m.src_port(), 5353u);
        ASSERT_EQ(m.original_src_ports_size(), 3);
        EXPECT_EQ(m.original_src_ports(0), 5353u);
        EXPECT_EQ(m.original_src_ports(2), 7000u);
    }
    // Another multicast port keeps the rule of its record type.
    auto other = Blank();
    // Same destination type but port 5353, so the special case must not apply: record type 2 drops
    // the source port and the list of original ports stays out of the message.
    other->rec_type = 2;
    other->dest_ip_type = 2;
    other->dest_port = 5353;
    other->original_src_port = {6000};
    EXPECT_FALSE(Convert(*other).has_src_port());
    EXPECT_EQ(other->exportMessage->original_src_ports_size(), 0);
}

TEST_F(FlowConversionTest, LayerSevenAttributesByKey) {
    // The level is global and outlives the test, so it is set back to 4 at the end. A failed
    // ASSERT inside a check leaves only that lambda, so the loop and the reset still run.
    Logger::logLevel = 5;
    struct Case {
        const char* what;
        // Each case is one attribute on an otherwise blank descriptor, and `check` sees the
        // message converted with attribute export on.
        CTarnFWL7Attribute attribute;
        std::function<void(const FlowRecordMsg&)> check;
    };
    // The length is given because the first byte is zero and would end a C string at once. The
    // bytes are read most significant first: the first eight become hi, the last eight lo.
    const std::string uuid("\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff", 16);
    // Three little-endian 16-bit values come before the name: transaction id 0x1234, record type 1
    // and response code 3. The name is appended separately because its first letter is a hex digit
    // and would be taken into the last escape if both stood in one literal.
    std::string dns = std::string("\x34\x12\x01\x00\x03\x00", 6) + "example.org";
    // The exported type is not the key: keys 0 to 3 give types 1 to 4, while 7, 9, 10 and 11 give
    // 6, 7, 8 and 9. The key also decides which member holds the value (values, texts, text_value,
    // uint_value or uuids), and key 17 goes to the separate dns list.
    std::vector<Case> cases = {
        {"application id", MakeAttribute(0, 2, Le64(48)),
         [](const FlowRecordMsg& m) {
             ASSERT_EQ(m.attributes_size(), 1);
             EXPECT_EQ(m.attributes(0).type(), 1u);
             ASSERT_EQ(m.attributes(0).values_size(), 1);
             EXPECT_EQ(m.attributes(0).values(0), 48u);
             ASSERT_EQ(m.attributes(0).texts_size(), 1);
             EXPECT_EQ(m.attributes(0).texts(0), GetAppIdName(48));
             // A search from the right limited to position 0 matches only at the start, so this
             // says that the name does not begin with "APP_".
             EXPECT_EQ(m.attributes(0).texts(0).rfind("APP_", 0), std::string::npos);
         }},
        {"application id the table lacks", MakeAttribute(0, 2, Le64(999999)),
         [](const FlowRecordMsg& m) { EXPECT_EQ(m.attributes(0).texts(0), "UNKNOWN"); }},
        {"application id -1", MakeAttribute(0, 2, Le64(static_cast<uint64_t>(-1))),
         [](const FlowRecordMsg& m) {
             // A value that is refused still takes a place in the list: there is one element, and
             // it is empty. The same holds for 767 at key 1, 0 at key 3 and anything at key 5.
             ASSERT_EQ(m.attributes_size(), 1);
             EXPECT_EQ(m.attributes(0).ByteSizeLong(), 0u);
         }},
        {"key 1 with 767", MakeAttribute(1, 2, Le64(767)),
         [](const FlowRecordMsg& m) { EXPECT_EQ(m.attributes(0).ByteSizeLong(), 0u); }},
        {"key 1 with 766", MakeAttribute(1, 2, Le64(766)),
         [](const FlowRecordMsg& m) {
             // 766 is the largest value that key 1 is shown to accept; the case before it shows
             // 767 being refused.
             EXPECT_EQ(m.attributes(0).type(), 2u);
             EXPECT_EQ(m.attributes(0).values(0), 766u);
         }},
        {"key 2", MakeAttribute(2, 2, Le64(0)), [](const FlowRecordMsg& m) { EXPECT_EQ(m.attributes(0).type(), 3u); }},
        {"key 3 with 0", MakeAttribute(3, 2, Le64(0)),
         [](const FlowRecordMsg& m) { EXPECT_EQ(m.attributes(0).ByteSizeLong(), 0u); }},
        {"key 3 with 1", MakeAttribute(3, 2, Le64(1)),
         [](const FlowRecordMsg& m) { EXPECT_EQ(m.attributes(0).type(), 4u); }},
        {"key 4", MakeAttribute(4, 2, Le64(9)),
         [](const FlowRecordMsg& m) { EXPECT_EQ(m.attributes(0).values(0), 9u); }},
        {"key 5", MakeAttribute(5, 2, Le64(9)),
         [this](const FlowRecordMsg& m) {
             ASSERT_EQ(m.attributes_size(), 1);
             EXPECT_EQ(m.attributes(0).ByteSizeLong(), 0u);
             // Key 5 has no conversion, which is logged with the key's number. The case captures
             // `this` to reach the log of the fixture.
             EXPECT_TRUE(log.Contains("pyrlorix:Attribute not converted. Type: 5"));
         }},
        {"key 7", MakeAttribute(7, 1, "GET"),
         [](const FlowRecordMsg& m) {
             EXPECT_EQ(m.attributes(0).type(), 6u);
             EXPECT_EQ(m.attributes(0).texts(0), "GET");
         }},
        {"key 9", MakeAttribute(9, 1, "S-1-5-21"),
         [](const FlowRecordMsg& m) {
             EXPECT_EQ(m.attributes(0).type(), 7u);
             EXPECT_EQ(m.attributes(0).text_value(), "S-1-5-21");
         }},
        {"key 10", MakeAttribute(10, 3, Le64(1ULL << 40)),
         [](const FlowRecordMsg& m) {
             EXPECT_EQ(m.attributes(0).type(), 8u);
             // A value above 32 bits, so a cut to uint32 on the way would give 0 here.
             EXPECT_EQ(m.attributes(0).uint_value(), 1ULL << 40);
         }},
        {"key 11", MakeAttribute(11, 4, uuid),
         [](const FlowRecordMsg& m) {
             EXPECT_EQ(m.attributes(0).type(), 9u);
             ASSERT_EQ(m.attributes(0).uuids_size(), 1);
             EXPECT_EQ(m.attributes(0).uuids(0).hi(), 0x0011223344556677u);
             EXPECT_EQ(m.attributes(0).uuids(0).lo(), 0x8899aabbccddeeffu);
         }},
        {"key 17", MakeAttribute(17, 6, dns),
         [](const FlowRecordMsg& m) {
             // A DNS attribute leaves no empty element behind in the general list; it appears in
             // dns only.
             EXPECT_EQ(m.attributes_size(), 0);
             ASSERT_EQ(m.dns_size(), 1);
             EXPECT_EQ(m.dns(0).domain(), "example.org");
             EXPECT_EQ(m.dns(0).txn_id(), 0x1234u);
             EXPECT_EQ(m.dns(0).rr_type(), 1u);
             EXPECT_EQ(m.dns(0).rcode(), 3u);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto flow = Blank();
        flow->attribute.insert(c.attribute);
        c.check(Convert(*flow));
        // Without the attribute export neither list is filled.
        auto plain = Blank();
        // A second descriptor is needed because the first already holds a message that was
        // converted with attributes, and a further conversion would return that one.
        plain->attribute.insert(c.attribute);
        const FlowRecordMsg without = Convert(*plain, false);
        EXPECT_EQ(without.attributes_size() + without.dns_size(), 0);
    }
    Logger::logLevel = 4;
}

// Follows the life of the kept message: made by the first conversion, returned unchanged by the
// next, dropped by a merge or by a protobuf dump, and then made anew on demand.
TEST_F(FlowConversionTest, OneMessagePerDescriptorUntilADumpOrAMergeDropsIt) {
    const pyr::test::TempDir temp("pyr-lumo-dump");
    ASSERT_FALSE(temp.path().empty());
    const char* dir = temp.path().c_str();
    Enable();
    Add({EndedTcp(1).Build()});
    // The table holds just the one flow added above, so its first entry gives the key of that
    // flow.
    const uint64_t hash = aggregator->GetAggregatedFlows().begin()->first;
    auto kept = aggregator->GetAggregatedFlowForTest(hash);
    ASSERT_TRUE(kept->ToFlowRecordMsg(*aggregator, true));
    const auto first = kept->exportMessage;
    ASSERT_TRUE(kept->ToFlowRecordMsg(*aggregator, true));
    // Compared by pointer: the second call must hand back the very same message, not an equal one
    // built again.
    EXPECT_EQ(kept->exportMessage, first);
    EXPECT_EQ(first->in_bytes(), 1000u);

    // The same key again: the kept message would leave with the old counts, so the merge drops it.
    Add({EndedTcp(2).Build()});
    EXPECT_EQ(kept->exportMessage, nullptr);
    ASSERT_TRUE(kept->ToFlowRecordMsg(*aggregator, true));
    // Both records have 1000 bytes in, so a message built after the merge carries 2000. A message
    // kept across the merge would still say 1000.
    EXPECT_EQ(kept->exportMessage->in_bytes(), 2000u);

    // A protobuf dump writes it and drops it; the table stays (no Kafka client takes it).
    ASSERT_TRUE(aggregator->DumpFlows(true, false, std::string(dir) + "/flows"));
    EXPECT_EQ(kept->exportMessage, nullptr);
    // The flow itself has to survive the dump, since the next conversion needs it.
    EXPECT_EQ(aggregator->GetSettings().aggregatedFlows, 1u);
    ASSERT_TRUE(kept->ToFlowRecordMsg(*aggregator, true));
    EXPECT_NE(kept->exportMessage, nullptr);
}

// Whether thread `tid` waits in an open for a FIFO's other end, by its kernel wait channel.
bool WaitsForFifoPartner(pid_t tid) {
    // The wait channel names the kernel function in which the thread sleeps. If the file cannot be
    // read, for instance because the thread has ended, the string stays empty and the answer is
    // false.
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/wchan");
    std::string channel;
    std::getline(in, channel);
    return channel == "wait_for_partner";
}

// Runs `call` on a thread of its own. Should that thread wait in an open for a FIFO's reader, every FIFO of
// `fifos` gets one, so that the call ends and the test fails instead of hanging; the result says whether it did.
struct FifoOutcome {
    // What the call returned. It is written by the worker thread and read only after the join.
    bool result = false;
    // True if the call blocked in the open of a FIFO and had to be released, which the tests treat
    // as a failure.
    bool waitedForReader = false;
};
// The calling thread polls while the worker runs the call. It steps in at most once, and the
// descriptors it opens stay open until the worker has been joined, so that a released writer does
// not lose its reader halfway.
FifoOutcome CallBeside(const std::function<bool()>& call, const std::vector<std::string>& fifos) {
    // Stays 0 until the worker has published its id; the loop must not look up a thread before
    // that.
    std::atomic<pid_t> tid{0};
    std::atomic<bool> done{false};
    FifoOutcome outcome;
    std::thread worker([&] {
        // The folders under /proc/self/task are named by kernel thread id, which std::thread does
        // not offer, hence the system call.
        tid = static_cast<pid_t>(syscall(SYS_gettid));
        outcome.result = call();
        done = true;
    });
    std::vector<int> readers;
    while (!done) {
        // An empty `readers` marks that no help was given yet. Failed opens are stored too, as -1,
        // so the list is filled after the first attempt and the FIFOs are not opened again on each
        // round.
        if (readers.empty() && tid != 0 && WaitsForFifoPartner(tid)) {
            outcome.waitedForReader = true;
            // With O_NONBLOCK a read open of a FIFO returns at once even without a writer, and it
            // releases a writer waiting in its own open. Each FIFO gets a reader because the call
            // may go on to block in the next one.
            for (const std::string& fifo : fifos) readers.push_back(open(fifo.c_str(), O_RDONLY | O_NONBLOCK));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    worker.join();
    for (int reader : readers) {
        if (reader >= 0) close(reader);
    }
    return outcome;
}

// What a reader of a FIFO finds in it now.
std::string Pending(int reader) {
    std::string text;
    char chunk[4096];
    // Ends at 0, when no writer is left, or at -1, when a writer exists but has sent nothing. The
    // second relies on a reader opened with O_NONBLOCK; otherwise the read would wait.
    for (ssize_t n; (n = read(reader, chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<size_t>(n));
    return text;
}

// ---- Export pass -------------------------------------------------------------------------------------------------

class FlowExportTest : public LumoHostTest {
protected:
    // Export and ExportMetrics as the manager's export cycle runs them; the node counters handed over.
    NodeFlowMetrics Cycle() {
        // Both containers start empty for each pass, so ExportMetrics sends just what Export
        // handed over. The results of the two calls are not looked at here: the tests judge a pass
        // by the log, the topics and the files.
        NodeFlowMetrics counters;
        LspMetricsMap lspMetrics;
        aggregator->Export(counters, lspMetrics);
        aggregator->ClearExportRound();
        aggregator->ExportMetrics(counters, lspMetrics);
        lastLspMetrics = lspMetrics;
        return counters;
    }
    // The interface counters of the latest pass, keyed by interface name such as "vif-1". The next
    // Cycle overwrites them.
    LspMetricsMap lastLspMetrics;
};

TEST_F(FlowExportTest, EmptyTablesSendAKeepAliveAndANodeRecordOfZeros) {
    StartProducing();
    Enable();
    Cycle();
    EXPECT_TRUE(log_.Contains("pyrlorix:Export keep-alive msg."));
    auto flows = Consume("raw_flow", 1);
    ASSERT_EQ(flows.size(), 1u);
    FlowRecordLumoMsg envelope;
    ASSERT_TRUE(envelope.ParseFromString(flows[0]));
    // A keep-alive is an ordinary envelope that names the host and has no records.
    EXPECT_EQ(envelope.records_size(), 0);
    EXPECT_EQ(envelope.host_uuid(), kHostUuid);

    auto metrics = Consume("raw_metrics", 1);
    ASSERT_EQ(metrics.size(), 1u);
    FlowMetricsRecordMsg node;
    ASSERT_TRUE(node.ParseFromString(metrics[0]));
    // Object type 2 marks the record of the node, identified by the host's UUID; interface records
    // use type 1.
    EXPECT_EQ(node.obj_type(), 2u);
    EXPECT_EQ(node.obj_id(), kHostUuid);
    const auto* reflection = FlowMetricsRecordMsg::GetReflection();
    // Walks the fields through the descriptor, so a field added to the message later is covered
    // too: a counter of 0 has to be set explicitly rather than left out.
    for (int i = 0; i < FlowMetricsRecordMsg::descriptor()->field_count(); ++i) {
        const auto* field = FlowMetricsRecordMsg::descriptor()->field(i);
        EXPECT_TRUE(reflection->HasField(node, field)) << field->name();
        if (field->cpp_type() == google::protobuf::FieldDescriptor::CPPTYPE_UINT32 && field->name() != "obj_type") {
            EXPECT_EQ(reflection->GetUInt32(node, field), 0u) << field->name();
        }
    }
}

TEST_F(FlowExportTest, FlowsLeaveInOneBatchAndTheTablesEmpty) {
    StartProducing();
    Enable();
    // The two records differ in the destination port alone, which is enough to give them separate
    // entries in the table.
    Add({EndedTcp(1, "10.0.0.1", "10.0.0.2", 1000, 443).Build(),
         EndedTcp(2, "10.0.0.1", "10.0.0.2", 1000, 444).Build()});
    Cycle();
    EXPECT_TRUE(log_.Contains("pyrlorix:Exported 2 aggregated flow records."));
    EXPECT_EQ(aggregator->GetSettings().aggregatedFlows, 0u);
    auto flows = Consume("raw_flow", 1);
    ASSERT_EQ(flows.size(), 1u);
    FlowRecordLumoMsg envelope;
    ASSERT_TRUE(envelope.ParseFromString(flows[0]));
    ASSERT_EQ(envelope.records_size(), 2);
    // Collected into a set because the order of the records within the batch is not part of what
    // is checked.
    std::set<uint32_t> ports = {envelope.records(0).dest_port(), envelope.records(1).dest_port()};
    EXPECT_EQ(ports, (std::set<uint32_t>{443, 444}));

    // Collection on without a Kafka client: the tables wait for the next pass.
    CDFWLumoManager::GetInstance()->SetKafkaClient(nullptr);
    Add({EndedTcp(3).Build()});
    Cycle();
    // The pass ran with no client to take the flow, so it must still be in the table afterwards.
    EXPECT_EQ(aggregator->GetSettings().aggregatedFlows, 1u);
}

TEST_F(FlowExportTest, ModeTwoMergesBucketsZeroToSixAndCountsBucketSeven) {
    // The second record below carries an attribute and must still hash to the key of the first. If
    // attributes were part of the key, it would land in bucket 3 under a different hash.
    aggregator->SetAggregationConfig(0x8000EB00);  // attributes are not part of the key
    quorin::pyr::keeldb::LumoHostConfigMsg config;
    config.set_enabled(true);
    config.set_max_aggregated_flows(1000);
    config.mutable_prioritization()->set_mode(2);
    aggregator->Configure(config);
    StartProducing();
    aggregator->SetMetricsMode(true);
    Add({EndedTcp(1).Build()});  // new: bucket 1
    // `at` throws if the flow is not in bucket 1, so a wrong placement ends the test here.
    const uint64_t hash = aggregator->GetBucketsForTest().at(1).begin()->first;
    // Puts the key in the seen filter by hand, as an earlier export would have done, so that the
    // next record with this key no longer counts as new.
    aggregator->InsertAggregatedFilterForTest(hash);
    Add({EndedTcp(2).UnsignedAttribute(10, 5).Build()});  // seen before, with attributes: bucket 3
    // A port that the granular profiles do not enable while no transport-node profile exists: bucket 7.
    profile->SetAppliedLspsForTest({MakeLumoUuidKey(0, 0xb2)});
    Add({EndedTcp(3, "10.0.0.1", "8.8.8.8").Direction(2).Build()});
    profile->SetAppliedLspsForTest({});
    auto buckets = aggregator->GetBucketsForTest();
    ASSERT_EQ(buckets.size(), 3u);
    // The same key now sits in buckets 1 and 3. The export has to merge the two, which is why the
    // log below speaks of one flow from two buckets.
    ASSERT_EQ(buckets.at(3).count(hash), 1u);
    ASSERT_EQ(buckets.count(7), 1u);

    const NodeFlowMetrics counters = Cycle();
    EXPECT_TRUE(log_.Contains("pyrlorix:Collected total 1 flows from 2 buckets for export."));
    EXPECT_EQ(counters.terminated_internal_flows, 1u);  // once, from bucket 1
    EXPECT_EQ(counters.terminated_external_flows, 1u);  // bucket 7, counted and dropped
    // The flow from bucket 7 is not exported, yet it has to count for its interface as well as for
    // the node.
    ASSERT_EQ(lastLspMetrics.count("vif-1"), 1u);
    EXPECT_EQ(lastLspMetrics.at("vif-1").terminated_external_flows, 1u);
    // The pass empties all buckets, including the one whose flows are only counted.
    EXPECT_TRUE(aggregator->GetBucketsForTest().empty());

    auto flows = Consume("raw_flow", 1);
    ASSERT_EQ(flows.size(), 1u);
    FlowRecordLumoMsg envelope;
    ASSERT_TRUE(envelope.ParseFromString(flows[0]));
    ASSERT_EQ(envelope.records_size(), 1);
    EXPECT_EQ(envelope.records(0).attributes_size(), 0);  // bucket 1's copy, without the attribute
    // The exported flow is remembered as seen.
    BloomFilterStats stats;
    ASSERT_TRUE(aggregator->GetAggregatedBloomFilterStats(stats));
    // The filter counts insertions, not distinct keys: the same hash entered twice gives 2.
    EXPECT_EQ(stats.element_count, 2u);  // the test's insert and the export's
}

// With a transport-node profile and granular profiles, a flow of a port that they do not enable is exported but
// not remembered as seen: its next flow of the same key still counts as new.
TEST_F(FlowExportTest, ModeTwoRemembersOnlyTheFlowsOfEnabledPorts) {
    // The third argument selects mode 2, in which flows wait in buckets until the export.
    Enable(1000, 1000, 2);
    profile->appliedToTNConfigured = true;
    struct Case {
        const char* what;
        // The one port that the granular profiles enable. The flow's own port ends in 0xa1, so
        // 0xa2 stands for some other port.
        LumoUuidKey enabledPort;
        uint64_t remembered;
    } cases[] = {
        {"the flow's port not enabled", MakeLumoUuidKey(0, 0xa2), 0},
        {"the flow's port enabled", MakeLumoUuidKey(0, 0xa1), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // New filters for each case, so that element_count reflects this case alone.
        aggregator->CreateBloomFilters(true);
        profile->SetAppliedLspsForTest({c.enabledPort});
        Add({EndedTcp(1).Build()});
        ASSERT_EQ(aggregator->GetBucketsForTest().size(), 1u);
        Cycle();
        // Holds for both cases: whether the port is enabled affects only the remembering, not the
        // export.
        EXPECT_TRUE(log_.Contains("pyrlorix:Exported 1 aggregated flow records."));
        BloomFilterStats stats;
        ASSERT_TRUE(aggregator->GetAggregatedBloomFilterStats(stats));
        EXPECT_EQ(stats.element_count, c.remembered);
        // Without this the export line of the first case would satisfy the check of the second.
        log_.Clear();
    }
}

TEST_F(FlowExportTest, NodeCountersAreCutInKafkaAndWholeInTheJsonDump) {
    StartProducing();
    Enable();
    // Arms a JSON dump of the coming exports, so the counters can be compared in the two places
    // they are written to.
    ASSERT_TRUE(aggregator->DumpFlows(false, true, "/tmp/metrics"));
    NodeFlowMetrics counters;
    // One more than 32 bits can hold, plus 5: the whole value is 4294967301 and its low 32 bits
    // are 5.
    counters.active_flows = 0x100000005ULL;
    // Exactly 2 to the power of 32, so the low 32 bits are 0 and the Kafka record shows 0 while
    // the JSON file keeps the number.
    counters.terminated_external_overflow_drop = 4294967296ULL;
    LspMetricsMap lsp;
    LspFlowMetrics port;
    std::strcpy(port.lsp_uuid, "00000000-0000-0000-0000-0000000000a1");
    port.active_flows = 7;
    lsp["vif-1"] = port;
    NodeFlowMetrics unused;
    LspMetricsMap unusedMap;
    // Export runs before ExportMetrics, as in a normal pass. Its own counters go into throwaway
    // containers so that the values made up above are the ones sent.
    aggregator->Export(unused, unusedMap);
    ASSERT_TRUE(aggregator->ExportMetrics(counters, lsp));

    auto metrics = Consume("raw_metrics", 2);
    ASSERT_EQ(metrics.size(), 2u);
    FlowMetricsRecordMsg node, interface;
    // The node record comes first and the interface records follow.
    ASSERT_TRUE(node.ParseFromString(metrics[0]));
    ASSERT_TRUE(interface.ParseFromString(metrics[1]));
    EXPECT_EQ(node.active_flows(), 5u);
    EXPECT_EQ(node.terminated_external_overflow_drop(), 0u);
    EXPECT_EQ(interface.obj_type(), 1u);
    EXPECT_EQ(interface.obj_id(), "00000000-0000-0000-0000-0000000000a1");
    EXPECT_EQ(interface.active_flows(), 7u);

    EXPECT_EQ(Jq("/tmp/metrics-metrics-5", ".tn_metrics.active_flows"), "4294967301");
    EXPECT_EQ(Jq("/tmp/metrics-metrics-5", ".tn_metrics.terminated_external_overflow_drop"), "4294967296");
    // keys_unsorted keeps the order of the file, so this also fixes the alphabetical order of the
    // members; plain `keys` would sort them and hide a change.
    EXPECT_EQ(Jq("/tmp/metrics-metrics-5", ".tn_metrics | keys_unsorted | join(\",\")"),
              "\"active_flows,active_overflow_drop,obj_id,obj_type,terminated_external_flows,"
              "terminated_external_overflow_drop,terminated_internal_flows,terminated_internal_overflow_drop\"");
    EXPECT_EQ(Jq("/tmp/metrics-metrics-5", ".lsp_metrics | map([.obj_type, .obj_id, .active_flows])"),
              "[[1,\"00000000-0000-0000-0000-0000000000a1\",7]]");
}

TEST_F(FlowExportTest, TheSeenFilterClearsAtSixtyTimesTheTimeout) {
    Enable();  // last-seen timeout 60 minutes by default; the filter was built now
    aggregator->InsertAggregatedFilterForTest(42);
    BloomFilterStats stats;
    // One second short of 60 minutes times 60 seconds: the pass must leave the filter alone.
    TestNow() += 3599;
    Cycle();
    ASSERT_TRUE(aggregator->GetAggregatedBloomFilterStats(stats));
    EXPECT_EQ(stats.element_count, 1u);
    EXPECT_FALSE(log_.Contains("Resetting flow aggregation bloom filter"));
    // Brings the age to exactly 3600 seconds, at which the pass clears the filter. It also shows
    // that the pass a second earlier did not start the period anew.
    TestNow() += 1;
    Cycle();
    ASSERT_TRUE(aggregator->GetAggregatedBloomFilterStats(stats));
    EXPECT_EQ(stats.element_count, 0u);
    EXPECT_TRUE(log_.Contains("pyrlorix:Resetting flow aggregation bloom filter due to timeout of 60 minutes"));
}

TEST_F(FlowExportTest, NothingEnabledIgnoresTheRequestAndKeepsTheTables) {
    Enable();
    Add({EndedTcp(1).Build()});
    // Switched off after the flow was added, so there is something that the ignored request could
    // wrongly remove.
    aggregator->SetEnabled(false);
    NodeFlowMetrics counters;
    LspMetricsMap lspMetrics;
    EXPECT_FALSE(aggregator->Export(counters, lspMetrics));
    EXPECT_FALSE(aggregator->ExportMetrics(counters, lspMetrics));
    // One line from each of the two calls.
    EXPECT_EQ(log_.Count("pyrlorix:LUMO is not enabled. Export request ignored."), 2u);
    EXPECT_EQ(aggregator->GetSettings().aggregatedFlows, 1u);
    // The counters stay in the aggregator as well, rather than being lost in a request that was
    // refused.
    EXPECT_EQ(aggregator->GetSettings().nodeCounters.terminated_internal_flows, 1u);
}

// ---- Dumps -------------------------------------------------------------------------------------------------------

// The records of a protobuf dump: decimal length, then that many bytes, back to back.
std::vector<FlowRecordMsg> ParseProtobufDump(const std::string& bytes) {
    std::vector<FlowRecordMsg> records;
    size_t at = 0;
    while (at < bytes.size()) {
        size_t digits = at;
        while (digits < bytes.size() && bytes[digits] >= '0' && bytes[digits] <= '9') {
            ++digits;
        }
        EXPECT_GT(digits, at) << "no length at " << at;
        // Without a length `digits` has not moved, so there is nothing to tell where the next
        // record would begin and the parsing stops.
        if (digits == at) {
            break;
        }
        // The length's digits run into the message's first byte, a field tag (never a digit for these fields).
        const size_t length = std::stoul(bytes.substr(at, digits - at));
        FlowRecordMsg record;
        EXPECT_TRUE(record.ParseFromString(bytes.substr(digits, length)));
        records.push_back(record);
        at = digits + length;
    }
    return records;
}

TEST_F(FlowExportTest, AnExportDumpWritesFiveFlowFilesAndFourMetricsFiles) {
    StartProducing();
    Enable();
    ASSERT_TRUE(aggregator->DumpFlows(false, true, "/tmp/d"));
    EXPECT_EQ(HostFile("/tmp/d"), "");  // the test open created it
    // One pass more than there are dump files. Each pass adds two new keys, so each file should
    // list exactly the two flows of its own pass.
    for (int i = 0; i < 6; ++i) {
        Add({EndedTcp(100 + i, "10.0.0.1", "10.0.0.2", 1000, static_cast<uint16_t>(2000 + i)).Build(),
             EndedTcp(200 + i, "10.0.0.1", "10.0.0.2", 1000, static_cast<uint16_t>(3000 + i)).Build()});
        Cycle();
    }
    // The files are numbered downwards: the first pass writes number 5 and the fifth writes number
    // 1. The sixth pass writes none, under neither 6 nor 0.
    for (int n = 1; n <= 5; ++n) {
        SCOPED_TRACE(n);
        const std::string file = "/tmp/d-" + std::to_string(n);
        EXPECT_EQ(Jq(file, "[.\"aggregated flows\"[].flow_id] | length"), "2");
    }
    EXPECT_FALSE(HostFileExists("/tmp/d-6"));
    EXPECT_FALSE(HostFileExists("/tmp/d-0"));
    // The metrics files run from 5 down to 2, one fewer than the flow files.
    for (int n = 2; n <= 5; ++n) {
        EXPECT_EQ(Jq("/tmp/d-metrics-" + std::to_string(n), "[.tn_metrics.obj_type, .lsp_metrics]"), "[2,[]]") << n;
    }
    EXPECT_FALSE(HostFileExists("/tmp/d-metrics-1"));
    // The ".log" of the last pass: both records, and their JSON bytes (the file less "{...:[", "," and "]}").
    const std::string last = HostFile("/tmp/d-1");
    // The 24 characters of JSON around the records. The one comma is right only for a file with
    // exactly two records.
    const size_t frame = std::string("{\"aggregated flows\":[,]}").size();
    // The exact match also shows that each pass replaces the ".log" file instead of appending to
    // it.
    EXPECT_EQ(HostFile("/tmp/d.log"), "Dumped 2 flows\nDumped " + std::to_string(last.size() - frame) + " bytes\n");
    // The dump is over: the next export writes nothing.
    std::filesystem::remove(root_ + "/tmp/d-1");
    Cycle();
    EXPECT_FALSE(HostFileExists("/tmp/d-1"));
}

TEST_F(FlowExportTest, AProtobufExportDumpParsesBackAndLeavesTheMetricsFilesEmpty) {
    StartProducing();
    Enable();
    ASSERT_TRUE(aggregator->DumpFlows(false, false, "/tmp/pb"));
    Add({EndedTcp(1, "10.0.0.1", "10.0.0.2", 1000, 443).Build(),
         EndedTcp(2, "10.0.0.1", "10.0.0.2", 1000, 444).Build()});
    Cycle();
    const std::string bytes = HostFile("/tmp/pb-5");
    std::vector<FlowRecordMsg> records = ParseProtobufDump(bytes);
    ASSERT_EQ(records.size(), 2u);
    // The sum does not depend on the order in which the table was walked.
    EXPECT_EQ(records[0].dest_port() + records[1].dest_port(), 443u + 444u);
    EXPECT_EQ(records[0].in_bytes(), 1000u);
    EXPECT_TRUE(HostFileExists("/tmp/pb-metrics-5"));
    // The metrics have no protobuf form in the dump: the file is created but nothing is written to
    // it.
    EXPECT_EQ(HostFile("/tmp/pb-metrics-5"), "");
    // The byte count in the log covers the messages alone, without the decimal lengths between
    // them.
    const size_t payload = records[0].ByteSizeLong() + records[1].ByteSizeLong();
    EXPECT_EQ(HostFile("/tmp/pb.log"), "Dumped 2 flows\nDumped " + std::to_string(payload) + " bytes\n");
    // The batch still reached Kafka.
    FlowRecordLumoMsg envelope;
    auto flows = Consume("raw_flow", 1);
    ASSERT_EQ(flows.size(), 1u);
    ASSERT_TRUE(envelope.ParseFromString(flows[0]));
    EXPECT_EQ(envelope.records_size(), 2);
}

TEST_F(FlowExportTest, ImmediateDumps) {
    Enable();
    Add({EndedTcp(1).Build(), EndedTcp(2, "10.0.0.1", "10.0.0.2", 40000, 444).Build()});
    // JSON lists the table and keeps it.
    ASSERT_TRUE(aggregator->DumpFlows(true, true, "/tmp/now.json"));
    EXPECT_EQ(Jq("/tmp/now.json", "[.\"aggregated flows\"[].flow_id] | sort"), "[\"1\",\"2\"]");
    EXPECT_EQ(aggregator->GetSettings().aggregatedFlows, 2u);
    // A search limited to position 0, that is, "starts with"; the byte count that follows is left
    // open.
    EXPECT_EQ(HostFile("/tmp/now.json.log").rfind("Dumped 2 flows\nDumped ", 0), 0u);

    // Protobuf while collection is disabled: nothing written, the table emptied.
    aggregator->SetEnabled(false);
    ASSERT_TRUE(aggregator->DumpFlows(true, false, "/tmp/now.pb"));
    EXPECT_TRUE(HostFileExists("/tmp/now.pb"));
    EXPECT_EQ(HostFile("/tmp/now.pb"), "");
    EXPECT_EQ(HostFile("/tmp/now.pb.log"), "Dumped 0 flows\nDumped 0 bytes\n");
    // A protobuf dump takes the flows out of the table even though it wrote none of them, whereas
    // the JSON dump above left both in place.
    EXPECT_EQ(aggregator->GetSettings().aggregatedFlows, 0u);

    // Mode 2: the flows wait in their buckets.
    Enable(1000, 1000, 2);
    Add({EndedTcp(3).Build()});
    ASSERT_TRUE(aggregator->DumpFlows(true, true, "/tmp/mode2.json"));
    // The dump lists the aggregated table only. In mode 2 that table is empty, so the result is a
    // valid document with no flows.
    EXPECT_EQ(Jq("/tmp/mode2.json", "."), "{\"aggregated flows\":[]}");
    EXPECT_EQ(HostFile("/tmp/mode2.json.log"), "Dumped 0 flows\nDumped 0 bytes\n");

    // A directory that does not exist.
    EXPECT_FALSE(aggregator->DumpFlows(true, true, "/nowhere/dump"));
    EXPECT_TRUE(log_.Contains("pyrlorix:Dump flows file open failed: No such file or directory"));
}

using pyr::test::FileSizeLimit;

// The names in a folder of the host root.
std::set<std::string> Names(const std::string& folder) {
    // Comparing the whole folder as a set reveals a leftover temporary file as well as a missing
    // one.
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename());
    return names;
}

// A dump that the file system cannot take leaves every file there as it was, earlier dumps and their ".log"
// included, and no file of its own beside them.
TEST_F(FlowExportTest, ADumpTheFileSystemCannotTakeIsAnsweredFailedAndChangesNothing) {
    struct Case {
        const char* name;
        bool now;
        bool json;
        // The largest size in bytes that a file may reach while the dump runs.
        rlim_t limit;
        // Whether the ".log" still gets written. Its text takes at least 30 bytes for two flows,
        // so a limit of 20 stops it and 100 lets it through.
        bool logWritten;
    };
    // A limit of 0 takes no byte: the request's own test write fails. 20 bytes take that, not the dump nor its
    // ".log"; 100 bytes take the ".log" too.
    const Case cases[] = {
        {"export, nothing fits", false, true, 0, false},
        {"immediate protobuf, nothing fits", true, false, 0, false},
        {"immediate JSON, the table does not fit", true, true, 20, false},
        {"immediate protobuf, the table does not fit", true, false, 20, false},
        {"immediate JSON, the table does not fit but its log does", true, true, 100, true},
    };
    Enable();
    // Each temporary stream closes at the end of its statement, so the contents are on disk before
    // the first dump.
    std::ofstream(root_ + "/tmp/full") << "an earlier dump";
    std::ofstream(root_ + "/tmp/full.log") << "an earlier log";
    std::ofstream(root_ + "/tmp/full-5") << "an earlier export";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log_.Clear();
        // The same two keys in each round: they merge with what is there or are entered again, so
        // the table holds two flows whatever the round before left.
        Add({EndedTcp(1).Build(), EndedTcp(2, "10.0.0.1", "10.0.0.2", 40000, 444).Build()});
        {
            // Lasts only for this block, so the checks and the test's own files are not affected
            // by it.
            FileSizeLimit limit(c.limit);
            EXPECT_FALSE(aggregator->DumpFlows(c.now, c.json, "/tmp/full"));
        }
        EXPECT_TRUE(log_.Contains("pyrlorix:Dump flows file write failed: File too large"));
        EXPECT_EQ(HostFile("/tmp/full"), "an earlier dump");
        EXPECT_EQ(HostFile("/tmp/full-5"), "an earlier export");
        if (c.logWritten) {
            // The request is answered as failed, yet the log file is replaced, because its own
            // write succeeded.
            EXPECT_EQ(HostFile("/tmp/full.log").rfind("Dumped 2 flows\nDumped ", 0), 0u);
        } else {
            EXPECT_EQ(HostFile("/tmp/full.log"), "an earlier log");
        }
        // The exact set of names shows that no temporary file was left beside the targets.
        EXPECT_EQ(Names(root_ + "/tmp"), (std::set<std::string>{"full", "full.log", "full-5"}));
    }
    // Armed while the file system took a byte, the exports that cannot write their files say so and leave the
    // earlier ones.
    {
        // 20 bytes are enough for the request's test write, so the dump is armed; the export's
        // files then fail under the same limit.
        FileSizeLimit limit(20);
        ASSERT_TRUE(aggregator->DumpFlows(false, true, "/tmp/full"));
        // Drops the failure lines of the earlier cases, so the checks below see only what this
        // pass logged.
        log_.Clear();
        Cycle();
    }
    EXPECT_TRUE(log_.Contains("pyrlorix:Dump flows file write failed: File too large"));
    EXPECT_TRUE(log_.Contains("pyrlorix:Dump flows log file write failed: File too large"));
    EXPECT_EQ(HostFile("/tmp/full-5"), "an earlier export");
    EXPECT_EQ(HostFile("/tmp/full"), "");  // the request's test file
    EXPECT_EQ(Names(root_ + "/tmp"), (std::set<std::string>{"full", "full.log", "full-5"}));
}

// The file whose first write ends the process, as a stop would in the middle of a dump.
std::string g_stopAt;
// Returning 0 lets the other steps and files go on as usual. The exit status 0 tells the planned
// stop apart from the 3 that the child gives when the dump ran to its end.
int StopAtFirstWrite(FileWriteStep step, const std::string& target) {
    if (step == FileWriteStep::kWrite && target == g_stopAt) ExitProcess(0);
    return 0;
}

// A dump that the process's end interrupts leaves the file it was writing as it was before (never emptied or cut
// short) and nothing beside it.
TEST_F(FlowExportTest, ADumpInterruptedByTheStopLeavesTheFileThatWasThere) {
    struct Case {
        const char* name;
        bool now;
        bool json;
        // The file whose write is cut off, as a path below the host root. "/tmp/s-5" is the first
        // file that an armed export writes.
        const char* stopAt;
    } cases[] = {
        {"immediate JSON, its table", true, true, "/tmp/s"},   {"immediate protobuf, its table", true, false, "/tmp/s"},
        {"immediate JSON, its log", true, true, "/tmp/s.log"}, {"an export's table", false, true, "/tmp/s-5"},
        {"an export's log", false, false, "/tmp/s.log"},
    };
    Enable();
    // Filled once in the parent. Each child works on the copy it got by the fork, so a dump that
    // empties the table there does not affect the next case.
    Add({EndedTcp(1).Build(), EndedTcp(2, "10.0.0.1", "10.0.0.2", 40000, 444).Build()});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Written anew for each case, because a child may have replaced the files that come before
        // its stop, such as the table before the ".log".
        for (const char* name : {"/tmp/s", "/tmp/s.log", "/tmp/s-5"}) std::ofstream(root_ + name) << "earlier";
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            SetExitFunction(nullptr);
            g_stopAt = root_ + c.stopAt;
            SetFileWriteHookForTest(&StopAtFirstWrite);
            aggregator->DumpFlows(c.now, c.json, "/tmp/s");
            // An export request only arms the dump; the files are written by the pass that
            // follows.
            if (!c.now) Cycle();
            // Reached only if the stop never came. _exit skips the exit handlers and stream
            // flushes that the child inherited from the test process.
            _exit(3);
        }
        int status = 0;
        // Polls without blocking, so a child that hangs is killed and collected instead of hanging
        // the whole test run.
        if (!Eventually([&] { return waitpid(child, &status, WNOHANG) == child; }, 60000)) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            FAIL() << "the dump's process did not end";
        }
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "the dump came to its end before the stop";
        EXPECT_EQ(HostFile(c.stopAt), "earlier");
        EXPECT_EQ(Names(root_ + "/tmp"), (std::set<std::string>{"s", "s.log", "s-5"}));
    }
}

TEST_F(FlowExportTest, PlantedLinksAreNotFollowed) {
    Enable();
    Add({EndedTcp(1).Build()});
    const std::string victim = root_ + "/etc/quorin/pyr/victim";
    {
        std::ofstream out(victim);
        out << "keep";
    }
    // The final part of the path is the link itself, so an open that followed it would overwrite
    // the file it points to.
    std::filesystem::create_symlink(victim, root_ + "/tmp/link");
    EXPECT_FALSE(aggregator->DumpFlows(true, true, "/tmp/link"));
    EXPECT_FALSE(aggregator->DumpFlows(false, true, "/tmp/link"));
    // One refusal for the immediate request and one for the export request; the text is the one
    // for ELOOP.
    EXPECT_EQ(log_.Count("pyrlorix:Dump flows file open failed: Too many levels of symbolic links"), 2u);
    EXPECT_FALSE(aggregator->GetSettings().aggregatedFlows == 0);

    // Links at the derived names: the export's file and the ".log" file.
    std::filesystem::create_symlink(victim, root_ + "/tmp/x-5");
    std::filesystem::create_symlink(victim, root_ + "/tmp/x.log");
    // The request succeeds because it opens only "/tmp/x" itself. The links at the derived names
    // are met later, by the pass.
    ASSERT_TRUE(aggregator->DumpFlows(false, true, "/tmp/x"));
    Cycle();
    EXPECT_TRUE(log_.Contains("pyrlorix:Dump flows log file open failed: Too many levels of symbolic links"));
    // Covers both links, "/tmp/x-5" and "/tmp/x.log": writing through either would have changed
    // this file.
    EXPECT_EQ(HostFile("/etc/quorin/pyr/victim"), "keep");
    // New files are private to the daemon's group.
    struct stat info;
    ASSERT_EQ(stat((root_ + "/tmp/x").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u);
}

// A FIFO planted at a dump path or at one of the names derived from it is neither waited for (the command
// socket and the export would hang until someone reads it) nor written, whether or not a reader holds it open.
TEST_F(FlowExportTest, PlantedFifosAreNeitherWaitedForNorWritten) {
    Enable();
    Add({EndedTcp(1).Build()});
    const std::string fifo = root_ + "/tmp/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (bool now : {true, false}) {
        SCOPED_TRACE(now ? "now" : "export");
        // No reader holds the FIFO here, so an ordinary open for writing would block;
        // `waitedForReader` would then be true.
        FifoOutcome alone = CallBeside([&] { return aggregator->DumpFlows(now, true, "/tmp/fifo"); }, {fifo});
        EXPECT_FALSE(alone.waitedForReader);
        EXPECT_FALSE(alone.result);

        // Now an open for writing would succeed at once, so only a check of the file type can
        // refuse it. The reader also shows whether anything was written.
        const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(reader, 0);
        FifoOutcome read = CallBeside([&] { return aggregator->DumpFlows(now, true, "/tmp/fifo"); }, {fifo});
        EXPECT_FALSE(read.waitedForReader);
        EXPECT_FALSE(read.result);
        EXPECT_EQ(Pending(reader), "");
        close(reader);
    }
    // Refused as not regular files, without an open.
    EXPECT_EQ(log_.Count("pyrlorix:Dump flows file open failed: Invalid argument"), 4u);
    EXPECT_FALSE(aggregator->GetSettings().aggregatedFlows == 0);

    // The export's flow file, its metrics file and the ".log" file.
    ASSERT_TRUE(aggregator->DumpFlows(false, true, "/tmp/x"));
    // The full paths, kept so that CallBeside can open a reader on each one should the pass block.
    std::vector<std::string> derived;
    for (const char* name : {"/tmp/x-5", "/tmp/x-metrics-5", "/tmp/x.log"}) {
        derived.push_back(root_ + name);
        ASSERT_EQ(mkfifo(derived.back().c_str(), 0600), 0);
    }
    // The lambda returns true only to fit the expected signature; what matters here is whether the
    // pass waited.
    FifoOutcome pass = CallBeside(
        [&] {
            Cycle();
            return true;
        },
        derived);
    EXPECT_FALSE(pass.waitedForReader);
    EXPECT_TRUE(log_.Contains("pyrlorix:Dump flows log file open failed: Invalid argument"));
    // The dump went on counting down.
    Add({EndedTcp(2).Build()});
    Cycle();
    // The second pass uses number 4 although number 5 could not be written. `contains` leaves open
    // whether the first flow is still in the table beside the second.
    EXPECT_EQ(Jq("/tmp/x-4", "[.\"aggregated flows\"[].flow_id] | contains([\"2\"])"), "true");
}

}  // namespace
}  // namespace pyr::lumo::test
