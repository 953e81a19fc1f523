/*
 * Checks the conversions between uuid text, a pair of 64-bit halves and the UuidMsg protobuf
 * message. Both parsers leave their outputs alone on malformed text, but one reports it by
 * returning false and the other by throwing.
 */
#include <gtest/gtest.h>

#include <boost/lexical_cast.hpp>

#include "core/NodeIdentity.h"
#include "core/UuidMsg.h"

namespace pyr {
namespace {

TEST(Uuid, TextOfTheHalvesAndBack) {
    const uint64_t high = 0x0123456789abcdefULL;
    const uint64_t low = 0xfedcba9876543210ULL;
    const std::string text = "01234567-89ab-cdef-fedc-ba9876543210";
    EXPECT_EQ(UuidToString(high, low), text);
    uint64_t h = 0, l = 0;
    ASSERT_TRUE(StringToUuid(h, l, text.c_str()));
    EXPECT_EQ(h, high);
    EXPECT_EQ(l, low);
    // Upper case digits are accepted. The first 16 digits form the high half and the last 16 the
    // low one, here the same value.
    ASSERT_TRUE(StringToUuid(h, l, "ABCDEF01-2345-6789-ABCD-EF0123456789"));
    EXPECT_EQ(h, 0xabcdef0123456789ULL);
    EXPECT_EQ(l, 0xabcdef0123456789ULL);
}

// The first text goes wrong only at its next to last digit, so it shows that neither half is
// stored before the whole text has been accepted.
TEST(Uuid, RejectedTextsLeaveTheOutputs) {
    for (const char* bad : {"01234567-89ab-cdef-fedc-ba98765432g1", "01234567-89ab-cdef-fedc", "", "not a uuid"}) {
        uint64_t h = 7, l = 9;
        EXPECT_FALSE(StringToUuid(h, l, bad)) << bad;
        EXPECT_EQ(h, 7u);
        EXPECT_EQ(l, 9u);
    }
    uint64_t h = 7, l = 9;
    EXPECT_FALSE(StringToUuid(h, l, nullptr));
}

TEST(UuidMsg, HalvesAndText) {
    quorin::pyr::UuidMsg msg;
    EXPECT_EQ(UuidMsgToString(msg), "00000000-0000-0000-0000-000000000000");
    msg.set_hi(1);
    // A high half of 1 is padded to 16 digits, 0000000000000001, and so ends the third group. The
    // low half is not set and prints as zeros.
    EXPECT_EQ(UuidMsgToString(msg), "00000000-0000-0001-0000-000000000000");
    uint64_t first = 5, second = 6;
    // Only a half that is set is copied out: first becomes 1, while second keeps its 6.
    UuidMsgToHalves(msg, &first, &second);
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(second, 6u);
}

TEST(UuidMsg, StrictParse) {
    quorin::pyr::UuidMsg msg;
    UuidStringToUuidMsgStrict("01234567-89AB-cdef-fedc-ba9876543210", msg);
    EXPECT_EQ(msg.hi(), 0x0123456789abcdefULL);
    EXPECT_EQ(msg.lo(), 0xfedcba9876543210ULL);
    // The first text is one digit too long. The next three have the right length of 36 characters
    // but a space, a misplaced dash or an "x" where a digit belongs, so a check of the length
    // alone would let them through.
    for (const char* bad : {"01234567-89ab-cdef-fedc-ba98765432100", " 01234567-89ab-cdef-fedc-ba987654321",
                            "0123456789ab-cdef-fedc-ba9876543210-", "0x234567-89ab-cdef-fedc-ba9876543210", ""}) {
        quorin::pyr::UuidMsg untouched;
        untouched.set_hi(3);
        EXPECT_THROW(StringToUuidMsg(&untouched, bad), boost::bad_lexical_cast) << bad;
        EXPECT_EQ(untouched.hi(), 3u);
        EXPECT_FALSE(untouched.has_lo());
    }
}

}  // namespace
}  // namespace pyr
