#pragma once

#include <boost/shared_ptr.hpp>
#include <string>

#include "aggsvc/AggServiceClient.h"
#include "aggsvc/IStatsStoreFactory.h"
#include "aggsvc/Vertical.h"

// The base of the distributed-firewall rule-statistics vertical: one poll handler for both pull requests, and
// nothing else. A rule without a previous sample is reported in full. The vertical keeps its client alive (the
// client holds the vertical too; the manager keeps both for the life of the process).
class DFWVertical : public Vertical {
public:
    explicit DFWVertical(const std::string& name) : Vertical(name, false) {}
    ~DFWVertical() override { client.reset(); }

    const char* GetName() override { return name.c_str(); }
    void Register(const boost::shared_ptr<AggServiceClient>& client) override;
    virtual void GetPollStatistics(PollStatType type, boost::shared_ptr<IStatsStoreFactory> store) = 0;

    boost::shared_ptr<AggServiceClient> client;
};
