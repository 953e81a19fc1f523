/*
 * Keeps one shared value per metric name and closes the values' windows on request. A handle gets
 * its key from the registry, then has the key create or share the value. Locks are taken registry
 * first, then key.
 */
#include "platform/metrics/MetricRegistry.h"

#include <chrono>

namespace pyr::metrics {

void MetricValue::reset_base() {
    ++windows_;
    lastResetNs_ = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// create runs under the key's lock, so racing first callers share one value; it must not call back
// into this key.
MetricValuePtr MetricKey::get_or_create_value(MetricValue* (*create)()) {
    boost::mutex::scoped_lock lock(mutex_);
    if (!value_) value_ = MetricValuePtr(create());
    handles_.fetch_add(1);
    return value_;
}

MetricValuePtr MetricKey::value() const {
    boost::mutex::scoped_lock lock(mutex_);
    return value_;
}

void MetricKey::release() {
    uint32_t current = handles_.load();
    // A failed exchange reloads current. At 0 the loop ends, so an extra release cannot wrap the
    // count.
    while (current > 0 && !handles_.compare_exchange_weak(current, current - 1)) {
    }
}

MetricKey* MetricRegistry::key(const std::string& name) {
    boost::mutex::scoped_lock lock(mutex_);
    std::unique_ptr<MetricKey>& slot = keys_[name];
    if (!slot) slot = std::make_unique<MetricKey>(name);
    return slot.get();
}

// Null means either an unknown name or a key without a value yet.
MetricValuePtr MetricRegistry::Find(const std::string& name) const {
    boost::mutex::scoped_lock lock(mutex_);
    auto it = keys_.find(name);
    return it == keys_.end() ? MetricValuePtr() : it->second->value();
}

std::vector<std::string> MetricRegistry::Names() const {
    boost::mutex::scoped_lock lock(mutex_);
    std::vector<std::string> names;
    for (const auto& entry : keys_) names.push_back(entry.first);
    return names;
}

void MetricRegistry::Collect() {
    // The copied pointers keep the values alive, so collecting runs without holding the registry's
    // lock.
    std::vector<MetricValuePtr> values;
    {
        boost::mutex::scoped_lock lock(mutex_);
        for (const auto& entry : keys_)
            if (MetricValuePtr value = entry.second->value()) values.push_back(value);
    }
    for (auto& value : values) value->collect();
}

void MetricRegistry::Reset() {
    std::vector<MetricValuePtr> values;
    {
        boost::mutex::scoped_lock lock(mutex_);
        for (const auto& entry : keys_)
            if (MetricValuePtr value = entry.second->value()) values.push_back(value);
    }
    for (auto& value : values) value->reset();
}

}  // namespace pyr::metrics
