#pragma once

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <string>
#include <vector>

namespace quorin::pyr::agg_service::messaging {
class StatsResponseMsg;
}

// The statistics of one target: named counters, an indexed counter vector (-1 marks a position without a
// value) and error codes.
class ITargetStatsStore {
public:
    virtual int AddStat(const std::string& name, int64_t value, bool accumulate) = 0;
    virtual int AddStats(const std::vector<int64_t>& values, bool accumulate) = 0;
    virtual int AddError(int code) = 0;
    virtual void ClearErrors() = 0;
    virtual uint64_t ErrorCount() const = 0;
    virtual ~ITargetStatsStore() = default;
};

// Level errors: marking a target, a target type, a parent id or a parent type as failed.
class IErrorStore {
public:
    virtual int AddTargetError(const std::string& targetId, const std::string& targetType, const std::string& parentId,
                               const std::string& parentType, int code) = 0;
    virtual int AddTargetTypeError(const std::string& targetType, const std::string& parentId,
                                   const std::string& parentType, int code) = 0;
    virtual int AddParentIdError(const std::string& parentId, const std::string& parentType, int code) = 0;
    virtual int AddParentTypeError(const std::string& parentType, int code) = 0;
    virtual ~IErrorStore() = default;
    virtual int AddTargetError(int statType, const std::string& targetId, const std::string& parentId, int code) = 0;
};

// The store a vertical fills for one request.
class IStatsStoreFactory {
public:
    // Null when the arguments are bad or the target (or its type or parent) was marked for error.
    virtual boost::shared_ptr<ITargetStatsStore> GetTargetStatsStore(const std::string& targetId,
                                                                     const std::string& targetType,
                                                                     const std::string& parentId,
                                                                     const std::string& parentType) = 0;
    virtual boost::shared_ptr<ITargetStatsStore> GetTargetStatsStore(int statType, const std::string& targetId,
                                                                     const std::string& parentId) = 0;
    virtual boost::shared_ptr<IErrorStore> GetErrorStore() = 0;
    virtual ~IStatsStoreFactory() = default;
};

// Writes a filled store into a statistics response.
class IStatsResponseEncoder {
public:
    virtual bool EncodeResponse(quorin::pyr::agg_service::messaging::StatsResponseMsg* response) = 0;
    virtual ~IStatsResponseEncoder() = default;
};
