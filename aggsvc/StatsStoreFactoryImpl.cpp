/*
 * Hands out one statistics store per target, filed under a collection key that is either a target
 * type with its parents or a numeric statistics type with a parent id. Both GetTargetStatsStore
 * overloads check their input, build the key, find or create the collection, then find or create
 * the target in it, so repeated accepted calls for the same key and target return the same store.
 * Rejected input gives an empty pointer. The two kinds of collection live in separate maps, and
 * the string form also consults the error store before it looks anything up.
 */
#include "aggsvc/StatsStoreFactoryImpl.h"

#include <boost/make_shared.hpp>

#include "aggsvc/AggSvcLog.h"
#include "aggsvc/AggSvcUtils.h"
#include "aggsvc/TargetStatsMap.h"
#include "proto/agg_stats.pb.h"

using namespace aggsvc_log;

namespace {

// The key is placed with a null store first, so a null entry counts as absent: if making the store
// throws, the entry stays null and the next call for that target fills it. namedHint only sizes a
// new store; an existing one ignores it.
boost::shared_ptr<ITargetStatsStore> FindOrCreateTarget(TargetStatsColl& coll, const std::string& targetId,
                                                        size_t namedHint) {
    // One lookup: the place is taken first and filled once the store is made.
    const auto [at, inserted] = coll.try_emplace(targetId);
    if (!inserted && at->second) {
        AGG_LOG(kVerbose).put("Returned existing stats store object for target [%s]", targetId.c_str());
        return at->second;
    }
    AGG_LOG(kVerbose).put("No stats store object for target [%s]", targetId.c_str());
    AGG_LOG(kVerbose).put("Creating and returning a new stats store object for target [%s]", targetId.c_str());
    at->second = boost::make_shared<TargetStatsMap>(namedHint);
    AGG_LOG(kVerbose).put("Returing a new stats store object for target [%s]", targetId.c_str());
    return at->second;
}

// The verbose lookup record names the collection by its key text; it is only built when it is written.
template <typename Map, typename Meta>
TargetStatsCollPtr* FindColl(Map& map, const Meta& meta) {
    // The returned pointer addresses the map's own value, so a caller can fill it in place. Null
    // means the key is absent, which differs from a key whose collection pointer is null.
    auto found = map.find(meta);
    if (found != map.end()) {
        AGG_LOG(kVerbose).put("Returning existing Target Store Coll for [%s]", meta.GetKey().c_str());
        return &found->second;
    }
    AGG_LOG(kVerbose).put("No Target Store Coll found for [%s]", meta.GetKey().c_str());
    return nullptr;
}

// Reserves room by the last pull when that held the same key: with 40 targets there, the new
// collection starts with buckets for 40. Both the pointer and the shared pointer it addresses may
// be null, and then nothing is reserved.
template <typename MapPtr, typename Meta>
TargetStatsCollPtr NewColl(const MapPtr* lastPull, const Meta& meta) {
    auto coll = boost::make_shared<TargetStatsColl>();
    if (lastPull != nullptr && *lastPull) {
        auto found = (*lastPull)->find(meta);
        if (found != (*lastPull)->end() && found->second) {
            coll->reserve(found->second->size());
        }
    }
    return coll;
}

}  // namespace

// The error store is made in the body because errorStore_ is declared before self_ and would
// otherwise be built from a still empty pointer.
StatsStoreFactoryImpl::StatsStoreFactoryImpl()
    : typeStatsColl_(boost::make_shared<TypeStatsColl>()),
      typeStatsCollNew_(boost::make_shared<TypeStatsCollNew>()),
      self_(boost::make_shared<IStatsStoreFactory*>(this)) {
    errorStore_ = NewErrorStore();
}

// Error stores were given the shared cell, not the bare factory pointer; clearing it leaves a null
// for one that outlives the factory.
StatsStoreFactoryImpl::~StatsStoreFactoryImpl() { *self_ = nullptr; }

boost::shared_ptr<ErrorStoreImpl> StatsStoreFactoryImpl::NewErrorStore() const {
    return boost::make_shared<ErrorStoreImpl>(self_);
}

void StatsStoreFactoryImpl::WriteCollection(const TargetMetaData& meta,
                                            quorin::pyr::agg_service::messaging::TargetTypeStatsMsg* entry) {
    if (!meta.parentType.empty()) {
        entry->set_parent_type(meta.parentType);
    }
    if (!meta.parentId.empty()) {
        SetStringId(meta.parentId, entry->mutable_parent_id());
    }
    entry->set_target_type(meta.targetType);
}

// This key has no parent type, and its number goes to stat_type instead of target_type.
void StatsStoreFactoryImpl::WriteCollection(const TargetMetaDataNew& meta,
                                            quorin::pyr::agg_service::messaging::TargetTypeStatsMsg* entry) {
    if (!meta.parentId.empty()) {
        SetStringId(meta.parentId, entry->mutable_parent_id());
    }
    entry->set_stat_type(meta.statType);
}

boost::shared_ptr<IErrorStore> StatsStoreFactoryImpl::GetErrorStore() { return errorStore_; }

boost::shared_ptr<ITargetStatsStore> StatsStoreFactoryImpl::GetTargetStatsStore(const std::string& targetId,
                                                                                const std::string& targetType,
                                                                                const std::string& parentId,
                                                                                const std::string& parentType) {
    if (targetId.empty() || targetType.empty()) {
        AGG_LOG(kError).tag("errorCode:QEN10044").put("Input targetId/targetType is empty");
        return {};
    }
    // The TargetMetaData constructor throws on this mismatch and on an empty target type; checking
    // here first turns both into an empty result.
    if (parentType.empty() != parentId.empty()) {
        AGG_LOG(kError)
            .tag("errorCode:QEN10044")
            .put("ParentType and ParentId either both should be empty or both should be non-empty");
        return {};
    }
    TargetMetaData meta(targetType, parentId, parentType);
    if (!errorStore_) {
        AGG_LOG(kError).tag("errorCode:QEN10068").put("ErrorStore is not initialized, this should not happen");
        return {};
    }
    if (errorStore_->IsMarkedForError(meta)) {
        AGG_LOG(kPanic)
            .tag("errorCode:QEN10025")
            .put(
                "Target [%s] or its parenttype/parentId/targetType was marked for error before, stats cannot be added. "
                "Returning Null store",
                meta.GetKey().c_str());
        return {};
    }
    TargetStatsCollPtr* coll = FindColl(*typeStatsColl_, meta);
    if (coll != nullptr) {
        AGG_LOG(kVerbose).put("Returned existing stats store collection for [%s:%s:%s]", parentType.c_str(),
                              parentId.c_str(), targetType.c_str());
    } else {
        AGG_LOG(kVerbose).put("Creating and returning a new target stats store collection for [%s:%s:%s]",
                              parentType.c_str(), parentId.c_str(), targetType.c_str());
        // FindColl has just missed, so emplace inserts. The address of the value stays valid
        // because an unordered_map does not move its elements.
        coll = &typeStatsColl_->emplace(meta, NewColl(lastPull_, meta)).first->second;
        AGG_LOG(kVerbose).put("Returning new stats store collection for [%s:%s:%s]", parentType.c_str(),
                              parentId.c_str(), targetType.c_str());
    }
    if (!*coll) {
        *coll = boost::make_shared<TargetStatsColl>();
    }
    return FindOrCreateTarget(**coll, targetId, namedHint_);
}

boost::shared_ptr<ITargetStatsStore> StatsStoreFactoryImpl::GetTargetStatsStore(int statType,
                                                                                const std::string& targetId,
                                                                                const std::string& parentId) {
    // -1 is refused before the key is built, as TargetMetaDataNew throws for it; an empty parentId
    // is accepted.
    if (targetId.empty() || statType == -1) {
        AGG_LOG(kError).tag("errorCode:QEN10044").put("Input targetId/statType is empty");
        return {};
    }
    TargetMetaDataNew meta(statType, parentId);
    TargetStatsCollPtr* coll = FindColl(*typeStatsCollNew_, meta);
    if (coll != nullptr) {
        AGG_LOG(kVerbose).put("Returned existing stats store collection for [%d:%s]", statType, parentId.c_str());
    } else {
        AGG_LOG(kVerbose).put("Creating and returning a new target stats store collection for [%d:%s]", statType,
                              parentId.c_str());
        coll = &typeStatsCollNew_->emplace(meta, NewColl(lastPullNew_, meta)).first->second;
        AGG_LOG(kVerbose).put("Returning new stats store collection for [%d:%s]", statType, parentId.c_str());
    }
    if (!*coll) {
        *coll = boost::make_shared<TargetStatsColl>();
    }
    return FindOrCreateTarget(**coll, targetId, namedHint_);
}
