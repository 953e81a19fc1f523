#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pyr::sim {

// (entity type, entity id) -> the UUID texts of the SmartNICs on which the entity is active, in order.
// The entries sit in one array in the order they were first set, which is the order a host lists its entities and
// its pollers ask them; an open-addressing index of 8-byte (hash tag, position) slots finds them. A pass in that
// order thus reads the array in order, and the index of 10^4 entities stays in the core's cache.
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
        slots_.swap(other.slots_);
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
        Insert(Hash(key.first, key.second), entries_.size());
        return entries_.emplace_back(key, mapped_type()).second;
    }

    void reserve(size_t count) {
        entries_.reserve(count);
        Grow(count);
    }
    void clear() {
        entries_.clear();
        slots_.clear();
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
    static constexpr size_t kNone = static_cast<size_t>(-1);

    static uint64_t Hash(int type, std::string_view id) {
        return std::hash<std::string_view>()(id) ^ (static_cast<uint64_t>(type) * 0x9e3779b97f4a7c15ull);
    }
    // A slot keeps the hash's upper half beside the position + 1 (0 marks a free slot).
    static uint64_t Tag(uint64_t value) { return value >> 32; }
    static size_t Position(uint64_t slot) { return static_cast<size_t>(slot & 0xffffffffull) - 1; }

    size_t Locate(int type, std::string_view id) const {
        if (slots_.empty()) return kNone;
        const uint64_t hash = Hash(type, id);
        const size_t mask = slots_.size() - 1;
        for (size_t at = hash & mask; slots_[at] != 0; at = (at + 1) & mask) {
            if (Tag(slots_[at]) != Tag(hash)) continue;
            const key_type& key = entries_[Position(slots_[at])].first;
            if (key.first == type && key.second == id) return Position(slots_[at]);
        }
        return kNone;
    }
    // Places a position known to be absent.
    void Insert(uint64_t hash, size_t position) {
        const size_t mask = slots_.size() - 1;
        size_t at = hash & mask;
        while (slots_[at] != 0) at = (at + 1) & mask;
        slots_[at] = (hash & ~0xffffffffull) | (position + 1);
    }
    // Keeps the slots at most half full for `count` entries, rebuilding them when they grow.
    void Grow(size_t count) {
        if (2 * count <= slots_.size()) return;
        size_t capacity = 16;
        while (capacity < 2 * count) capacity *= 2;
        slots_.assign(capacity, 0);
        for (size_t i = 0; i < entries_.size(); ++i) Insert(Hash(entries_[i].first.first, entries_[i].first.second), i);
    }

    std::vector<value_type> entries_;
    std::vector<uint64_t> slots_;
};

}  // namespace pyr::sim
