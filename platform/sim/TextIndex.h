#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "platform/base/FlatIndex.h"

namespace pyr::sim {

// Positions of the items of a sequence by their id texts, for items kept in their own sequence in order.
class TextIndex {
public:
    static constexpr size_t kNone = FlatIndex::kNone;

    // Indexes `count` items; textOf(i) is the id text of item i. The first of equal texts is found.
    template <typename TextOf>
    void Build(size_t count, TextOf textOf) {
        index_.Reset(count);
        count_ = count;
        for (size_t i = 0; i < count; ++i) {
            const std::string_view text = textOf(i);
            index_.PlaceFirst(Hash(text), i, [&](size_t at) { return textOf(at) == text; });
        }
    }

    // The position of the item whose text is `text`, or kNone.
    template <typename TextOf>
    size_t Find(std::string_view text, TextOf textOf) const {
        return index_.Find(Hash(text), [&](size_t at) { return textOf(at) == text; });
    }

    // How many items Build saw.
    size_t Count() const { return count_; }

private:
    static uint64_t Hash(std::string_view text) { return std::hash<std::string_view>()(text); }

    FlatIndex index_;
    size_t count_ = 0;
};

}  // namespace pyr::sim
