#include "aggsvc/TargetStatsMap.h"

#include <boost/make_shared.hpp>
#include <memory>

#include "aggsvc/AggSvcLog.h"

using namespace aggsvc_log;

namespace {

// Room for the nodes of that many names (each with its link and cached hash) and for the buckets of the map;
// the library starts a map with 13 buckets. None without a hint: a store may never get a name.
size_t RoomSize(size_t names) {
    constexpr size_t kNode = sizeof(TargetStatsMap::NamedStats::value_type) + 2 * sizeof(void*);
    return names == 0 ? 0 : names * kNode + (names + 13) * sizeof(void*);
}

struct Room {
    std::unique_ptr<unsigned char[]> bytes;
    size_t size;
};

// The pool of a store's named statistics: it starts in a room of its own, whose place it knows, and goes on on
// the heap past it. Names are only ever added, so it has nothing to take back before the store goes.
class RoomPool : private Room, public std::pmr::monotonic_buffer_resource {
public:
    explicit RoomPool(size_t size)
        : Room{std::unique_ptr<unsigned char[]>(size == 0 ? nullptr : new unsigned char[size]), size},
          monotonic_buffer_resource(bytes.get(), size) {}

    void Prefetch() const {
        constexpr size_t kCacheLine = 64;
        for (size_t at = 0; at < size; at += kCacheLine) {
            __builtin_prefetch(bytes.get() + at);
        }
    }
};

}  // namespace

struct TargetStatsMap::Members {
    explicit Members(size_t roomSize) : pool(roomSize), named(&pool) {}

    RoomPool pool;
    NamedStats named;
    IndexedStats indexed;
    ErrorCodes errors;
};

void TargetStatsMap::PrefetchNamed() const {
    static_cast<const RoomPool*>(namedStats_->get_allocator().resource())->Prefetch();
}

TargetStatsMap::TargetStatsMap(size_t namedHint) {
    const auto members = boost::make_shared<Members>(RoomSize(namedHint));
    namedStats_ = boost::shared_ptr<NamedStats>(members, &members->named);
    indexedStats_ = boost::shared_ptr<IndexedStats>(members, &members->indexed);
    errorCodes_ = boost::shared_ptr<ErrorCodes>(members, &members->errors);
}

int TargetStatsMap::AddStat(const std::string& name, int64_t value, bool accumulate) {
    if (name.empty()) {
        AGG_LOG(kError).tag("errorCode:QEN10044").put("Stat Key cannot be empty");
        return -3000;
    }
    const auto [at, inserted] = namedStats_->try_emplace(name, value);
    if (!inserted) {
        if (accumulate) {
            at->second += value;
            return 0;
        }
        AGG_LOG(kError)
            .tag("errorCode:QEN10069")
            .put("Statistic %s already inserted with value %ld", name.c_str(), at->second);
        return -3001;
    }
    AGG_LOG(kVerbose).put("Inserted new valid statkey,value: (%s, %ld)", name.c_str(), value);
    return 0;
}

int TargetStatsMap::AddStats(const std::vector<int64_t>& values, bool accumulate) {
    if (values.empty()) {
        AGG_LOG(kError).tag("errorCode:QEN10044").put("Cannot add empty stats vector");
        return -3008;
    }
    IndexedStats& stored = *indexedStats_;
    if (accumulate && !stored.empty()) {
        if (stored.size() != values.size()) {
            AGG_LOG(kError).tag("errorCode:QEN10044").put("input vector size is not equal to the existing vector size");
            return -3008;
        }
        for (size_t i = 0; i < values.size(); ++i) {
            if (values[i] == -1) {
                continue;
            }
            if (stored[i] == -1) {
                stored[i] = values[i];
            } else {
                stored[i] += values[i];
            }
        }
        return 0;
    }
    stored = values;
    return 0;
}

int TargetStatsMap::AddError(int code) {
    if (!errorCodes_->insert(code).second) {
        AGG_LOG(kWarning).put("Error code %d is already inserted, ignoring it", code);
        return 5001;
    }
    return 0;
}

void TargetStatsMap::ClearErrors() { errorCodes_->clear(); }

uint64_t TargetStatsMap::ErrorCount() const { return errorCodes_->size(); }
