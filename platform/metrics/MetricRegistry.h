#pragma once

#include <atomic>
#include <boost/thread/mutex.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/RefCounted.h"

namespace pyr::metrics {

// The metrics library's own level, gating its records like pyr::Logger::logLevel.
inline std::atomic<int> library_log_level{4};

// Receives one window of a value, field by field, in the value's own order.
class Serializer {
public:
    virtual ~Serializer() = default;
    virtual void units(const std::string& units) = 0;
    virtual void text(const std::string& text) = 0;
    virtual void u64(uint64_t value) = 0;
    virtual void f64(double value) = 0;
};

// Base of every metric value: its reference count, its type tag and the bookkeeping of reset_base.
class MetricValue : public RefCounted<MetricValue, IRefCountable> {
public:
    explicit MetricValue(uint64_t type) : type_(type) {}

    uint64_t type() const { return type_; }
    virtual std::string string(bool current) = 0;
    virtual void reset_impl() = 0;
    virtual void collect_impl() = 0;
    virtual void serialize_impl(Serializer& serializer, bool current) = 0;

    void reset() { reset_impl(); }
    void collect() { collect_impl(); }
    void serialize(Serializer& serializer, bool current) { serialize_impl(serializer, current); }
    // How many windows were closed (collections and resets) and when the last was (steady nanoseconds).
    uint64_t windows() const { return windows_; }
    uint64_t lastResetNs() const { return lastResetNs_; }

protected:
    // Called by collect_impl and reset_impl under the value's own lock.
    void reset_base();

private:
    uint64_t type_;
    uint64_t windows_ = 0;
    uint64_t lastResetNs_ = 0;
};
using MetricValuePtr = pyr::intrusive_ptr<MetricValue>;

namespace detail {
template <class T>
MetricValue* create0() {
    return new T();
}
}  // namespace detail

// A name in the registry with its value, created once by the first handle and then shared.
class MetricKey {
public:
    explicit MetricKey(std::string name) : name_(std::move(name)) {}
    const std::string& name() const { return name_; }

    // Creates the value with `create` when the key has none; returns the key's value, whatever its type.
    MetricValuePtr get_or_create_value(MetricValue* (*create)());
    MetricValuePtr value() const;
    // A handle lets go of the key; the key and its value stay in the registry.
    void release();
    uint32_t handles() const { return handles_.load(); }

private:
    friend class MetricRegistry;
    std::string name_;
    mutable boost::mutex mutex_;
    MetricValuePtr value_;
    std::atomic<uint32_t> handles_{0};
};

class MetricRegistry {
public:
    MetricRegistry() = default;
    MetricRegistry(const MetricRegistry&) = delete;
    MetricRegistry& operator=(const MetricRegistry&) = delete;

    // The key of the name, made on first use; the pointer stays valid for the registry's life.
    MetricKey* key(const std::string& name);
    MetricValuePtr Find(const std::string& name) const;
    std::vector<std::string> Names() const;
    // Closes the current window of every value.
    void Collect();
    void Reset();

private:
    mutable boost::mutex mutex_;
    std::map<std::string, std::unique_ptr<MetricKey>> keys_;
};

}  // namespace pyr::metrics
