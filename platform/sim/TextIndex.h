#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

namespace pyr::sim {

// Positions of the items of a sequence by their id texts, for items kept in their own sequence in order. Open
// addressing over a flat array of (hash, position) slots: a lookup touches the slot array (8 bytes per slot, so
// 10^4 items stay in the core's cache) and then only the item it finds, so a pass that asks in sequence order
// reads the sequence in order instead of jumping between separately allocated nodes.
class TextIndex {
public:
    static constexpr size_t kNone = static_cast<size_t>(-1);

    // Indexes `count` items; textOf(i) is the id text of item i. The first of equal texts is found.
    template <typename TextOf>
    void Build(size_t count, TextOf textOf) {
        size_t capacity = 8;
        while (capacity < 2 * count) capacity *= 2;
        slots_.assign(capacity, 0);
        count_ = count;
        for (size_t i = 0; i < count; ++i) {
            const std::string_view text = textOf(i);
            const uint64_t hash = Hash(text);
            size_t at = hash & (capacity - 1);
            while (slots_[at] != 0) {
                if (Tag(slots_[at]) == Tag(hash) && textOf(Position(slots_[at])) == text) break;
                at = (at + 1) & (capacity - 1);
            }
            if (slots_[at] == 0) slots_[at] = Slot(hash, i);
        }
    }

    // The position of the item whose text is `text`, or kNone.
    template <typename TextOf>
    size_t Find(std::string_view text, TextOf textOf) const {
        if (slots_.empty()) return kNone;
        const uint64_t hash = Hash(text);
        const size_t mask = slots_.size() - 1;
        for (size_t at = hash & mask; slots_[at] != 0; at = (at + 1) & mask) {
            if (Tag(slots_[at]) == Tag(hash) && textOf(Position(slots_[at])) == text) return Position(slots_[at]);
        }
        return kNone;
    }

    // How many items Build saw.
    size_t Count() const { return count_; }

private:
    static uint64_t Hash(std::string_view text) { return std::hash<std::string_view>()(text); }
    // A slot keeps the hash's upper half beside the position + 1 (0 marks a free slot).
    static uint64_t Tag(uint64_t value) { return value >> 32; }
    static uint64_t Slot(uint64_t hash, size_t position) { return (hash & ~0xffffffffull) | (position + 1); }
    static size_t Position(uint64_t slot) { return static_cast<size_t>(slot & 0xffffffffull) - 1; }

    std::vector<uint64_t> slots_;
    size_t count_ = 0;
};

}  // namespace pyr::sim
