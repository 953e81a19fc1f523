#pragma once

#include <boost/shared_ptr.hpp>
#include <functional>
#include <string>
#include <unordered_map>

#include "aggsvc/IStatsStoreFactory.h"

// Key of a target-type collection. Throws Exception when the target type is empty or only one of the two
// parents is given.
class TargetMetaData {
public:
    TargetMetaData(const std::string& targetType, const std::string& parentId, const std::string& parentType);

    // "<parentType>:<parentId>:<targetType>"
    std::string GetKey() const;

    std::string targetType;
    std::string parentType;
    std::string parentId;
};

struct TargetMetaDataHash {
    size_t operator()(const TargetMetaData& meta) const;
};

struct TargetMetaDataEq {
    bool operator()(const TargetMetaData& a, const TargetMetaData& b) const;
};

// Key of a statistics-type collection. Throws Exception for the statistics type -1 (none given).
class TargetMetaDataNew {
public:
    TargetMetaDataNew(int statType, const std::string& parentId);

    // "<statType>:<parentId>"
    std::string GetKey() const;

    int statType;
    std::string parentId;
};

struct TargetMetaDataHashNew {
    size_t operator()(const TargetMetaDataNew& meta) const;
};

struct TargetMetaDataEqNew {
    bool operator()(const TargetMetaDataNew& a, const TargetMetaDataNew& b) const;
};

// The standard string hash under a type of its own. For std::hash of a string the library finds a key in a small
// map by comparing it with every key held; for this one it hashes, as in a large map.
struct StringHash {
    size_t operator()(const std::string& key) const { return std::hash<std::string>()(key); }
};

// Target id -> target store.
using TargetStatsColl = std::unordered_map<std::string, boost::shared_ptr<ITargetStatsStore>, StringHash>;
using TargetStatsCollPtr = boost::shared_ptr<TargetStatsColl>;

// Collections are held through shared pointers so that a delta store can share them with another store.
using TypeStatsColl = std::unordered_map<TargetMetaData, TargetStatsCollPtr, TargetMetaDataHash, TargetMetaDataEq>;
using TypeStatsCollPtr = boost::shared_ptr<TypeStatsColl>;
using TypeStatsCollNew =
    std::unordered_map<TargetMetaDataNew, TargetStatsCollPtr, TargetMetaDataHashNew, TargetMetaDataEqNew>;
using TypeStatsCollNewPtr = boost::shared_ptr<TypeStatsCollNew>;
