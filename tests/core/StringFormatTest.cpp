#include <gtest/gtest.h>

#include <string>

#include "core/StringFormat.h"

namespace {

using pyr::string_format;

TEST(StringFormatTest, FormatsAtAnyLength) {
    EXPECT_EQ(string_format("tracquet: Build Number: %s", "4711"), "tracquet: Build Number: 4711");
    EXPECT_EQ(string_format("%s", ""), "");
    EXPECT_EQ(string_format("%d-%u-%c", -3, 7u, 'x'), "-3-7-x");
    // An embedded NUL written by %c stays part of the text.
    EXPECT_EQ(string_format("a%cb", '\0'), std::string("a\0b", 3));
    // Around the first buffer's size and far beyond it, nothing is cut and nothing is added.
    for (size_t size : {254u, 255u, 256u, 257u, 100000u}) {
        std::string long_text(size, 'q');
        std::string formatted = string_format("<%s>", long_text.c_str());
        ASSERT_EQ(formatted.size(), size + 2) << size;
        EXPECT_EQ(formatted, "<" + long_text + ">") << size;
    }
}

}  // namespace
