#pragma once

#include <string>

#include "aggsvc/TargetMetaData.h"

// One target of an on-demand request without statistics types. The constructor throws Exception when the
// metadata is rejected (see TargetMetaData).
class TargetContext {
public:
    TargetContext(const std::string& targetId, const std::string& targetType, const std::string& parentId,
                  const std::string& parentType)
        : targetId(targetId), metaData(targetType, parentId, parentType) {}

    std::string targetId;
    TargetMetaData metaData;
};

// One target of an on-demand request with statistics types; the statistics type -1 (none given) throws
// Exception.
class TargetContextNew {
public:
    TargetContextNew(const std::string& targetId, int statType, const std::string& parentId)
        : targetId(targetId), metaData(statType, parentId) {}

    std::string targetId;
    TargetMetaDataNew metaData;
};
