/*
 * Compares the current statistics with those of the previous pull and writes the counters that
 * grew into a response. EncodeResponse handles two kinds of collection map; for each, the work
 * descends from target type to target to single counter. The descent also changes both sides: new
 * entries join the previous maps, and values missing from the current side are carried over from
 * the previous one. UpdatePreviousStats then turns the current maps into the baseline, so it must
 * follow the encoding, not precede it.
 */
#include "aggsvc/DiffStoreFactoryImpl.h"

#include <boost/make_shared.hpp>

#include "aggsvc/AggSvcLog.h"
#include "aggsvc/AggSvcUtils.h"
#include "aggsvc/TargetStatsMap.h"

using namespace aggsvc_log;
using quorin::pyr::agg_service::messaging::CounterValueMsg;
using quorin::pyr::agg_service::messaging::StatsResponseMsg;
using quorin::pyr::agg_service::messaging::TargetStatsMsg;
using quorin::pyr::agg_service::messaging::TargetTypeStatsMsg;

DiffStoreFactoryImpl::DiffStoreFactoryImpl(bool skipFirstDelta) : skipFirstDelta_(skipFirstDelta) {
    // These hold the addresses of the member pointers, not of the maps, so they keep leading to
    // the previous maps after UpdatePreviousStats replaces them.
    lastPull_ = &prevTypeStatsColl_;
    lastPullNew_ = &prevTypeStatsCollNew_;
    ResetPreviousStats();
}

DiffStoreFactoryImpl::DiffStoreFactoryImpl(const TypeStatsCollPtr& current, const TypeStatsCollNewPtr& currentNew,
                                           bool skipFirstDelta)
    : skipFirstDelta_(skipFirstDelta) {
    lastPull_ = &prevTypeStatsColl_;
    lastPullNew_ = &prevTypeStatsCollNew_;
    // The caller's map is shared, not copied: encoding may add carried-over entries to it.
    if (current) {
        typeStatsColl_ = current;
    } else {
        AGG_LOG(kError).tag("errorCode:QEN10035").put("StatsMap provided for current is NULL, creating a new one");
        typeStatsColl_ = boost::make_shared<TypeStatsColl>();
    }
    if (currentNew) {
        typeStatsCollNew_ = currentNew;
    } else {
        AGG_LOG(kError).tag("errorCode:QEN10035").put("StatsMapNew provided for current is NULL, creating a new one");
        typeStatsCollNew_ = boost::make_shared<TypeStatsCollNew>();
    }
}

// Four separate new maps leave no baseline, so whatever is reported next is treated as a first
// sample.
void DiffStoreFactoryImpl::ResetPreviousStats() {
    prevTypeStatsColl_ = boost::make_shared<TypeStatsColl>();
    prevTypeStatsCollNew_ = boost::make_shared<TypeStatsCollNew>();
    typeStatsColl_ = boost::make_shared<TypeStatsColl>();
    typeStatsCollNew_ = boost::make_shared<TypeStatsCollNew>();
}

void DiffStoreFactoryImpl::UpdatePreviousStats() {
    AGG_LOG(kVerbose).put("Diff: Update previous with current type sats collection");
    prevTypeStatsColl_ = typeStatsColl_;
    prevTypeStatsCollNew_ = typeStatsCollNew_;
    // The current side must get new maps here. Otherwise both sides would point to the same map,
    // and EncodeResponse would skip its comparison.
    ResetCurrentStats();
}

void DiffStoreFactoryImpl::ResetCurrentStats() {
    AGG_LOG(kVerbose).put("Diff: Resetting current type stats collection");
    typeStatsColl_ = boost::make_shared<TypeStatsColl>();
    typeStatsCollNew_ = boost::make_shared<TypeStatsCollNew>();
    // The last round's size serves as the estimate for the next one, which saves rehashing while
    // the new maps fill.
    if (prevTypeStatsColl_) {
        typeStatsColl_->reserve(prevTypeStatsColl_->size());
    }
    if (prevTypeStatsCollNew_) {
        typeStatsCollNew_->reserve(prevTypeStatsCollNew_->size());
    }
    // Error marks last for one round; a mark left from an earlier round would keep a removed
    // target type alive.
    errorStore_ = NewErrorStore();
}

// Adds at most one response entry for each current collection, then settles the collections that
// were not reported this time. A failed comparison costs only its own entry, and the others still
// go out.
template <typename Map>
void DiffStoreFactoryImpl::DiffCollections(Map& prev, Map& cur, StatsResponseMsg* response) {
    // Each current collection is matched with exactly one previous key (found, or entered just now), so the
    // previous collections left unmatched are exactly those whose key the current map does not hold.
    for (const auto& [meta, coll] : cur) {
        TargetStatsCollPtr prevColl;
        bool first = false;
        auto found = prev.find(meta);
        if (found != prev.end()) {
            prevColl = found->second;
        } else {
            // Previous and current now share one collection. DiffTargetStore recognises this by
            // the equal pointers, and `first` keeps the values from being subtracted from
            // themselves.
            prev.emplace(meta, coll);
            prevColl = coll;
            first = true;
        }
        // The entry is added before its content is known because the comparison writes straight
        // into it. Nothing else is appended meanwhile, so RemoveLast below takes away exactly this
        // entry.
        TargetTypeStatsMsg* entry = response->add_target_type_stats();
        AGG_LOG(kVerbose).put("=== Start diffing for targets of type [%s] ====", meta.GetKey().c_str());
        if (!DiffTargetStore(prevColl, coll, entry, first)) {
            AGG_LOG(kError)
                .tag("errorCode:QEN10039")
                .put("Diffing for targets of type [%s] failed.", meta.GetKey().c_str());
            response->mutable_target_type_stats()->RemoveLast();
        } else if (entry->target_stats_size() == 0) {
            response->mutable_target_type_stats()->RemoveLast();
        } else {
            WriteCollection(meta, entry);
        }
        AGG_LOG(kVerbose).put("=== Finish diffing for targets of type [%s] ===", meta.GetKey().c_str());
    }

    // By now each current key is also in the previous map, so equal sizes mean equal key sets.
    // With 5 previous and 3 current keys, two are missing and the walk below finds them.
    if (prev.size() == cur.size()) {
        AGG_LOG(kVerbose).put("All targets reported previously were reported in the current callback");
        return;
    }
    for (const auto& [meta, coll] : prev) {
        if (cur.count(meta) != 0) {
            continue;
        }
        if (errorStore_ && errorStore_->IsMarkedForError(meta)) {
            AGG_LOG(kVerbose).put(
                "Target [%s] was not added to current stats but an error was found for it, assuming it is still in "
                "the system. Copying previous stats to current stats",
                meta.GetKey().c_str());
            // Carrying the collection over keeps its baseline through the next
            // UpdatePreviousStats; without it, the type would come back as a first sample. It adds
            // nothing to this response, since the current map has already been walked.
            cur.emplace(meta, coll);
        } else {
            AGG_LOG(kVerbose).put(
                "Target [%s] is not reported nor marked for error, assuming it is removed from the system",
                meta.GetKey().c_str());
        }
    }
}

bool DiffStoreFactoryImpl::EncodeResponse(StatsResponseMsg* response) {
    if (response == nullptr) {
        AGG_LOG(kError).tag("errorCode:QEN10036").put("StatsResponseMsg out ptr is Null");
        return false;
    }
    // One kind of map may be absent; only the absence of both is refused. The same holds for the
    // current side, and the steps below skip a kind that lacks either side.
    if (!prevTypeStatsColl_ && !prevTypeStatsCollNew_) {
        AGG_LOG(kError).tag("errorCode:QEN10037").put("Previous Statistic store is Null");
        return false;
    }
    if (!typeStatsColl_ && !typeStatsCollNew_) {
        AGG_LOG(kError).tag("errorCode:QEN10038").put("Current Statistic store is Null");
        return false;
    }
    // The loops insert into one side while walking the other; that is only sound on two distinct maps.
    if (typeStatsColl_ && prevTypeStatsColl_ && typeStatsColl_ != prevTypeStatsColl_) {
        DiffCollections(*prevTypeStatsColl_, *typeStatsColl_, response);
    }
    if (typeStatsCollNew_ && prevTypeStatsCollNew_ && typeStatsCollNew_ != prevTypeStatsCollNew_) {
        DiffCollections(*prevTypeStatsCollNew_, *typeStatsCollNew_, response);
    }
    // Set even when no counter changed, so a quiet round still succeeds. Entries are appended to
    // what the message already holds; it is not cleared here.
    response->set_timestamp_ms(static_cast<int64_t>(GetCurrentTimeMs()));
    AGG_LOG(kVerbose).put("Response Msg is %s", response->DebugString().c_str());
    return true;
}

// Compares the targets of one type. A target whose comparison fails is logged and left out, but
// the result stays true; false is kept for missing arguments.
bool DiffStoreFactoryImpl::DiffTargetStore(const TargetStatsCollPtr& prev, const TargetStatsCollPtr& cur,
                                           TargetTypeStatsMsg* entry, bool first) {
    if (!prev || !cur || entry == nullptr) {
        AGG_LOG(kError).tag("errorCode:QEN10040").put("Input arg(s) Null");
        return false;
    }
    if (cur->empty()) {
        return true;
    }
    // True when DiffCollections has just entered this collection on the previous side. Inserting
    // into `prev` would then change the map being walked, so lookup and insertion are both
    // skipped.
    const bool shared = prev == cur;
    entry->mutable_target_stats()->Reserve(static_cast<int>(cur->size()));
    // As with the statistics of a target: the next previous entry is tried before a lookup.
    auto next = prev->begin();
    for (auto it = cur->begin(); it != cur->end(); ++it) {
        const auto& [targetId, store] = *it;
        TargetStatsMap::PrefetchAhead(it, cur->end());
        if (!shared) {
            TargetStatsMap::PrefetchAhead(next, prev->end());
        }
        // Points at the stored pointer to avoid reference counting. It starts at the target's own
        // store, which remains the comparison partner when no previous one is found.
        const boost::shared_ptr<ITargetStatsStore>* prevStore = &store;
        bool targetFirst = first;
        // With previous targets a, b, c and current a, c in that order, a matches directly; c does
        // not match b and is looked up, after which `next` stands behind c.
        auto found = shared                                           ? prev->end()
                     : next != prev->end() && next->first == targetId ? next
                                                                      : prev->find(targetId);
        if (found != prev->end()) {
            prevStore = &found->second;
            next = std::next(found);
        } else if (!shared) {
            // Kept on the previous side so that a lost response does not lose the target's baseline.
            prev->emplace(targetId, store);
            next = prev->end();  // the insertion may have reordered the map
            AGG_LOG(kVerbose).put("New target stats added, target:[%s]", targetId.c_str());
            AGG_LOG(kVerbose).put(
                "New stats of target [%s] added to previous stats store, so we track it in case response is lost "
                "and we dont flip prev with current stats",
                targetId.c_str());
            targetFirst = true;
        }
        TargetStatsMsg* target = entry->add_target_stats();
        AGG_LOG(kVerbose).put("===== Start diff calculation for targetId [%s]=====", targetId.c_str());
        if (!DiffTargetStats(*prevStore, store, target, targetFirst, targetId)) {
            AGG_LOG(kError)
                .tag("errorCode:QEN10039")
                .put("Diffing TargetStore of target [%s] failed.", targetId.c_str());
            // One error code is enough to send a target without counters. The id is filled in only
            // here, so dropped messages cost no string copy.
            entry->mutable_target_stats()->RemoveLast();
        } else if (target->counters_size() > 0 || target->error_codes_size() > 0) {
            SetStringId(targetId, target->mutable_target_id());
            AGG_LOG(kVerbose).put("Sending delta msg for target [%s].", targetId.c_str());
        } else {
            entry->mutable_target_stats()->RemoveLast();
            AGG_LOG(kVerbose).put("No new data for target [%s], will not send a protobuf message", targetId.c_str());
        }
        AGG_LOG(kVerbose).put("===== Finish diff calculation for targetId [%s]=====", targetId.c_str());
    }
    return true;
}

// Appends the growth of one target's named counters, then of its indexed ones. On false the caller
// removes the whole message, including counters already added. The current store may be modified,
// as unreported values are filled in from the previous one.
bool DiffStoreFactoryImpl::DiffTargetStats(const boost::shared_ptr<ITargetStatsStore>& prev,
                                           const boost::shared_ptr<ITargetStatsStore>& cur, TargetStatsMsg* entry,
                                           bool first, const std::string& targetId) {
    if (!prev || !cur || entry == nullptr) {
        AGG_LOG(kError).tag("errorCode:QEN10040").put("Input arg(s) Null");
        return false;
    }
    const TargetStatsMap* prevMap = TargetStatsMap::From(prev.get());
    if (prevMap == nullptr) {
        AGG_LOG(kError).tag("errorCode:QEN10041").put("Unable to get child class ptr for prev TargetMap");
        return false;
    }
    const TargetStatsMap* curMap = TargetStatsMap::From(cur.get());
    if (curMap == nullptr) {
        AGG_LOG(kError).tag("errorCode:QEN10041").put("Unable to get child class ptr for cur TargetMap");
        return false;
    }
    const char* tid = targetId.c_str();

    if (!prevMap->GetNamedStats()) {
        AGG_LOG(kError).tag("errorCode:QEN10037").put("Previous StatsColl map is Null");
        return false;
    }
    if (!curMap->GetNamedStats()) {
        AGG_LOG(kError).tag("errorCode:QEN10038").put("Current StatsColl map is Null");
        return false;
    }
    const TargetStatsMap::NamedStats& prevNamed = *prevMap->GetNamedStats();
    TargetStatsMap::NamedStats& curNamed = *curMap->GetNamedStats();
    // Taken before the walk below adds carried-over names, so those do not raise the count.
    namedHint_ = curNamed.size();
    if (!prevNamed.empty() && !curNamed.empty()) {
        if (prevNamed.size() != curNamed.size()) {
            AGG_LOG(kWarning).put("Previous and Current have different stats count");
        }
        entry->mutable_counters()->Reserve(static_cast<int>(prevNamed.size()));
        // Two maps filled with the same names in the same order walk in the same order: the next entry of the
        // current map is tried before a lookup.
        auto next = curNamed.begin();
        for (const auto& [name, p] : prevNamed) {
            auto found = next != curNamed.end() && next->first == name ? next : curNamed.find(name);
            if (found == curNamed.end()) {
                // Keeps the baseline for a statistic that was not reported this time. Distinct stores own
                // distinct maps, so this never inserts into the map being walked.
                AGG_LOG(kVerbose).put("Stat [%s] is not present in current map, copying from previous map, tid: %s.",
                                      name.c_str(), tid);
                // The old value stays the baseline once the current side becomes the previous one:
                // 40 before, missing now and 55 next time gives a delta of 15.
                curNamed.emplace(name, p);
                next = curNamed.end();  // the insertion may have reordered the map
                continue;
            }
            next = std::next(found);
            const int64_t c = found->second;
            int64_t d;
            // A first sample has no baseline, so it is either reported whole or left out,
            // depending on skipFirstDelta_. Either way it stays stored for the next comparison.
            if (!first) {
                d = c - p;
                AGG_LOG(kTrivia).put("Values for current %ld] and prev %ld] for stat [%s], for tid: %s", c, p,
                                     name.c_str(), tid);
            } else if (!skipFirstDelta_) {
                d = c;
                AGG_LOG(kTrivia).put("First value - current %ld] prev is zero for stat %s for tid: %s", c, name.c_str(),
                                     tid);
            } else {
                AGG_LOG(kVerbose).put("Skipping delta for stat as it didn't change [%s] for tid: %s", name.c_str(),
                                      tid);
                continue;
            }
            // A counter that fell has no meaningful growth: from 100 to 30 nothing is sent. Once
            // 30 has become the baseline, a later 45 reports 15.
            if (d < 0) {
                AGG_LOG(kInfo).put("Skipping delta for stat as its delta [%ld] is negative[%s] for tid: %s", d,
                                   name.c_str(), tid);
            } else if (d == 0) {
                AGG_LOG(kVerbose).put("Skipping delta for stat as it didn't change [%s] for tid: %s", name.c_str(),
                                      tid);
            } else {
                CounterValueMsg* counter = entry->add_counters();
                counter->set_name(name);
                // Named counters travel as double, which is exact for whole numbers up to 2^53;
                // indexed counters below travel as integers.
                counter->set_value(static_cast<double>(d));
                AGG_LOG(kVerbose).put("Reporting delta %ld] for stat [%s], for tid: %s", d, name.c_str(), tid);
            }
        }
        const TargetStatsMap::ErrorCodes& errors = *curMap->GetErrorCodes();
        if (!errors.empty()) {
            for (int code : errors) {
                entry->add_error_codes(code);
            }
            AGG_LOG(kVerbose).put("Added [%zd] errors", errors.size());
        }
    }

    if (!prevMap->GetIndexedStats()) {
        AGG_LOG(kError).tag("errorCode:QEN10037").put("Previous StatsColl map is Null");
        return false;
    }
    if (!curMap->GetIndexedStats()) {
        AGG_LOG(kError).tag("errorCode:QEN10038").put("Current StatsColl map is Null");
        return false;
    }
    const TargetStatsMap::IndexedStats& prevIndexed = *prevMap->GetIndexedStats();
    TargetStatsMap::IndexedStats& curIndexed = *curMap->GetIndexedStats();
    // A target without indexed counters on either side is still a success and keeps the named
    // counters already added.
    if (prevIndexed.empty() || curIndexed.empty()) {
        return true;
    }
    // Position alone identifies an indexed counter, so arrays of different length cannot be
    // paired. Unlike the named maps, where a differing count is only a warning, this fails the
    // whole target.
    if (prevIndexed.size() != curIndexed.size()) {
        AGG_LOG(kError).tag("errorCode:QEN10040").put("Previous Stats size and Current Stats size are not same");
        return false;
    }
    // Reserve takes the total capacity, hence the named counters already present are included.
    entry->mutable_counters()->Reserve(entry->counters_size() + static_cast<int>(curIndexed.size()));
    for (size_t i = 0; i < curIndexed.size(); ++i) {
        const int index = static_cast<int>(i);
        const int64_t p = prevIndexed[i];
        const int64_t c = curIndexed[i];
        // A negative value marks a counter that was not reported. With 70 before and -1 now, 70 is
        // stored, and a later 90 gives 20. If the previous value is negative too, the mark simply
        // stays.
        if (c < 0) {
            AGG_LOG(kVerbose).put("Stat [idx %d] is not present in current map, copying from previous map for tid: %s",
                                  index, tid);
            curIndexed[i] = p;
            continue;
        }
        int64_t d;
        // A previous value without a value marker is no baseline: the counter counts as a first sample.
        if (!first && p >= 0) {
            d = c - p;
            AGG_LOG(kTrivia).put("Values for current %ld] and prev %ld] for stat [%d], for tid: %s", c, p, index, tid);
        } else if (!skipFirstDelta_) {
            d = c;
            AGG_LOG(kTrivia).put("First value - current %ld] prev is zero for stat [%d], for tid: %s", c, index, tid);
        } else {
            AGG_LOG(kVerbose).put("Skipping delta for stat as it didn't change [%d] for tid: %s", index, tid);
            continue;
        }
        if (d < 0) {
            AGG_LOG(kInfo).put("Skipping delta for stat as its delta [%ld] is negative[%d]", d, index);
        } else if (d == 0) {
            AGG_LOG(kVerbose).put("Skipping delta for stat as it didn't change [%d] for tid: %s", index, tid);
        } else {
            CounterValueMsg* counter = entry->add_counters();
            counter->set_int_value(d);
            // The index takes the place of the name, so the receiver must number the counters in
            // the same order as this array.
            counter->set_index(index);
            AGG_LOG(kVerbose).put("Reporting delta %ld] for stat [%d] for tid: %s", d, index, tid);
        }
    }
    return true;
}
