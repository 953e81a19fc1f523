#pragma once

#include <string>

#include "verticals/framework/DFWVertical.h"
#include "verticals/framework/IdpsVertical.h"

namespace pyr::dfw {

// "DFWRuleStats": the collector's firewall rules (types 0 and 5) in each summation pull.
class DFWVerticalImpl : public DFWVertical {
public:
    explicit DFWVerticalImpl(const std::string& name) : DFWVertical(name) {}
    ~DFWVerticalImpl() override = default;
    void GetPollStatistics(PollStatType type, boost::shared_ptr<IStatsStoreFactory> store) override;
};

// "IDPSRuleStats": the collector's intrusion detection and prevention rules (type 4) in each summation pull.
class IdpsVerticalImpl : public IdpsVertical {
public:
    explicit IdpsVerticalImpl(const std::string& name) : IdpsVertical(name) {}
    ~IdpsVerticalImpl() override = default;
    void GetPollStatistics(PollStatType type, boost::shared_ptr<IStatsStoreFactory> store) override;
};

}  // namespace pyr::dfw
