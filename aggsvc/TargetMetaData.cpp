/*
 * Validates, prints, hashes and compares the two kinds of collection key. Each hash equals the
 * string hash of the GetKey text without calling GetKey, while equality compares the fields. Both
 * constructors log and throw before they assign a field, so a key that gets constructed has passed
 * the checks.
 */
#include "aggsvc/TargetMetaData.h"

#include <charconv>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <string_view>

#include "aggsvc/AggSvcLog.h"
#include "core/Exception.h"

using namespace aggsvc_log;

namespace {

// The string hash of the parts joined, as of the key text itself; built on the stack when it fits, since a
// collection key is hashed for every target a vertical reports.
size_t HashJoined(std::initializer_list<std::string_view> parts) {
    size_t size = 0;
    for (std::string_view part : parts) {
        size += part.size();
    }
    // Keys of up to 256 bytes need no allocation; longer ones go to heap, which has to live until
    // the hash below is taken.
    char buffer[256];
    std::string heap;
    char* at = buffer;
    if (size > sizeof buffer) {
        heap.resize(size);
        at = heap.data();
    }
    char* const begin = at;
    for (std::string_view part : parts) {
        std::memcpy(at, part.data(), part.size());
        at += part.size();
    }
    return std::hash<std::string_view>()(std::string_view(begin, size));
}

}  // namespace

TargetMetaData::TargetMetaData(const std::string& targetType, const std::string& parentId,
                               const std::string& parentType) {
    if (parentType.empty() != parentId.empty()) {
        static const char kText[] =
            "ParentType and ParentId should both be,           empty or both should be non-empty";
        AGG_LOG(kError).tag("errorCode:QEN10044").put("%s", kText);
        throw pyr::Exception(kText, 0);
    }
    if (targetType.empty()) {
        AGG_LOG(kError).tag("errorCode:QEN10044").put("TargetType should not be empty");
        throw pyr::Exception("TargetType field cant be empty", 0);
    }
    this->targetType = targetType;
    this->parentType = parentType;
    this->parentId = parentId;
}

std::string TargetMetaData::GetKey() const {
    std::string key;
    // The 2 covers the two colons. Without parents the key for the type "port" is "::port".
    key.reserve(parentType.size() + parentId.size() + targetType.size() + 2);
    key.append(parentType).append(1, ':').append(parentId).append(1, ':').append(targetType);
    return key;
}

size_t TargetMetaDataHash::operator()(const TargetMetaData& meta) const {
    return HashJoined({meta.parentType, ":", meta.parentId, ":", meta.targetType});
}

// Comparing the key text would not do: the parents ("a", "b:c") and ("a:b", "c") print and hash
// alike for one target type but are different keys.
bool TargetMetaDataEq::operator()(const TargetMetaData& a, const TargetMetaData& b) const {
    return a.targetType == b.targetType && a.parentType == b.parentType && a.parentId == b.parentId;
}

// Only -1 is refused; other negative numbers and an empty parentId are accepted.
TargetMetaDataNew::TargetMetaDataNew(int statType, const std::string& parentId) {
    if (statType == -1) {
        AGG_LOG(kError).tag("errorCode:QEN10044").put("StatType should not be empty");
        throw pyr::Exception("StatType field cant be empty", 0);
    }
    this->statType = statType;
    this->parentId = parentId;
}

std::string TargetMetaDataNew::GetKey() const { return std::to_string(statType) + ":" + parentId; }

size_t TargetMetaDataHashNew::operator()(const TargetMetaDataNew& meta) const {
    // A 32-bit int takes at most 11 characters, as in -2147483648, so to_chars does not run out of
    // room.
    char number[16];
    const char* end = std::to_chars(number, number + sizeof number, meta.statType).ptr;
    return HashJoined({std::string_view(number, static_cast<size_t>(end - number)), ":", meta.parentId});
}

bool TargetMetaDataEqNew::operator()(const TargetMetaDataNew& a, const TargetMetaDataNew& b) const {
    return a.parentId == b.parentId && a.statType == b.statType;
}
