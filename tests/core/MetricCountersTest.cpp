#include <gtest/gtest.h>

#include "core/MetricCounters.h"
#include "tests/support/LogCapture.h"

namespace pyr::metrics {
namespace {

// Records the serializer calls in order.
struct Recorder : Serializer {
    std::vector<std::string> calls;
    void units(const std::string& u) override { calls.push_back("units:" + u); }
    void text(const std::string& t) override { calls.push_back("text:" + t); }
    void u64(uint64_t v) override { calls.push_back("u64:" + std::to_string(v)); }
    void f64(double v) override { calls.push_back("f64:" + std::to_string(v)); }
};

TEST(UnitCounterTest, GaugeWindowsCollectAndReset) {
    MetricRegistry registry;
    Metric<UnitCounter> gauge(registry, "g");
    ++*gauge;
    ++*gauge;
    ++*gauge;
    EXPECT_EQ(gauge->string(true), "v~last: 3, s~num: 3, s~min: 1, s~max: 3");
    UnitCounterDecrement(*gauge);
    EXPECT_EQ(gauge->string(true), "v~last: 2, s~num: 4, s~min: 1, s~max: 3");

    registry.Collect();
    EXPECT_EQ(gauge->string(true), "v~last: 2, s~num: 0, s~min: 0, s~max: 0");  // value carries over
    EXPECT_EQ(gauge->string(false), "v~last: 2, s~num: 4, s~min: 1, s~max: 3");
    Recorder r;
    gauge->serialize(r, false);
    EXPECT_EQ(r.calls, (std::vector<std::string>{"units:", "text:v~last: 2, s~num: 4, s~min: 1, s~max: 3", "u64:2",
                                                 "u64:4", "u64:1"}));

    ++*gauge;
    registry.Reset();
    EXPECT_EQ(gauge->string(true), "v~last: 3, s~num: 0, s~min: 0, s~max: 0");
    *gauge -= 5;  // unsigned arithmetic wraps
    EXPECT_EQ(gauge->value(), 18446744073709551614ULL);
    Metric<UnitCounter> wrap(registry, "w");
    ++*wrap;
    ++*wrap;
    *wrap -= 5;
    EXPECT_EQ(wrap->value(), 18446744073709551613ULL);
}

TEST(LatencyCounterTest, SamplesAverageAndFreshWindows) {
    MetricRegistry registry;
    Metric<LatencyCounter> latency(registry, "l");
    for (uint64_t s : {10, 30, 20}) LatencyCounterAddSample(*latency, s);
    EXPECT_EQ(latency->string(true),
              "units: \xC2\xB5s, s~last: 20, s~num: 3, s~min: 10, s~max: 30, s~sum: 60, s~avg: 20");
    Recorder current;
    latency->serialize(current, true);
    EXPECT_EQ(current.calls,
              (std::vector<std::string>{
                  "units:\xC2\xB5s",
                  "text:units: \xC2\xB5s, s~last: 20, s~num: 3, s~min: 10, s~max: 30, s~sum: 60, s~avg: 20", "u64:20",
                  "u64:3", "u64:10", "f64:60.000000", "f64:20.000000"}));
    registry.Collect();
    EXPECT_EQ(latency->string(true), "units: \xC2\xB5s, s~last: 0, s~num: 0, s~min: 0, s~max: 0, s~sum: 0, s~avg: 0");
    EXPECT_EQ(latency->string(false),
              "units: \xC2\xB5s, s~last: 20, s~num: 3, s~min: 10, s~max: 30, s~sum: 60, s~avg: 20");
    LatencyCounterAddSample(*latency, 5);
    LatencyCounterAddSample(*latency, 6);
    EXPECT_EQ(latency->window(true).avg, 0.0);  // computed when read or collected
    EXPECT_NE(latency->string(true).find("s~avg: 5.5"), std::string::npos);
    registry.Reset();
    EXPECT_EQ(latency->window(true).num, 0u);
    EXPECT_EQ(latency->window(false).num, 3u);  // the collected window stays
}

TEST(FrequencyCounterTest, CountsPerWindow) {
    MetricRegistry registry;
    Metric<FrequencyCounter> freq(registry, "f");
    FrequencyCounterIncrement(*freq);
    freq->Increment();
    EXPECT_EQ(freq->window(true).count, 2u);
    registry.Collect();
    EXPECT_EQ(freq->window(true).count, 0u);
    EXPECT_EQ(freq->window(false).count, 2u);
}

TEST(MetricHandleTest, SharesValuesByNameAndRejectsAnotherType) {
    MetricRegistry registry;
    Metric<UnitCounter> first(registry, "shared");
    {
        Metric<UnitCounter> second(registry, "shared");
        ++*second;
        EXPECT_EQ(first->value(), 1u);
        EXPECT_EQ(first.get(), second.get());
        EXPECT_EQ(registry.key("shared")->handles(), 2u);
    }
    EXPECT_EQ(registry.key("shared")->handles(), 1u);

    test::LogCapture capture;
    try {
        Metric<LatencyCounter> wrong(registry, "shared");
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Metric: wrong value type (6442450944 != 57982058496)");
    }
    ASSERT_EQ(capture.Count("Metric: wrong value type (6442450944 != 57982058496)"), 1u);
    EXPECT_TRUE(capture.Contains("errorCode=\"MXLIB200\""));
    EXPECT_TRUE(capture.Contains("s2comp=\"pyr-metrics\""));
    EXPECT_EQ(registry.key("shared")->handles(), 1u);  // the failed handle let go of the key
    EXPECT_EQ(first->value(), 1u);

    // Gated by the library's level, the error is still thrown.
    int saved = library_log_level.load();
    library_log_level = 1;
    EXPECT_THROW(Metric<FrequencyCounter>(registry, "shared"), std::runtime_error);
    library_log_level = saved;
    EXPECT_EQ(capture.Count("Metric: wrong value type"), 1u);
}

}  // namespace
}  // namespace pyr::metrics
