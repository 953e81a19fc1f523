#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <utility>

namespace pyr {

// The hash of a (kind, id text) key, as placement tables and statistics stores key their entries.
struct IntTextKeyHash {
    size_t operator()(const std::pair<int, std::string>& key) const {
        return std::hash<std::string>()(key.second) ^ (static_cast<size_t>(key.first) * 0x9e3779b97f4a7c15ull);
    }
};

}  // namespace pyr
