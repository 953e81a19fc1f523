#pragma once

#include <cstddef>
#include <functional>
#include <string_view>
#include <utility>

namespace pyr {

// The hash of a (kind, id text) key, as placement tables and statistics stores key their entries.
struct IntTextKeyHash {
    size_t operator()(int kind, std::string_view id) const {
        return std::hash<std::string_view>()(id) ^ (static_cast<size_t>(kind) * 0x9e3779b97f4a7c15ull);
    }
};

// Text keys hashed a word at a time (boost::hash of a string mixes one character at a time), the same for a string
// and a view of its characters, so that a table keyed by strings can be asked by views.
struct TextHash {
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>()(text); }
};

struct TextPairHash {
    template <typename First, typename Second>
    size_t operator()(const std::pair<First, Second>& key) const {
        const size_t first = TextHash()(key.first);
        return first ^ (TextHash()(key.second) + 0x9e3779b97f4a7c15ull + (first << 6) + (first >> 2));
    }
};

}  // namespace pyr
