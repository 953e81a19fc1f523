/*
 * Checks the conversions between UUID text and its 16 bytes, and the order used for UUID table
 * keys. Text comes in two forms, each with its own parser, and a parser must refuse the other's
 * form without touching the output. The bytes are in network order; turning each 8-byte half to
 * host order gives the hi and lo numbers of a key.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ipfix/DfwUuid.h"
#include "platform/tarnfw/TarnByteOrder.h"
#include "platform/tarnfw/TarnUuidText.h"

namespace pyr::test {
namespace {

// The bytes behind every valid text below, in the order in which the digits are written.
const unsigned char kBytes[16] = {0x1b, 0x4e, 0x28, 0xba, 0x2f, 0xa1, 0x11, 0xd2,
                                  0x88, 0x3f, 0x00, 0x16, 0xd3, 0xcc, 0xa4, 0x27};

TEST(TarnUuidTextTest, ParsersTakeExactlyTheirOwnForm) {
    struct Case {
        const char* text;
        int normal;
        int kvf;
    };
    const std::vector<Case> cases = {
        {"1b4e28ba-2fa1-11d2-883f-0016d3cca427", 1, 0},
        {"1B4E28BA-2FA1-11D2-883F-0016D3CCA427", 1, 0},
        {"1b 4e 28 ba 2f a1 11 d2-88 3f 00 16 d3 cc a4 27", 0, 1},
        {"1B 4E 28 BA 2F A1 11 D2-88 3F 00 16 D3 CC A4 27", 0, 1},
        {"1b4e28ba-2fa1-11d2-883f-0016d3cca42", 0, 0},              // short
        {"1b4e28ba-2fa1-11d2-883f-0016d3cca4277", 0, 0},            // trailing digit
        {"1b4e28ba-2fa1-11d2-883f-0016d3cca427 ", 0, 0},            // trailing blank
        {"1b4e28ba2fa1-11d2-883f-0016d3cca427-", 0, 0},             // dash misplaced
        {"1b4e28ba-2fa1-11d2-883f-0016d3cca4g7", 0, 0},             // not hexadecimal
        {"1b 4e 28 ba 2f a1 11 d2 88 3f 00 16 d3 cc a4 27", 0, 0},  // no dash
        {"", 0, 0},
        {"vnic-7", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        unsigned char out[16];
        // 0x55 does not occur in kBytes, so any byte written by a failing parser shows up.
        std::memset(out, 0x55, sizeof out);
        EXPECT_EQ(normalstr2uuid(c.text, out), c.normal);
        // Runs on the same buffer on purpose: after the dashed form was parsed, this refusal must
        // leave that result in place for the comparison below.
        EXPECT_EQ(kvfstr2uuid(c.text, out), c.kvf);
        if (c.normal || c.kvf) {
            EXPECT_EQ(std::memcmp(out, kBytes, 16), 0);
        } else {
            for (unsigned char b : out) EXPECT_EQ(b, 0x55);  // untouched on failure
        }
    }
    unsigned char out[16];
    EXPECT_EQ(normalstr2uuid(nullptr, out), 0);
}

TEST(TarnUuidTextTest, NormalTextIsLowerCaseAndRoundTrips) {
    char text[kTarnUuidTextSize];
    EXPECT_STREQ(uuid2normalstr(kBytes, text), "1b4e28ba-2fa1-11d2-883f-0016d3cca427");
    unsigned char back[16];
    ASSERT_EQ(normalstr2uuid(text, back), 1);
    EXPECT_EQ(std::memcmp(back, kBytes, 16), 0);
    // The key of the UUID tables: each half of the network-order bytes to host order.
    uint64_t hi, lo;
    std::memcpy(&hi, back, 8);
    std::memcpy(&lo, back + 8, 8);
    // The first eight bytes, 1b to d2, become a number whose highest byte is 0x1b, whatever the
    // host's byte order.
    EXPECT_EQ(ntohll(hi), 0x1b4e28ba2fa111d2u);
    EXPECT_EQ(ntohll(lo), 0x883f0016d3cca427u);
    EXPECT_EQ(htonll(ntohll(hi)), hi);
}

TEST(DfwUuidTest, TableOrderComparesTheHalvesAsLittleEndianBytes) {
    struct Case {
        dfw::uuid_ a;
        dfw::uuid_ b;
        bool less;
    };
    // Plain number comparison would give the opposite answer in several rows. For lo, 0x0100 is
    // stored as 00 01 and 0x01 as 01 00, so 0x0100 sorts first.
    const std::vector<Case> cases = {
        {{0x0000000000000001, 0}, {0x0100000000000000, 0}, false},  // byte 7 of the UUID is compared first
        {{0x0100000000000000, 0}, {0x0000000000000001, 0}, true},
        {{0xff, 0}, {0x01, 1}, false},         // hi decides before lo
        {{0x01, 0x0100}, {0x01, 0x01}, true},  // the low byte of lo before its next one
        {{0x01, 0x01}, {0x01, 0x0100}, false},
        {{5, 5}, {5, 5}, false},
    };
    // Equal keys must compare as not less in both directions, as ordered containers require; the
    // {5, 5} row covers this.
    dfw::uuidTableLess less;
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(less(cases[i].a, cases[i].b), cases[i].less);
    }
}

}  // namespace
}  // namespace pyr::test
