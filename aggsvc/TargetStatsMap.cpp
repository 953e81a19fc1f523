#include "aggsvc/TargetStatsMap.h"

#include <boost/make_shared.hpp>

#include "aggsvc/AggSvcLog.h"

using namespace aggsvc_log;

TargetStatsMap::TargetStatsMap()
    : namedStats_(boost::make_shared<NamedStats>()),
      indexedStats_(boost::make_shared<IndexedStats>()),
      errorCodes_(boost::make_shared<ErrorCodes>()) {}

int TargetStatsMap::AddStat(const std::string& name, int64_t value, bool accumulate) {
    if (name.empty()) {
        AGG_LOG(kError).tag("errorCode:QEN10044").put("Stat Key cannot be empty");
        return -3000;
    }
    auto found = namedStats_->find(name);
    if (found != namedStats_->end()) {
        if (accumulate) {
            found->second += value;
            return 0;
        }
        AGG_LOG(kError)
            .tag("errorCode:QEN10069")
            .put("Statistic %s already inserted with value %ld", name.c_str(), found->second);
        return -3001;
    }
    AGG_LOG(kVerbose).put("Inserted new valid statkey,value: (%s, %ld)", name.c_str(), value);
    namedStats_->emplace(name, value);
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
