#pragma once

#include <set>
#include <unordered_map>

#include "aggsvc/IStatsStoreFactory.h"

// The one target store. The encoders read its three members directly.
class TargetStatsMap : public ITargetStatsStore {
public:
    using NamedStats = std::unordered_map<std::string, int64_t>;
    using IndexedStats = std::vector<int64_t>;
    using ErrorCodes = std::set<int>;

    TargetStatsMap();

    int AddStat(const std::string& name, int64_t value, bool accumulate) override;
    int AddStats(const std::vector<int64_t>& values, bool accumulate) override;
    int AddError(int code) override;
    void ClearErrors() override;
    uint64_t ErrorCount() const override;

    const boost::shared_ptr<NamedStats>& GetNamedStats() const { return namedStats_; }
    const boost::shared_ptr<IndexedStats>& GetIndexedStats() const { return indexedStats_; }
    const boost::shared_ptr<ErrorCodes>& GetErrorCodes() const { return errorCodes_; }

private:
    boost::shared_ptr<NamedStats> namedStats_;
    boost::shared_ptr<IndexedStats> indexedStats_;
    // Ordered, so that codes are always reported ascending.
    boost::shared_ptr<ErrorCodes> errorCodes_;
};
