#pragma once

#include <boost/property_tree/ptree.hpp>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

// Readers of the sample host's JSON sections: each refuses a member of the wrong kind or range by name.
namespace pyr::sim::json {

using boost::property_tree::ptree;

// Keys are taken whole: none of them holds a dot, and an id in a value may.
inline ptree::path_type Key(const std::string& name) { return ptree::path_type(name, '\0'); }

inline uint64_t Unsigned(const ptree& node, const std::string& name, uint64_t max) {
    auto value = node.get_value_optional<unsigned long long>();
    if (!value || !node.empty() || *value > max) {
        throw std::runtime_error("\"" + name + "\" must be an integer from 0 to " + std::to_string(max));
    }
    return *value;
}

inline uint64_t Member(const ptree& node, const std::string& name, uint64_t fallback, uint64_t max) {
    auto child = node.get_child_optional(Key(name));
    return child ? Unsigned(*child, name, max) : fallback;
}

// A text of at most maxLength characters; absent gives the empty text.
inline std::string Text(const ptree& node, const std::string& name, size_t maxLength = std::string::npos) {
    auto child = node.get_child_optional(Key(name));
    if (!child) {
        return std::string();
    }
    if (!child->empty()) {
        throw std::runtime_error("\"" + name + "\" must be a text");
    }
    if (child->data().size() > maxLength) {
        throw std::runtime_error("\"" + name + "\" is longer than " + std::to_string(maxLength) + " characters");
    }
    return child->data();
}

inline bool Flag(const ptree& node, const std::string& name, bool fallback) {
    auto child = node.get_child_optional(Key(name));
    if (!child) {
        return fallback;
    }
    auto value = child->get_value_optional<bool>();
    if (!value || !child->empty()) {
        throw std::runtime_error("\"" + name + "\" must be true or false");
    }
    return *value;
}

// A list of texts, each of at most maxLength characters.
inline std::vector<std::string> Texts(const ptree& node, const std::string& name, size_t maxLength) {
    std::vector<std::string> texts;
    if (auto list = node.get_child_optional(Key(name))) {
        for (const auto& entry : *list) {
            if (!entry.second.empty() || entry.second.data().size() > maxLength) {
                throw std::runtime_error("\"" + name + "\" must be a list of texts of at most " +
                                         std::to_string(maxLength) + " characters");
            }
            texts.push_back(entry.second.data());
        }
    }
    return texts;
}

}  // namespace pyr::sim::json
