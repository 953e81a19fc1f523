/*
 * Turns the current statistics into a response through three nested steps: collections, the
 * targets in each, and the counters and error codes of each target. Every outer step appends an
 * empty protobuf entry, lets the inner step fill it and removes it again if that fails, so a bad
 * target or collection costs its own entry and not the whole response. The stores are only read.
 */
#include "aggsvc/ProtoStoreFactoryImpl.h"

#include "aggsvc/AggSvcLog.h"
#include "aggsvc/AggSvcUtils.h"
#include "aggsvc/TargetStatsMap.h"

using namespace aggsvc_log;
using quorin::pyr::agg_service::messaging::CounterValueMsg;
using quorin::pyr::agg_service::messaging::StatsResponseMsg;
using quorin::pyr::agg_service::messaging::TargetStatsMsg;
using quorin::pyr::agg_service::messaging::TargetTypeStatsMsg;

// Shared by both map kinds, whose keys need GetKey and a matching WriteCollection. An empty
// collection still yields an entry, with its identification but no targets.
template <typename Map>
void ProtoStoreFactoryImpl::EncodeCollections(const Map& colls, StatsResponseMsg* response) {
    for (const auto& [meta, coll] : colls) {
        TargetTypeStatsMsg* entry = response->add_target_type_stats();
        AGG_LOG(kVerbose).put("=== Start encoding stats for targets of type [%s] ====", meta.GetKey().c_str());
        if (!EncodeTarget(coll, entry)) {
            AGG_LOG(kError)
                .tag("errorCode:QEN10017")
                .put("Encoding for targets of type [%s] failed.", meta.GetKey().c_str());
            // The failed entry is still the last one, as nothing else is appended to the response
            // meanwhile. Adding entries in between would make this remove the wrong one.
            response->mutable_target_type_stats()->RemoveLast();
        } else {
            WriteCollection(meta, entry);
        }
        AGG_LOG(kVerbose).put("=== Finish encoding for targets of type [%s] ===", meta.GetKey().c_str());
    }
}

// False means a null response or that both maps are missing; one map alone is enough. Failures
// further down are logged and skipped, and the result is still true. Entries are appended, so
// whatever the response already holds stays.
bool ProtoStoreFactoryImpl::EncodeResponse(StatsResponseMsg* response) {
    if (response == nullptr) {
        AGG_LOG(kError).tag("errorCode:QEN10044").put("StatsResponseMsg out ptr is Null");
        return false;
    }
    if (!typeStatsColl_ && !typeStatsCollNew_) {
        AGG_LOG(kError).tag("errorCode:QEN10038").put("Current Statistic Collection is NULL");
        return false;
    }
    if (typeStatsColl_) {
        EncodeCollections(*typeStatsColl_, response);
    }
    if (typeStatsCollNew_) {
        EncodeCollections(*typeStatsCollNew_, response);
    }
    response->set_timestamp_ms(static_cast<int64_t>(GetCurrentTimeMs()));
    AGG_LOG(kVerbose).put("Response Msg is %s", response->DebugString().c_str());
    return true;
}

bool ProtoStoreFactoryImpl::EncodeTarget(const TargetStatsCollPtr& coll, TargetTypeStatsMsg* entry) {
    if (!coll || entry == nullptr) {
        AGG_LOG(kError).tag("errorCode:QEN10044").put("Input arg(s) Null");
        return false;
    }
    if (coll->empty()) {
        return true;
    }
    entry->mutable_target_stats()->Reserve(static_cast<int>(coll->size()));
    // An explicit iterator is used because PrefetchAhead needs the current position and the end.
    for (auto it = coll->begin(); it != coll->end(); ++it) {
        const auto& [targetId, store] = *it;
        TargetStatsMap::PrefetchAhead(it, coll->end());
        TargetStatsMsg* target = entry->add_target_stats();
        AGG_LOG(kVerbose).put("===== Start response encoding for targetId [%s]=====", targetId.c_str());
        if (!EncodeTargetStats(store, target)) {
            AGG_LOG(kError)
                .tag("errorCode:QEN10017")
                .put("Encoding Proto Response target [%s] failed.", targetId.c_str());
            entry->mutable_target_stats()->RemoveLast();
        } else {
            // The id is written only once the statistics are in, so a dropped entry never gets
            // one.
            SetStringId(targetId, target->mutable_target_id());
            AGG_LOG(kVerbose).put("Sending msg for target [%s].", targetId.c_str());
        }
        AGG_LOG(kVerbose).put("===== Finish response encoding for targetId [%s]=====", targetId.c_str());
    }
    return true;
}

// Indexed counters come first, then named ones. The values {5, -1} plus "x" = 7 give three
// counters: index 0 with 5, index 1 with -1, and "x" with 7.0. The -1 is sent as it stands, which
// keeps every position present.
bool ProtoStoreFactoryImpl::EncodeTargetStats(const boost::shared_ptr<ITargetStatsStore>& store,
                                              TargetStatsMsg* entry) {
    if (!store || entry == nullptr) {
        AGG_LOG(kError).tag("errorCode:QEN10044").put("Input arg(s) Null");
        return false;
    }
    const TargetStatsMap* stats = TargetStatsMap::From(store.get());
    if (stats == nullptr) {
        AGG_LOG(kError).tag("errorCode:QEN10044").put("Unable to get child class ptr for cur TargetMap");
        return false;
    }
    const TargetStatsMap::IndexedStats& indexed = *stats->GetIndexedStats();
    const TargetStatsMap::NamedStats& named = *stats->GetNamedStats();
    entry->mutable_counters()->Reserve(static_cast<int>(indexed.size() + named.size()));
    for (size_t i = 0; i < indexed.size(); ++i) {
        CounterValueMsg* counter = entry->add_counters();
        counter->set_int_value(indexed[i]);
        counter->set_index(static_cast<int32_t>(i));
        AGG_LOG(kVerbose).put("Reporting stat [%d:%ld]", static_cast<int>(i), indexed[i]);
    }
    for (const auto& [name, value] : named) {
        CounterValueMsg* counter = entry->add_counters();
        counter->set_name(name);
        // Named counters travel as doubles, which hold whole numbers exactly up to 2^53, while
        // indexed ones use the integer field.
        counter->set_value(static_cast<double>(value));
        AGG_LOG(kVerbose).put("Reporting stat [%s:%ld]", name.c_str(), value);
    }
    const TargetStatsMap::ErrorCodes& errors = *stats->GetErrorCodes();
    // Errors are added beside the counters, so a target with errors and no counters is still
    // reported.
    if (!errors.empty()) {
        entry->mutable_error_codes()->Reserve(static_cast<int>(errors.size()));
        for (int code : errors) {
            entry->add_error_codes(code);
        }
        AGG_LOG(kVerbose).put("Added [%zd] errors", errors.size());
    }
    return true;
}
