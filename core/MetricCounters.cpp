/*
 * Implements gauge, latency and event counters that each keep two windows of aggregates. Updates
 * go to the current window under the counter's spin lock. A collection clears the other window and
 * swaps the two, so the finished figures stay readable while new ones gather. A reset clears the
 * current window and leaves the collected one alone. Text and serialized forms can be taken from
 * either window.
 */
#include "core/MetricCounters.h"

#include <cstdio>
#include <sstream>

#include "base/Logger.h"

namespace pyr::metrics {

namespace {
std::string Double(double value) {
    std::ostringstream out;
    // The stream's default of six significant digits applies, so 1234567 comes out as 1.23457e+06.
    out << value;
    return out.str();
}
}  // namespace

void ThrowWrongValueType(uint64_t found, uint64_t expected) {
    char text[96];
    std::snprintf(text, sizeof text, "Metric: wrong value type (%lu != %lu)", static_cast<unsigned long>(found),
                  static_cast<unsigned long>(expected));
    PYR_LIB_LOG(library_log_level.load(), 2).s2comp("pyr-metrics").tag("errorCode:MXLIB200").put("%s", text);
    throw std::runtime_error(text);
}

// The caller already holds lock_: the operators read the last value and store the new one under a
// single lock, so no concurrent change is lost between the two.
void UnitCounterT<unsigned long>::Update(uint64_t v) {
    unit_aggregators& w = cur();
    w.last = v;
    ++w.num;
    // The first value of a window seeds both bounds, since a minimum left at the cleared 0 could
    // never rise. Values 5 and then 3 give num 2, min 3, max 5.
    if (w.num == 1) {
        w.min = v;
        w.max = v;
    } else {
        if (v < w.min) w.min = v;
        if (v > w.max) w.max = v;
    }
}

std::string UnitCounterT<unsigned long>::string(bool current) {
    std::lock_guard<SpinLock> lock(lock_);
    const unit_aggregators& w = current ? cur() : oth();
    return prefix() + "v~last: " + std::to_string(w.last) + ", s~num: " + std::to_string(w.num) +
           ", s~min: " + std::to_string(w.min) + ", s~max: " + std::to_string(w.max);
}

void UnitCounterT<unsigned long>::reset_impl() {
    std::lock_guard<SpinLock> lock(lock_);
    reset_base();
    // The last value is kept, because later increments build on it: a gauge at 7 that is reset and
    // then incremented holds 8, with num 1 and both bounds 8.
    cur().num = cur().min = cur().max = 0;
}

void UnitCounterT<unsigned long>::collect_impl() {
    std::lock_guard<SpinLock> lock(lock_);
    reset_base();
    // The window about to become current is cleared before the swap; the one just filled is not
    // touched and becomes the collected one.
    oth().num = oth().min = oth().max = 0;
    oth().last = cur().last;  // the gauge's value carries over into the new window
    swap_windows();
}

void UnitCounterT<unsigned long>::serialize_impl(Serializer& serializer, bool current) {
    std::lock_guard<SpinLock> lock(lock_);
    const unit_aggregators& w = current ? cur() : oth();
    std::string text = "v~last: " + std::to_string(w.last) + ", s~num: " + std::to_string(w.num) +
                       ", s~min: " + std::to_string(w.min) + ", s~max: " + std::to_string(w.max);
    serializer.units(units_);
    serializer.text(prefix() + text);
    serializer.u64(w.last);
    serializer.u64(w.num);
    serializer.u64(w.min);
}

void LatencyCounterT<latency_aggregators>::AddSample(uint64_t sample) {
    std::lock_guard<SpinLock> lock(lock_);
    latency_aggregators& w = cur();
    w.last = sample;
    ++w.num;
    w.sum += static_cast<double>(sample);
    if (w.num == 1) {
        w.min = sample;
        w.max = sample;
    } else {
        if (sample < w.min) w.min = sample;
        if (sample > w.max) w.max = sample;
    }
}

namespace {
std::string LatencyText(const latency_aggregators& w) {
    return "s~last: " + std::to_string(w.last) + ", s~num: " + std::to_string(w.num) +
           ", s~min: " + std::to_string(w.min) + ", s~max: " + std::to_string(w.max) + ", s~sum: " + Double(w.sum) +
           ", s~avg: " + Double(w.avg);
}
// An empty window gets 0 instead of the NaN of 0/0; samples 10 and 20 give 30 / 2 = 15.
void Average(latency_aggregators& w) { w.avg = w.num == 0 ? 0.0 : w.sum / static_cast<double>(w.num); }
}  // namespace

std::string LatencyCounterT<latency_aggregators>::string(bool current) {
    std::lock_guard<SpinLock> lock(lock_);
    // Samples update only the sum, so the current window's average is brought up to date here; a
    // collected window got its own in collect_impl.
    if (current) Average(cur());
    return prefix() + LatencyText(current ? cur() : oth());
}

void LatencyCounterT<latency_aggregators>::reset_impl() {
    std::lock_guard<SpinLock> lock(lock_);
    reset_base();
    cur() = latency_aggregators();
}

void LatencyCounterT<latency_aggregators>::collect_impl() {
    std::lock_guard<SpinLock> lock(lock_);
    // This must come before the swap: readers of the collected window do not compute its average
    // again.
    Average(cur());
    reset_base();
    oth() = latency_aggregators();
    swap_windows();
}

void LatencyCounterT<latency_aggregators>::serialize_impl(Serializer& serializer, bool current) {
    std::lock_guard<SpinLock> lock(lock_);
    if (current) Average(cur());
    const latency_aggregators& w = current ? cur() : oth();
    serializer.units(units_);
    serializer.text(prefix() + LatencyText(w));
    serializer.u64(w.last);
    serializer.u64(w.num);
    serializer.u64(w.min);
    serializer.f64(w.sum);
    serializer.f64(w.avg);
}

std::string FrequencyCounter::string(bool current) {
    std::lock_guard<SpinLock> lock(lock_);
    return prefix() + "f~count: " + std::to_string((current ? cur() : oth()).count);
}

void FrequencyCounter::reset_impl() {
    std::lock_guard<SpinLock> lock(lock_);
    reset_base();
    cur().count = 0;
    cur().windowStartNs = lastResetNs();
}

void FrequencyCounter::collect_impl() {
    std::lock_guard<SpinLock> lock(lock_);
    reset_base();
    // Unlike the gauge, nothing carries over: after three events and a collection, the collected
    // window reads 3 and the current one 0.
    oth() = frequency_aggregators();
    oth().windowStartNs = lastResetNs();
    swap_windows();
}

void FrequencyCounter::serialize_impl(Serializer& serializer, bool current) {
    std::lock_guard<SpinLock> lock(lock_);
    const frequency_aggregators& w = current ? cur() : oth();
    serializer.units(units_);
    serializer.text(prefix() + "f~count: " + std::to_string(w.count));
    serializer.u64(w.count);
}

}  // namespace pyr::metrics
