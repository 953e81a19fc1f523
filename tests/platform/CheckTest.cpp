/*
 * Checks PYR_DCHECK in both kinds of build: without NDEBUG a false condition aborts with file,
 * line and text, which also stops FlatIndex from taking more positions than its room; with NDEBUG
 * the condition is not evaluated.
 */
#include <gtest/gtest.h>

#include "platform/base/Check.h"
#include "platform/base/FlatIndex.h"

namespace {

#ifndef NDEBUG

TEST(CheckDeathTest, BrokenInvariantAbortsWithWhereAndWhat) {
    int placed = 3;
    PYR_DCHECK(placed == 3);
    EXPECT_DEATH(PYR_DCHECK(placed < 2), "CheckTest\\.cpp:[0-9]+: check failed: placed < 2");
}

TEST(CheckDeathTest, FlatIndexRefusesAPlaceBeyondItsRoom) {
    pyr::FlatIndex index;
    // An index has no room before its first Reset.
    EXPECT_DEATH(index.Place(1, 0), "check failed: Fits");
    index.Reset(8);  // 16 slots: room for 8 positions
    for (size_t i = 0; i < 8; ++i) index.Place(i * 0x100000001ull, i);
    EXPECT_DEATH(index.Place(99, 8), "check failed: Fits");
    index.Reset(8);
    index.Place(99, 0);  // a Reset empties the index, so the room is there again
    EXPECT_EQ(0u, index.Find(99, [](size_t) { return true; }));
}

#else

TEST(CheckTest, ReleaseBuildDoesNotEvaluateTheCondition) {
    int evaluated = 0;
    PYR_DCHECK(++evaluated == 0);
    EXPECT_EQ(0, evaluated);
}

#endif

}  // namespace
