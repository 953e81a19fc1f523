#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/FlatIndex.h"
#include "platform/base/KeyHash.h"

namespace pyr::sim {

// (entity type, entity id) -> the UUID texts of the SmartNICs on which the entity is active, in order.
// The entries sit in one array in the order they were first set, which is the order a host lists its entities and
// its pollers ask them; a flat index of their positions finds them, so a pass in that order reads the array in order.
class PlacementTable {
public:
    using key_type = std::pair<int, std::string>;
    using mapped_type = std::list<std::string>;
    using value_type = std::pair<const key_type, mapped_type>;
    using iterator = std::vector<value_type>::iterator;
    using const_iterator = std::vector<value_type>::const_iterator;

    PlacementTable() = default;
    PlacementTable(const PlacementTable&) = default;
    PlacementTable(PlacementTable&&) noexcept = default;
    // By copy and swap: entries with a constant key can be built but not assigned.
    PlacementTable& operator=(PlacementTable other) noexcept {
        entries_.swap(other.entries_);
        index_.swap(other.index_);
        return *this;
    }

    // The entity's SmartNICs, or null when the table does not hold it. Copies nothing.
    const mapped_type* Find(int type, std::string_view id) const {
        const size_t at = Locate(type, id);
        return at == kNone ? nullptr : &entries_[at].second;
    }
    iterator find(const key_type& key) {
        const size_t at = Locate(key.first, key.second);
        return at == kNone ? entries_.end() : entries_.begin() + static_cast<std::ptrdiff_t>(at);
    }
    const_iterator find(const key_type& key) const {
        const size_t at = Locate(key.first, key.second);
        return at == kNone ? entries_.end() : entries_.begin() + static_cast<std::ptrdiff_t>(at);
    }

    // The entity's SmartNICs, an empty list appended at the end when the table did not hold it.
    mapped_type& operator[](const key_type& key) {
        const size_t at = Locate(key.first, key.second);
        if (at != kNone) return entries_[at].second;
        Grow(entries_.size() + 1);
        index_.Place(Hash(key.first, key.second), entries_.size());
        return entries_.emplace_back(key, mapped_type()).second;
    }

    void reserve(size_t count) {
        entries_.reserve(count);
        Grow(count);
    }
    void clear() {
        entries_.clear();
        index_.Clear();
    }
    size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    iterator begin() { return entries_.begin(); }
    iterator end() { return entries_.end(); }
    const_iterator begin() const { return entries_.begin(); }
    const_iterator end() const { return entries_.end(); }

    // Equal when both hold the same entities with the same lists, in whatever order they were set.
    friend bool operator==(const PlacementTable& a, const PlacementTable& b) {
        if (a.size() != b.size()) return false;
        for (const value_type& entry : a.entries_) {
            const mapped_type* other = b.Find(entry.first.first, entry.first.second);
            if (other == nullptr || *other != entry.second) return false;
        }
        return true;
    }
    friend bool operator!=(const PlacementTable& a, const PlacementTable& b) { return !(a == b); }

private:
    static constexpr size_t kNone = FlatIndex::kNone;

    static uint64_t Hash(int type, std::string_view id) { return IntTextKeyHash()(type, id); }

    size_t Locate(int type, std::string_view id) const {
        return index_.Find(Hash(type, id), [&](size_t at) {
            const key_type& key = entries_[at].first;
            return key.first == type && key.second == id;
        });
    }
    // Keeps the index at most half full for `count` entries, placing every entry again when it grows.
    void Grow(size_t count) {
        if (index_.Fits(count)) return;
        index_.Rebuild(count, entries_.size(),
                       [&](size_t i) { return Hash(entries_[i].first.first, entries_[i].first.second); });
    }

    std::vector<value_type> entries_;
    FlatIndex index_;
};

}  // namespace pyr::sim
