#include "aggsvc/TargetStatsMap.h"

#include <boost/make_shared.hpp>

#include "aggsvc/AggSvcLog.h"

using namespace aggsvc_log;

struct TargetStatsMap::Members {
    explicit Members(size_t poolSize) : pool(poolSize), named(&pool) {}

    // Names are only ever added, so the pool has nothing to take back before the store goes.
    std::pmr::monotonic_buffer_resource pool;
    NamedStats named;
    IndexedStats indexed;
    ErrorCodes errors;
};

namespace {

// Room for the nodes of that many names (each with its link and cached hash) and for the buckets of the map;
// the library starts a map with 13 buckets.
size_t PoolSize(size_t names) {
    constexpr size_t kNode = sizeof(TargetStatsMap::NamedStats::value_type) + 2 * sizeof(void*);
    return names * kNode + (names + 13) * sizeof(void*);
}

}  // namespace

TargetStatsMap::TargetStatsMap(size_t namedHint) {
    const auto members = boost::make_shared<Members>(PoolSize(namedHint));
    namedStats_ = boost::shared_ptr<NamedStats>(members, &members->named);
    indexedStats_ = boost::shared_ptr<IndexedStats>(members, &members->indexed);
    errorCodes_ = boost::shared_ptr<ErrorCodes>(members, &members->errors);
}

int TargetStatsMap::AddStat(const std::string& name, int64_t value, bool accumulate) {
    if (name.empty()) {
        AGG_LOG(kError).tag("errorCode:QEN10044").put("Stat Key cannot be empty");
        return -3000;
    }
    const auto [at, inserted] = namedStats_->try_emplace(name, value);
    if (!inserted) {
        if (accumulate) {
            at->second += value;
            return 0;
        }
        AGG_LOG(kError)
            .tag("errorCode:QEN10069")
            .put("Statistic %s already inserted with value %ld", name.c_str(), at->second);
        return -3001;
    }
    AGG_LOG(kVerbose).put("Inserted new valid statkey,value: (%s, %ld)", name.c_str(), value);
    return 0;
}

int TargetStatsMap::AddStats(const std::vector<int64_t>& values, bool accumulate) {
    if (values.empty()) {
        AGG_LOG(kError).tag("errorCode:QEN10044").put("Cannot add empty stats vector");
        return -3008;
    }
    IndexedStats& stored = *indexedStats_;
    if (accumulate && !stored.empty()) {
        if (stored.size() != values.size()) {
            AGG_LOG(kError).tag("errorCode:QEN10044").put("input vector size is not equal to the existing vector size");
            return -3008;
        }
        for (size_t i = 0; i < values.size(); ++i) {
            if (values[i] == -1) {
                continue;
            }
            if (stored[i] == -1) {
                stored[i] = values[i];
            } else {
                stored[i] += values[i];
            }
        }
        return 0;
    }
    stored = values;
    return 0;
}

int TargetStatsMap::AddError(int code) {
    if (!errorCodes_->insert(code).second) {
        AGG_LOG(kWarning).put("Error code %d is already inserted, ignoring it", code);
        return 5001;
    }
    return 0;
}

void TargetStatsMap::ClearErrors() { errorCodes_->clear(); }

uint64_t TargetStatsMap::ErrorCount() const { return errorCodes_->size(); }
