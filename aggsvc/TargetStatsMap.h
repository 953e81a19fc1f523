#pragma once

#include <memory_resource>
#include <set>
#include <string>
#include <typeinfo>
#include <unordered_map>

#include "aggsvc/IStatsStoreFactory.h"
#include "aggsvc/TargetMetaData.h"

// The one target store. The encoders read its three members directly.
class TargetStatsMap : public ITargetStatsStore {
public:
    // Its nodes come from a pool of the store's own, freed with the store in one piece.
    using NamedStats = std::pmr::unordered_map<std::string, int64_t, StringHash>;
    using IndexedStats = std::vector<int64_t>;
    using ErrorCodes = std::set<int>;

    // namedHint: how many named statistics the store is likely to get; their pool starts with room for that many.
    explicit TargetStatsMap(size_t namedHint = 0);

    int AddStat(const std::string& name, int64_t value, bool accumulate) override;
    int AddStats(const std::vector<int64_t>& values, bool accumulate) override;
    int AddError(int code) override;
    void ClearErrors() override;
    uint64_t ErrorCount() const override;

    // The store as this class, or null when it is another implementation; cheaper than a dynamic_cast on the
    // encoders' hot path, where every store is one of these.
    static const TargetStatsMap* From(const ITargetStatsStore* store) {
        if (store && typeid(*store) == typeid(TargetStatsMap)) return static_cast<const TargetStatsMap*>(store);
        return dynamic_cast<const TargetStatsMap*>(store);
    }

    // The stores of a collection lie apart on the heap, each with its members and the room of its named
    // statistics behind it: an encoder walking them asks, one step at a time, for the store three ahead, the
    // members of the one two ahead and the named statistics of the next, so that each is in the cache when it
    // gets there.
    template <class Iterator>
    static void PrefetchAhead(Iterator at, Iterator end) {
        if (at == end || ++at == end) return;
        if (const TargetStatsMap* next = From(at->second.get())) {
            next->PrefetchNamed();
        }
        if (++at == end) return;
        if (const TargetStatsMap* ahead = From(at->second.get())) {
            __builtin_prefetch(ahead->namedStats_.get());
        }
        if (++at != end) __builtin_prefetch(at->second.get());
    }

    const boost::shared_ptr<NamedStats>& GetNamedStats() const { return namedStats_; }
    const boost::shared_ptr<IndexedStats>& GetIndexedStats() const { return indexedStats_; }
    const boost::shared_ptr<ErrorCodes>& GetErrorCodes() const { return errorCodes_; }

private:
    // The three members share one allocation and its count.
    struct Members;

    void PrefetchNamed() const;

    boost::shared_ptr<NamedStats> namedStats_;
    boost::shared_ptr<IndexedStats> indexedStats_;
    // Ordered, so that codes are always reported ascending.
    boost::shared_ptr<ErrorCodes> errorCodes_;
};
