#pragma once

#include "aggsvc/ErrorStoreImpl.h"
#include "aggsvc/IStatsStoreFactory.h"
#include "aggsvc/TargetMetaData.h"

namespace quorin::pyr::agg_service::messaging {
class TargetTypeStatsMsg;
}

// Owns the collections and the error store that a vertical fills; the derived classes encode them.
class StatsStoreFactoryImpl : public IStatsStoreFactory, public IStatsResponseEncoder {
public:
    StatsStoreFactoryImpl();
    StatsStoreFactoryImpl(const StatsStoreFactoryImpl&) = delete;
    StatsStoreFactoryImpl& operator=(const StatsStoreFactoryImpl&) = delete;
    ~StatsStoreFactoryImpl() override;

    boost::shared_ptr<ITargetStatsStore> GetTargetStatsStore(const std::string& targetId, const std::string& targetType,
                                                             const std::string& parentId,
                                                             const std::string& parentType) override;
    boost::shared_ptr<ITargetStatsStore> GetTargetStatsStore(int statType, const std::string& targetId,
                                                             const std::string& parentId) override;
    boost::shared_ptr<IErrorStore> GetErrorStore() override;

    bool EncodeResponse(quorin::pyr::agg_service::messaging::StatsResponseMsg* response) override = 0;

    // The filled collections, for the owner that hands them on to a delta store.
    const TypeStatsCollPtr& GetTypeStatsColl() const { return typeStatsColl_; }
    const TypeStatsCollNewPtr& GetTypeStatsCollNew() const { return typeStatsCollNew_; }

protected:
    // The identity of a collection in its response entry: parents when present, and its type.
    static void WriteCollection(const TargetMetaData& meta,
                                quorin::pyr::agg_service::messaging::TargetTypeStatsMsg* entry);
    static void WriteCollection(const TargetMetaDataNew& meta,
                                quorin::pyr::agg_service::messaging::TargetTypeStatsMsg* entry);

    // A fresh error store bound to this factory.
    boost::shared_ptr<ErrorStoreImpl> NewErrorStore() const;

    TypeStatsCollPtr typeStatsColl_;
    TypeStatsCollNewPtr typeStatsCollNew_;
    boost::shared_ptr<ErrorStoreImpl> errorStore_;
    // The owner's collections of the last pull, when it keeps them: a new collection is reserved to the size its
    // key had there, so that it does not grow step by step.
    const TypeStatsCollPtr* lastPull_ = nullptr;
    const TypeStatsCollNewPtr* lastPullNew_ = nullptr;
    // The named statistics of the target encoded last; a new target store starts with room for as many.
    size_t namedHint_ = 0;

private:
    ErrorStoreImpl::FactoryRef self_;
};
