// An operator's argument to the flow-analytics commands, as the command socket hands it over (a C string): read
// as an aggregation-mask list and as a number argument.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "cli/FlowAnalyticsText.h"
#include "fuzz/support/Check.h"

namespace {

// The command table's names (registered with the commands, which a fuzz target does not do).
const std::map<uint32_t, std::string>& Names() {
    static const std::map<uint32_t, std::string> names = {{0x100, "si"},  {0x200, "di"},   {0x800, "p"},
                                                          {0x1000, "sp"}, {0x2000, "dp"},  {0x4000, "d"},
                                                          {0x8000, "r"},  {0x20000, "sid"}};
    return names;
}

bool IsName(const std::string& piece) {
    for (const auto& [bit, name] : Names()) {
        if (name == piece) {
            return true;
        }
    }
    return false;
}

std::string Join(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names) {
        text += (text.empty() ? "" : ",") + name;
    }
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string argument(reinterpret_cast<const char*>(data), size);
    const std::string text = argument.c_str();  // what argv carries

    uint32_t named = 0;
    for (const auto& [bit, name] : Names()) {
        named |= bit;
    }
    uint32_t mask = 0;
    std::string unknown;
    if (pyr::cli::ParseAggregationMask(text, Names(), mask, unknown)) {
        PYR_FUZZ_CHECK((mask & 0x80000000u) != 0);
        PYR_FUZZ_CHECK((mask & ~(named | 0x80000000u)) == 0);
        // The names shown for the mask set it again.
        uint32_t again = 0;
        std::string none;
        PYR_FUZZ_CHECK(pyr::cli::ParseAggregationMask(Join(pyr::cli::AggregationMaskToNames(mask, Names())), Names(),
                                                      again, none));
        PYR_FUZZ_CHECK(again == mask);
    } else {
        PYR_FUZZ_CHECK(!IsName(unknown));
        PYR_FUZZ_CHECK(text.find(unknown) != std::string::npos);
        PYR_FUZZ_CHECK(mask == 0);
    }

    // Blanks before and any letter after never change a number.
    const uint32_t value = pyr::cli::ReadNumberArgument(text.c_str());
    PYR_FUZZ_CHECK(pyr::cli::ReadNumberArgument((" \t" + text).c_str()) == value);
    PYR_FUZZ_CHECK(pyr::cli::ReadNumberArgument((text + "x").c_str()) == value);
    if (!text.empty() && text.size() <= 9 && text.find_first_not_of("0123456789") == std::string::npos) {
        PYR_FUZZ_CHECK(value == std::stoul(text));
    }
    return 0;
}
