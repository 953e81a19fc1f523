#pragma once

#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>

#include "core/SpinLock.h"
#include "platform/metrics/MetricRegistry.h"

namespace pyr::metrics {

namespace aggregation {
struct value_last {};   // a gauge: each update sets a new value
struct sample_last {};  // samples: each update adds one
}  // namespace aggregation

struct unit_aggregators {
    uint64_t last = 0;
    uint64_t num = 0;
    uint64_t min = 0;
    uint64_t max = 0;
};

struct latency_aggregators {
    uint64_t last = 0;
    uint64_t num = 0;
    uint64_t min = 0;
    uint64_t max = 0;
    double sum = 0;
    double avg = 0;
};

struct frequency_aggregators {
    uint64_t count = 0;
    uint64_t windowStartNs = 0;
};

// A value with two windows of aggregates: the current one and the last collected one.
template <class V, class Aggregation, class Aggregators>
class BaseCounter : public MetricValue {
public:
    BaseCounter(uint64_t type, const char* units) : MetricValue(type), units_(units) {}

    // A copy of a window, taken under the lock (true: current, false: last collected).
    Aggregators window(bool current) {
        std::lock_guard<SpinLock> lock(lock_);
        return windows_[current ? current_ : other_];
    }
    const std::string& units() const { return units_; }

protected:
    Aggregators& cur() { return windows_[current_]; }
    Aggregators& oth() { return windows_[other_]; }
    void swap_windows() {
        uint32_t c = current_;
        current_ = other_;
        other_ = c;
    }
    std::string prefix() const { return units_.empty() ? std::string() : "units: " + units_ + ", "; }

    SpinLock lock_;
    std::string units_;
    Aggregators windows_[2];
    uint32_t current_ = 0;
    uint32_t other_ = 1;
};

template <class V>
class UnitCounterT;

// A gauge: count, minimum and maximum of its successive values in each window.
template <>
class UnitCounterT<unsigned long> : public BaseCounter<unsigned long, aggregation::value_last, unit_aggregators> {
public:
    static constexpr uint64_t kType = 0x180000000ULL;
    UnitCounterT() : BaseCounter(kType, "") {}

    UnitCounterT& operator++() {
        std::lock_guard<SpinLock> lock(lock_);
        Update(cur().last + 1);
        return *this;
    }
    UnitCounterT& operator-=(uint64_t d) {
        std::lock_guard<SpinLock> lock(lock_);
        Update(cur().last - d);
        return *this;
    }
    void Decrement() {
        std::lock_guard<SpinLock> lock(lock_);
        Update(cur().last - 1);
    }
    uint64_t value() {
        std::lock_guard<SpinLock> lock(lock_);
        return cur().last;
    }

    std::string string(bool current) override;
    void reset_impl() override;
    void collect_impl() override;
    void serialize_impl(Serializer& serializer, bool current) override;

private:
    void Update(uint64_t v);
};
using UnitCounter = UnitCounterT<unsigned long>;

template <class A>
class LatencyCounterT;

// Samples in microseconds: count, minimum, maximum, sum and average per window.
template <>
class LatencyCounterT<latency_aggregators>
    : public BaseCounter<unsigned long, aggregation::sample_last, latency_aggregators> {
public:
    static constexpr uint64_t kType = 0xD80000000ULL;
    LatencyCounterT() : BaseCounter(kType, "\xC2\xB5s") {}

    void AddSample(uint64_t sample);

    std::string string(bool current) override;
    void reset_impl() override;
    void collect_impl() override;
    void serialize_impl(Serializer& serializer, bool current) override;
};
using LatencyCounter = LatencyCounterT<latency_aggregators>;

// Events per window.
class FrequencyCounter : public BaseCounter<unsigned long, aggregation::sample_last, frequency_aggregators> {
public:
    static constexpr uint64_t kType = 0x2080000000ULL;
    FrequencyCounter() : BaseCounter(kType, "") {}

    void Increment() {
        std::lock_guard<SpinLock> lock(lock_);
        ++cur().count;
    }

    std::string string(bool current) override;
    void reset_impl() override;
    void collect_impl() override;
    void serialize_impl(Serializer& serializer, bool current) override;
};

inline void UnitCounterDecrement(UnitCounter& counter) { counter.Decrement(); }
inline void LatencyCounterAddSample(LatencyCounter& counter, uint64_t sample) { counter.AddSample(sample); }
inline void FrequencyCounterIncrement(FrequencyCounter& counter) { counter.Increment(); }

// Formats, logs ("errorCode:MXLIB200") and throws the type-mismatch error of a handle.
[[noreturn]] void ThrowWrongValueType(uint64_t found, uint64_t expected);

// A component's handle on one named value of a registry; a second handle on the same name shares the value.
template <class T>
class Metric {
public:
    Metric(MetricRegistry& registry, const std::string& name) : key_(registry.key(name)) {
        try {
            check_or_create_value();
        } catch (...) {
            value_.reset();
            key_->release();
            throw;
        }
    }
    ~Metric() {
        typed_ = nullptr;
        value_.reset();
        key_->release();
    }
    Metric(const Metric&) = delete;
    Metric& operator=(const Metric&) = delete;

    void check_or_create_value() {
        value_ = key_->get_or_create_value(&detail::create0<T>);
        if (value_->type() != T::kType) ThrowWrongValueType(value_->type(), T::kType);
        typed_ = static_cast<T*>(value_.get());
    }

    T* operator->() const { return typed_; }
    T& operator*() const { return *typed_; }
    T* get() const { return typed_; }
    MetricKey* key() const { return key_; }

private:
    MetricKey* key_;
    MetricValuePtr value_;
    T* typed_ = nullptr;
};

}  // namespace pyr::metrics
