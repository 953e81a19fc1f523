#pragma once

#include <boost/shared_ptr.hpp>
#include <string>

#include "aggsvc/AggServiceClient.h"
#include "aggsvc/IStatsStoreFactory.h"
#include "aggsvc/Vertical.h"

// The base of the intrusion detection and prevention rule-statistics vertical: one poll handler for both pull
// requests, and nothing else. A rule without a previous sample is reported in full. It keeps no client.
class IdpsVertical : public Vertical {
public:
    explicit IdpsVertical(const std::string& name) : Vertical(name, false) {}
    ~IdpsVertical() override = default;

    const char* GetName() override { return name.c_str(); }
    void Register(const boost::shared_ptr<AggServiceClient>& client) override;
    virtual void GetPollStatistics(PollStatType type, boost::shared_ptr<IStatsStoreFactory> store) = 0;
};
