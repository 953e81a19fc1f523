#pragma once

#include "aggsvc/StatsStoreFactoryImpl.h"
#include "proto/agg_stats.pb.h"

// The long-lived store of a client's summation pulls: besides the current statistics it keeps those of the
// previous pull, and its response carries only the positive change of each counter. Previous and current
// sides share collections and target stores by shared pointer.
class DiffStoreFactoryImpl : public StatsStoreFactoryImpl {
public:
    // skipFirstDelta set: the first sample of a target new since the previous pull only becomes the baseline.
    explicit DiffStoreFactoryImpl(bool skipFirstDelta);
    // Takes the two maps (those of a full sync just sent) as its current statistics; no previous ones yet.
    DiffStoreFactoryImpl(const TypeStatsCollPtr& current, const TypeStatsCollNewPtr& currentNew, bool skipFirstDelta);
    ~DiffStoreFactoryImpl() override = default;

    void ResetPreviousStats();
    void UpdatePreviousStats();
    void ResetCurrentStats();

    bool EncodeResponse(quorin::pyr::agg_service::messaging::StatsResponseMsg* response) override;
    bool DiffTargetStore(const TargetStatsCollPtr& prev, const TargetStatsCollPtr& cur,
                         quorin::pyr::agg_service::messaging::TargetTypeStatsMsg* entry, bool first);
    bool DiffTargetStats(const boost::shared_ptr<ITargetStatsStore>& prev,
                         const boost::shared_ptr<ITargetStatsStore>& cur,
                         quorin::pyr::agg_service::messaging::TargetStatsMsg* entry, bool first,
                         const std::string& targetId);

    const TypeStatsCollPtr& GetPrevTypeStatsColl() const { return prevTypeStatsColl_; }
    const TypeStatsCollNewPtr& GetPrevTypeStatsCollNew() const { return prevTypeStatsCollNew_; }
    bool GetSkipFirstDelta() const { return skipFirstDelta_; }

private:
    template <typename Map>
    void DiffCollections(Map& prev, Map& cur, quorin::pyr::agg_service::messaging::StatsResponseMsg* response);

    TypeStatsCollPtr prevTypeStatsColl_;
    TypeStatsCollNewPtr prevTypeStatsCollNew_;
    bool skipFirstDelta_;
};
