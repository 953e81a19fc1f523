// The heap script's output, line by line: each line is read as "%[^:]:%[^,],%lu,%lu" reads it, which the
// C library's own scan (into buffers as large as the line) must agree with.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "dfw/TarnThresholds.h"
#include "fuzz/support/Check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    for (const std::string& line : pyr::dfw::HeapStatsLines(std::string(reinterpret_cast<const char*>(data), size))) {
        PYR_FUZZ_CHECK(!line.empty() && line.find('\n') == std::string::npos);
        pyr::dfw::HeapStatsLine parsed;
        int fields = pyr::dfw::ParseHeapStatsLine(line, parsed);
        std::vector<char> name(line.size() + 1), kind(line.size() + 1);
        unsigned long free = 0, total = 0;
        int expected = std::sscanf(line.c_str(), "%[^:]:%[^,],%lu,%lu", name.data(), kind.data(), &free, &total);
        if (expected == EOF) expected = 0;
        PYR_FUZZ_CHECK(fields == expected);
        if (fields == 4) {
            PYR_FUZZ_CHECK(parsed.name == name.data());
            PYR_FUZZ_CHECK(parsed.kind == kind.data());
            PYR_FUZZ_CHECK(parsed.free == free);
            PYR_FUZZ_CHECK(parsed.total == total);
        }
    }
    return 0;
}
