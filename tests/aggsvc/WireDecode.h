#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The tests' own reading of a serialised statistics response, straight from the wire format, so that the
// checks do not rest on the generated parser.
namespace wire {

struct Counter {
    std::optional<std::string> name;
    std::optional<double> value;
    std::optional<int64_t> intValue;
    std::optional<int32_t> index;
};

struct Target {
    std::optional<std::string> id;
    std::vector<Counter> counters;
    std::vector<int32_t> errors;
};

struct Collection {
    std::optional<std::string> parentType;
    std::optional<std::string> parentId;
    std::optional<std::string> targetType;
    std::optional<int32_t> statType;
    std::vector<Target> targets;

    const Target* Find(const std::string& id) const;
};

struct Response {
    std::vector<Collection> collections;
    std::optional<int64_t> timeMs;

    // The collection of a target type / statistics type, or null.
    const Collection* ByTargetType(const std::string& targetType) const;
    const Collection* ByStatType(int32_t statType) const;
};

// Throws std::runtime_error on malformed input or an unexpected field.
Response DecodeStatsResponse(const std::string& bytes);

}  // namespace wire
