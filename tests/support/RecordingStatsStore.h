#pragma once

#include <boost/make_shared.hpp>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "aggsvc/IStatsStoreFactory.h"
#include "platform/base/KeyHash.h"

namespace pyr::test {

// A statistics store of one request that keeps what a vertical writes through the statistics-type form, by
// (statistics type, target id); the named-target form and the error store are not served.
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
        std::vector<std::vector<int64_t>> vectors;
        std::vector<int> errors;
        bool accumulated = false;
    };

    boost::shared_ptr<ITargetStatsStore> GetTargetStatsStore(const std::string&, const std::string&,
                                                             const std::string&, const std::string&) override {
        return nullptr;
    }
    boost::shared_ptr<ITargetStatsStore> GetTargetStatsStore(int type, const std::string& id,
                                                             const std::string& parent) override {
        parents.insert(parent);
        if (refused.count(id) != 0) {
            return nullptr;
        }
        auto& target = targets[{type, id}];
        if (!target) {
            target = boost::make_shared<Target>();
        }
        return target;
    }
    boost::shared_ptr<IErrorStore> GetErrorStore() override { return nullptr; }

    const Target* Find(int type, const std::string& id) const {
        auto it = targets.find({type, id});
        return it == targets.end() ? nullptr : it->second.get();
    }
    // The target's one vector; empty when it has none or more than one.
    std::vector<int64_t> Vector(int type, const std::string& id) const {
        const Target* t = Find(type, id);
        return t == nullptr || t->vectors.size() != 1 ? std::vector<int64_t>() : t->vectors[0];
    }

    // Hashed: a poll asks for one store per port, 10^4 of them in the scale benchmarks.
    std::unordered_map<std::pair<int, std::string>, boost::shared_ptr<Target>, IntTextKeyHash> targets;
    std::set<std::string> refused;  // ids given no store
    std::set<std::string> parents;  // the parent ids asked with
};

}  // namespace pyr::test
