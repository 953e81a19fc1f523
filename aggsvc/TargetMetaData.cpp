#include "aggsvc/TargetMetaData.h"

#include <functional>

#include "aggsvc/AggSvcLog.h"
#include "core/Exception.h"

using namespace aggsvc_log;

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
    key.reserve(parentType.size() + parentId.size() + targetType.size() + 2);
    key.append(parentType).append(1, ':').append(parentId).append(1, ':').append(targetType);
    return key;
}

size_t TargetMetaDataHash::operator()(const TargetMetaData& meta) const {
    return std::hash<std::string>()(meta.GetKey());
}

bool TargetMetaDataEq::operator()(const TargetMetaData& a, const TargetMetaData& b) const {
    return a.targetType == b.targetType && a.parentType == b.parentType && a.parentId == b.parentId;
}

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
    return std::hash<std::string>()(meta.GetKey());
}

bool TargetMetaDataEqNew::operator()(const TargetMetaDataNew& a, const TargetMetaDataNew& b) const {
    return a.parentId == b.parentId && a.statType == b.statType;
}
