/*
 * Declares the encoding of what the inherited factory collected, in steps that narrow from the
 * whole response to one target collection and then to one target store.
 */
#pragma once

#include "aggsvc/StatsStoreFactoryImpl.h"
#include "proto/agg_stats.pb.h"

// The store of one request whose response carries every value unchanged.
class ProtoStoreFactoryImpl : public StatsStoreFactoryImpl {
public:
    ProtoStoreFactoryImpl() = default;
    ~ProtoStoreFactoryImpl() override = default;

    bool EncodeResponse(quorin::pyr::agg_service::messaging::StatsResponseMsg* response) override;
    bool EncodeTarget(const TargetStatsCollPtr& coll, quorin::pyr::agg_service::messaging::TargetTypeStatsMsg* entry);
    bool EncodeTargetStats(const boost::shared_ptr<ITargetStatsStore>& store,
                           quorin::pyr::agg_service::messaging::TargetStatsMsg* entry);

private:
    // A template because the two inherited maps have different key types.
    template <typename Map>
    void EncodeCollections(const Map& colls, quorin::pyr::agg_service::messaging::StatsResponseMsg* response);
};
