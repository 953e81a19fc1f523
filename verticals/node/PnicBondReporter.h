#pragma once

#include <boost/shared_ptr.hpp>
#include <boost/thread/recursive_mutex.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "proto/agg_service_status.pb.h"
#include "verticals/node/PnicBondDataSource.h"

// The physical-NIC bonds of the host's portsets: one PnicBondMsg per pNIC, LAG or NIC team, and the number of
// bonds up, down and degraded over all portsets of the last status call.
class PnicBondReporter {
public:
    PnicBondReporter();
    virtual ~PnicBondReporter() = default;

    // The counters of the last completed status call; read without the lock, by the caller of that call.
    virtual uint32_t GetUpCount() { return upCount_; }
    virtual uint32_t GetDownCount() { return downCount_; }
    virtual uint32_t GetDegradedCount() { return degradedCount_; }
    // Appends the bonds of every portset but the host's own "hyvioVswitch" ones to msg, under the lock.
    virtual void GetPnicBondsStatus(std::vector<std::string> portsets, int tqdFd,
                                    boost::shared_ptr<quorin::pyr::agg_service::PnicBondsMsg>& msg);

    void Init(int tqdFd);
    void GetSwitchPnicBondsStatus(const char* portset, int tqdFd,
                                  boost::shared_ptr<quorin::pyr::agg_service::PnicBondsMsg>& msg);

    // Replaces the data source (before the first status call).
    void SetDataSourceForTest(std::shared_ptr<PnicBondDataSource> source) { dataSource_ = std::move(source); }

private:
    std::unordered_map<std::string, std::string> uplinkAliasMap_;  // pNIC -> uplink port
    std::shared_ptr<PnicBondDataSource> dataSource_;
    boost::recursive_mutex mutex_;  // guards everything here; held for a whole status call
    uint32_t upCount_ = 0;
    uint32_t downCount_ = 0;
    uint32_t degradedCount_ = 0;
};
