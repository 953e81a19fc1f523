#pragma once

#include <algorithm>
#include <boost/container/small_vector.hpp>
#include <boost/make_shared.hpp>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "aggsvc/IStatsStoreFactory.h"
#include "platform/base/FlatIndex.h"
#include "platform/base/KeyHash.h"

namespace pyr::test {

// A statistics store of one request that keeps what a vertical writes through the statistics-type form, by
// (statistics type, target id); the named-target form and the error store are not served.
//
// A poll asks it for one store per port, 10^4 of them in the scale benchmarks, so it costs the same per target
// at any size: targets, ids and entries sit in a few large blocks in the order they were asked for, found through
// a flat index, and are freed block by block instead of as a dozen small allocations each.
class RecordingStatsStore : public IStatsStoreFactory {
public:
    struct Target : ITargetStatsStore {
        int AddStat(const std::string&, int64_t, bool) override { return 0; }
        int AddStats(const std::vector<int64_t>& v, bool accumulate) override {
            vectors.push_back(v);
            accumulated = accumulated || accumulate;
            return 0;
        }
        int AddError(int code) override {
            errors.push_back(code);
            return 0;
        }
        void ClearErrors() override { errors.clear(); }
        uint64_t ErrorCount() const override { return errors.size(); }
        // A target is written once per request as a rule: its one vector is kept in place.
        boost::container::small_vector<std::vector<int64_t>, 1> vectors;
        std::vector<int> errors;
        bool accumulated = false;
    };

    // (statistics type, target id) -> its target, in the order first asked for.
    class Targets {
    public:
        using Key = std::pair<int, std::string_view>;
        using Entry = std::pair<const Key, Target*>;

        size_t size() const { return entries_.size(); }
        bool empty() const { return entries_.empty(); }
        std::deque<Entry>::const_iterator begin() const { return entries_.begin(); }
        std::deque<Entry>::const_iterator end() const { return entries_.end(); }
        // Room in the index for `count` targets, sparing its regrowth.
        void reserve(size_t count) {
            if (!index_.Fits(count)) Rehash(count);
        }

        Target* Find(int type, std::string_view id) const {
            const size_t at = index_.Find(Hash(type, id), [&](size_t position) {
                const Key& key = entries_[position].first;
                return key.first == type && key.second == id;
            });
            return at == FlatIndex::kNone ? nullptr : entries_[at].second;
        }

        Target* FindOrAdd(int type, std::string_view id) {
            if (Target* found = Find(type, id)) return found;
            if (!index_.Fits(entries_.size() + 1)) Rehash(2 * (entries_.size() + 1));
            entries_.emplace_back(Key(type, Keep(id)), &pool_->emplace_back());
            index_.Place(Hash(type, id), entries_.size() - 1);
            return entries_.back().second;
        }

        // A handle to a target that shares the ownership of all of them, so it stays valid past the store.
        boost::shared_ptr<ITargetStatsStore> Handle(Target* target) const {
            return boost::shared_ptr<ITargetStatsStore>(pool_, target);
        }

    private:
        static constexpr size_t kIdBlock = 16384;

        static uint64_t Hash(int type, std::string_view id) { return IntTextKeyHash()(type, id); }

        void Rehash(size_t count) {
            index_.Rebuild(count, entries_.size(),
                           [&](size_t i) { return Hash(entries_[i].first.first, entries_[i].first.second); });
        }
        // A copy of the id in the current block of ids (a new one when it is full).
        std::string_view Keep(std::string_view id) {
            if (ids_.empty() || idsUsed_ + id.size() > idsSize_) {
                idsSize_ = std::max(kIdBlock, id.size());
                ids_.push_back(std::make_unique<char[]>(idsSize_));
                idsUsed_ = 0;
            }
            char* at = ids_.back().get() + idsUsed_;
            if (!id.empty()) std::memcpy(at, id.data(), id.size());
            idsUsed_ += id.size();
            return std::string_view(at, id.size());
        }

        boost::shared_ptr<std::deque<Target>> pool_ = boost::make_shared<std::deque<Target>>();
        std::deque<Entry> entries_;
        FlatIndex index_;
        std::vector<std::unique_ptr<char[]>> ids_;
        size_t idsSize_ = 0;
        size_t idsUsed_ = 0;
    };

    boost::shared_ptr<ITargetStatsStore> GetTargetStatsStore(const std::string&, const std::string&, const std::string&,
                                                             const std::string&) override {
        return nullptr;
    }
    boost::shared_ptr<ITargetStatsStore> GetTargetStatsStore(int type, const std::string& id,
                                                             const std::string& parent) override {
        parents.insert(parent);
        if (refused.count(id) != 0) {
            return nullptr;
        }
        return targets.Handle(targets.FindOrAdd(type, id));
    }
    boost::shared_ptr<IErrorStore> GetErrorStore() override { return nullptr; }

    const Target* Find(int type, const std::string& id) const { return targets.Find(type, id); }
    // The target's one vector; empty when it has none or more than one.
    std::vector<int64_t> Vector(int type, const std::string& id) const {
        const Target* t = Find(type, id);
        return t == nullptr || t->vectors.size() != 1 ? std::vector<int64_t>() : t->vectors[0];
    }

    Targets targets;
    std::set<std::string> refused;  // ids given no store
    std::set<std::string> parents;  // the parent ids asked with
};

}  // namespace pyr::test
