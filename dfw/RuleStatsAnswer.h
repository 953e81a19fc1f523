#pragma once

class IStatsStoreFactory;

namespace pyr::dfw {

// The poll kinds of the aggregation service: 0 overwrite (refused here), 1 summation.
constexpr int kPollSummation = 1;

// The DFW vertical's answer to a poll: the collector's firewall rules (types 0 and 5) in the form the management
// plane's version (major, minor) reads.
void FillDfwPollStatistics(int pollType, int mpMajor, int mpMinor, IStatsStoreFactory& store);
// The IDPS vertical's answer: the rules of type 4, whatever the version.
void FillIdpsPollStatistics(int pollType, IStatsStoreFactory& store);

}  // namespace pyr::dfw
