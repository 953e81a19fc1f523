#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "platform/base/Check.h"

namespace pyr {

// Positions of items kept in a sequence of their own, found by the hash of their keys. Open addressing over one
// flat array of 8-byte slots, each the hash's upper half beside the position + 1 (0 marks a free slot), at most half
// full: a lookup reads the slot array, 8 bytes per item, and then only the items whose hash half matches, so that
// 10^4 items' slots stay in the core's cache and a pass in sequence order reads the sequence in order.
// What makes a key is the caller's: `matches(position)` says whether the item at that position has the key asked.
class FlatIndex {
public:
    static constexpr size_t kNone = static_cast<size_t>(-1);

    // Empty, with room for `count` positions.
    void Reset(size_t count) {
        size_t capacity = 16;
        while (capacity < 2 * count) capacity *= 2;
        slots_.assign(capacity, 0);
        placed_ = 0;
    }
    // Empty with room for `count` positions, then positions 0 .. placed - 1 placed again, hashOf(i) the hash of i.
    template <typename HashOf>
    void Rebuild(size_t count, size_t placed, HashOf hashOf) {
        Reset(count);
        for (size_t i = 0; i < placed; ++i) Place(hashOf(i), i);
    }
    void Clear() {
        slots_.clear();
        placed_ = 0;
    }
    // Whether `count` positions fit without a Reset (after which every position is placed again).
    bool Fits(size_t count) const { return 2 * count <= slots_.size(); }

    // The position placed first among those of `hash` that match, or kNone.
    template <typename Matches>
    size_t Find(uint64_t hash, Matches matches) const {
        if (slots_.empty()) return kNone;
        const size_t mask = slots_.size() - 1;
        for (size_t at = hash & mask; slots_[at] != 0; at = (at + 1) & mask) {
            if (Tag(slots_[at]) == Tag(hash) && matches(Position(slots_[at]))) return Position(slots_[at]);
        }
        return kNone;
    }

    // Places a position whose key is not placed yet; Fits must hold for the count with it.
    void Place(uint64_t hash, size_t position) {
        PYR_DCHECK(Fits(placed_ + 1));
        ++placed_;
        const size_t mask = slots_.size() - 1;
        size_t at = hash & mask;
        while (slots_[at] != 0) at = (at + 1) & mask;
        slots_[at] = (hash & ~0xffffffffull) | (position + 1);
    }

    // Places a position unless one placed before matches: the first of equal keys keeps it.
    template <typename Matches>
    void PlaceFirst(uint64_t hash, size_t position, Matches matches) {
        if (Find(hash, matches) == kNone) Place(hash, position);
    }

    void swap(FlatIndex& other) noexcept {
        slots_.swap(other.slots_);
        std::swap(placed_, other.placed_);
    }

private:
    static uint64_t Tag(uint64_t value) { return value >> 32; }
    static size_t Position(uint64_t slot) { return static_cast<size_t>(slot & 0xffffffffull) - 1; }

    std::vector<uint64_t> slots_;
    size_t placed_ = 0;  // positions placed since the last Reset
};

}  // namespace pyr
