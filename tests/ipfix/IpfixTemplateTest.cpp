/*
 * Checks which fields an IPFIX template carries for given parameters, and how those fields appear
 * in a template message. Init() must run first: it settles the field set, from which the counts,
 * sizes and padding follow. CTarnIpfixPacket then writes the IPv4 and IPv6 templates into one
 * message, which is decoded field by field against expected IDs and lengths. Null parameters
 * switch all fields on, while a parameter message without switches leaves a small fixed set.
 */
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "LogCapture.h"
#include "ipfix/TarnIpfixPacket.h"
#include "ipfix/TarnIpfixTemplate.h"
#include "proto/firewall.pb.h"

namespace pyr::test {
namespace {

using ipfix::CTarnIpfixTemplateV4;
using ipfix::CTarnIpfixTemplateV6;
using quorin::pyr::firewall::LcpIpfixTemplateParamsMsg;

// Expected results of one Init() call. The field count includes the padding field; the template
// size counts 4 bytes per field, plus 4 for each enterprise field, without the template's own
// 4-byte header.
struct SizeCase {
    const char* name;
    std::function<void(LcpIpfixTemplateParamsMsg&)> params;  // null: no parameters at all
    bool ipv6;
    uint32_t fields;
    uint32_t templateSize;
    uint32_t recordSize;
    uint32_t padding;
};

TEST(IpfixTemplateTest, InitDerivesCountsAndSizes) {
    // Differs from null parameters: a message is passed but sets nothing, so 10 fields remain
    // instead of 25.
    auto none = [](LcpIpfixTemplateParamsMsg&) {};
    // Padding fills the record to the next multiple of 8 and is never zero. All IPv4 fields take
    // 137 bytes, so 7 are added to reach 144; a sum of 80 gets 8 and becomes 88.
    const std::vector<SizeCase> cases = {
        {"all fields v4", nullptr, false, 25, 140, 144, 7},
        {"all fields v6", nullptr, true, 25, 140, 168, 7},
        {"no switch v4", none, false, 10, 72, 80, 4},
        {"no switch v6", none, true, 10, 72, 80, 4},
        {"switch present but off", [](auto& p) { p.set_source_ip_address(false); }, false, 10, 72, 80, 4},
        // 76 bytes of fixed fields plus 4 make a multiple of 8: a whole 8 bytes of padding.
        {"multiple of 8 v4", [](auto& p) { p.set_source_ip_address(true); }, false, 11, 76, 88, 8},
        {"multiple of 8 v6",
         [](auto& p) {
             p.set_source_port(true);
             p.set_destination_port(true);
         },
         true, 12, 80, 88, 8},
        {"vif id and rule id",
         [](auto& p) {
             // Both are enterprise fields, so the template grows by 16 bytes, from 72 to 88. The
             // record data grows by 16 and 4 to 96, already a multiple of 8, hence 104.
             p.set_vif_id(true);
             p.set_rule_id(true);
         },
         false, 12, 88, 104, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CTarnIpfixTemplateV4 v4;
        CTarnIpfixTemplateV6 v6;
        // The cast gives both branches the common base type, so one set of checks serves either
        // template.
        ipfix::ITarnIpfixTemplate& t = c.ipv6 ? static_cast<ipfix::ITarnIpfixTemplate&>(v6) : v4;
        // Type 3 is reported until Init() has run; afterwards it is 1 for IPv4 and 2 for IPv6.
        EXPECT_EQ(t.GetTemplateType(), 3u);
        LcpIpfixTemplateParamsMsg params;
        if (c.params) c.params(params);
        // Must exist before Init(), which writes the line checked at the end.
        LogCapture log;
        t.Init(c.params ? &params : nullptr);
        EXPECT_EQ(t.GetTemplateType(), c.ipv6 ? 2u : 1u);
        EXPECT_EQ(t.GetTemplateId(), c.ipv6 ? 295u : 294u);
        EXPECT_EQ(t.GetFieldCount(), c.fields);
        EXPECT_EQ(t.GetTemplateSize(), c.templateSize);
        EXPECT_EQ(t.GetRecordSize(), c.recordSize);
        EXPECT_EQ(t.GetPaddingLength(), c.padding);
        EXPECT_TRUE(log.Contains(
            std::string(c.ipv6 ? "ipfix:V6" : "ipfix:V4") + " template field cnt: " + std::to_string(c.fields) +
            ", template size: " + std::to_string(c.templateSize) + ", record size: " + std::to_string(c.recordSize)));
    }
}

TEST(IpfixTemplateTest, EnabledFieldMapListsEveryFieldAfterInit) {
    CTarnIpfixTemplateV4 t;
    LcpIpfixTemplateParamsMsg params;
    params.set_protocol(true);
    params.set_icmp_type(false);
    t.Init(&params);
    std::map<int, bool> fields = t.GetEnabledFields();
    // One less than the 25 fields of the full template, since padding has no entry in the map.
    ASSERT_EQ(fields.size(), 24u);
    std::vector<int> enabled;
    for (const auto& f : fields)
        if (f.second) enabled.push_back(f.first);
    // Key 4 is the protocol switched on above. The other nine are on without any switch and, with
    // padding, make up the 10 fields of the "no switch" cases.
    EXPECT_EQ(enabled, (std::vector<int>{4, 14, 15, 16, 17, 18, 19, 20, 21, 23}));

    t.Init(nullptr);  // no parameters: everything back on
    for (const auto& f : t.GetEnabledFields()) EXPECT_TRUE(f.second) << f.first;
}

// A template message of two all-fields templates, read back field by field.
TEST(IpfixTemplateTest, TemplateMessageCarriesBothTemplates) {
    CTarnIpfixTemplateV4 v4;
    CTarnIpfixTemplateV6 v6;
    v4.Init(nullptr);
    v6.Init(nullptr);
    // The packet gets pointers to the templates, so they are declared first and outlive it.
    ipfix::CTarnIpfixPacket packet(&v4, &v6);
    packet.AddTemplates(77);
    // 16 bytes of message header, 4 of set header, then twice a 4-byte template header with 140
    // bytes of fields.
    ASSERT_EQ(packet.GetMessageLength(), 308);
    EXPECT_EQ(packet.GetRecordCount(), 0u);
    const unsigned char* m = packet.GetMessage();
    std::vector<uint8_t> bytes(m, m + 308);
    auto u16 = [&](size_t at) { return static_cast<uint16_t>(bytes[at] << 8 | bytes[at + 1]); };
    auto u32 = [&](size_t at) { return uint32_t(u16(at)) << 16 | u16(at + 2); };
    // Set ID 2 with length 0x0124 = 292, then template ID 0x0126 = 294 with 0x19 = 25 fields.
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 16, bytes.begin() + 24),
              (std::vector<uint8_t>{0x00, 0x02, 0x01, 0x24, 0x01, 0x26, 0x00, 0x19}));
    uint32_t domain;
    std::memcpy(&domain, m + 12, 4);
    EXPECT_EQ(domain, 77u);  // host order until sent

    const std::vector<uint16_t> idsV4 = {8,  12,  7,   11,  4,   176, 177, 150, 151, 1,   2,   233,
                                         61, 950, 953, 954, 148, 955, 956, 957, 958, 962, 960, 961};
    const std::vector<uint16_t> lengthsV4 = {4, 4, 2, 2, 1, 1, 1, 4, 4, 8, 8, 1, 1, 4, 1, 1, 8, 8, 1, 1, 4, 4, 16, 48};
    const std::vector<bool> enterprise = {false, false, false, false, false, false, false, false,
                                          false, false, false, false, false, true,  true,  true,
                                          false, true,  true,  true,  true,  true,  true,  true};
    size_t at = 24;
    for (int template_ = 0; template_ < 2; ++template_) {
        if (template_ == 1) {
            EXPECT_EQ(u16(at), 295);
            EXPECT_EQ(u16(at + 2), 25);
            at += 4;
        }
        for (size_t i = 0; i < idsV4.size(); ++i) {
            SCOPED_TRACE(i);
            uint16_t id = idsV4[i];
            uint16_t length = lengthsV4[i];
            if (template_ == 1) {
                // The IPv6 template differs in four places: the addresses become IDs 27 and 28
                // with 16 bytes each, and the ICMP fields move from 176 and 177 to 178 and 179.
                if (i < 2) id = static_cast<uint16_t>(i == 0 ? 27 : 28), length = 16;
                if (i == 5 || i == 6) id = static_cast<uint16_t>(id + 2);
            }
            // The top bit marks an enterprise field, so 950 is sent as 0x83b6 and a 4-byte
            // enterprise number follows its length.
            EXPECT_EQ(u16(at), enterprise[i] ? (0x8000 | id) : id);
            EXPECT_EQ(u16(at + 2), length);
            at += 4;
            if (enterprise[i]) {
                EXPECT_EQ(u32(at), 32473u);
                at += 4;
            }
        }
        // Padding closes each template as its 25th field, with the 7 bytes computed by Init().
        EXPECT_EQ(u16(at), 210);
        EXPECT_EQ(u16(at + 2), 7);
        at += 4;
    }
    EXPECT_EQ(at, 308u);
}

TEST(IpfixTemplateTest, ResetLeavesAnEmptyHeader) {
    CTarnIpfixTemplateV4 v4;
    CTarnIpfixTemplateV6 v6;
    v4.Init(nullptr);
    v6.Init(nullptr);
    ipfix::CTarnIpfixPacket packet(&v4, &v6);
    packet.AddTemplates(1);
    packet.Reset();
    EXPECT_EQ(packet.GetMessageLength(), 16);
    EXPECT_EQ(packet.GetRecordCount(), 0u);
    uint16_t version;
    // Read in host order, like the domain in the test above, as the message has not been sent.
    std::memcpy(&version, packet.GetMessage(), 2);
    EXPECT_EQ(version, 10);
}

}  // namespace
}  // namespace pyr::test
