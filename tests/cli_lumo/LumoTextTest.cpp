// The operator's texts and the producer's statistics text as the flow-analytics commands read them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/FlowAnalyticsText.h"

namespace pyr::cli {
namespace {

// Checks the helpers that turn command arguments into numbers and aggregation masks, masks back
// into names, and a statistics text into broker states. The tests share no state but this constant
// map, which both mask directions read. Its keys are single bits in ascending order, which is also
// the order expected when a mask is turned back into names.
const std::map<uint32_t, std::string> kNames = {{0x100, "si"},  {0x200, "di"}, {0x800, "p"},  {0x1000, "sp"},
                                                {0x2000, "dp"}, {0x4000, "d"}, {0x8000, "r"}, {0x20000, "sid"}};

// Digits are read in base 10 into a 64-bit value, of which the low 32 bits are kept, so text
// without a number gives 0 and no error. 4294967296 is 2^32, whose low 32 bits are 0, while -1 has
// every bit set and gives 4294967295. 0x10 gives 0 because reading ends at the x.
TEST(LumoText, NumberArgumentsAreTheLowBitsOfStrtol) {
    struct Case {
        const char* text;
        uint32_t value;
    } cases[] = {
        {"5000", 5000},
        {"-1", 4294967295u},
        {"4294967295", 4294967295u},
        {"4294967296", 0},
        {"4294967294", 4294967294u},
        {"99999999999999999999", 4294967295u},  // beyond 64 bits upwards: the largest value
        {"-99999999999999999999", 0},           // downwards: the smallest, whose low bits are 0
        {" \t\n+30min", 30},
        {"abc", 0},
        {"", 0},
        {"0x10", 0},
        {"--5", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ReadNumberArgument(c.text), c.value) << '"' << c.text << '"';
    }
    // strtol may not be given a null pointer, so the helper has to handle this case itself.
    EXPECT_EQ(ReadNumberArgument(nullptr), 0u);
}

// An accepted list carries bit 31 besides the bits of its names: si,sp gives 0x100 | 0x1000 |
// 0x80000000 = 0x80001100. Order and repeats don't matter. One bad entry rejects the whole list
// and leaves the mask 0, even after a good name, and an empty entry counts as bad.
TEST(LumoText, MaskListsAcceptExactlyTheNames) {
    struct Case {
        std::string argument;
        bool ok;
        uint32_t mask;
        std::string unknown;
    } cases[] = {
        {"si,sp", true, 0x80001100, ""},
        {"sid", true, 0x80020000, ""},
        {"si,si", true, 0x80000100, ""},
        {"r,d,dp,sp,p,di,si,sid", true, 0x8002FB00, ""},
        {"si,a", false, 0, "a"},
        {"SI", false, 0, "SI"},
        {"si,", false, 0, ""},
        {",si", false, 0, ""},
        {"si,,di", false, 0, ""},
        {"", false, 0, ""},
        {"rt", false, 0, "rt"},
        {"si ", false, 0, "si "},
        {"s", false, 0, "s"},
    };
    for (const Case& c : cases) {
        uint32_t mask = 0;
        // The preset value tells an untouched output from one set to the empty string, which is
        // what an empty entry reports.
        std::string unknown = "unset";
        EXPECT_EQ(ParseAggregationMask(c.argument, kNames, mask, unknown), c.ok) << c.argument;
        EXPECT_EQ(mask, c.mask) << c.argument;
        EXPECT_EQ(unknown, c.ok ? "unset" : c.unknown) << c.argument;
    }
}

// 0x8002EB00 lacks 0x1000, so sp is missing from the names. Bit 31 and bits absent from the map
// are dropped without an error, and names are found whether or not bit 31 is set.
TEST(LumoText, MaskNamesInBitOrderWithoutUnnamedBits) {
    EXPECT_EQ(AggregationMaskToNames(0x8002EB00, kNames),
              (std::vector<std::string>{"si", "di", "p", "dp", "d", "r", "sid"}));
    EXPECT_EQ(AggregationMaskToNames(0x80000000 | 0x400 | 0x1, kNames), std::vector<std::string>{});
    EXPECT_EQ(AggregationMaskToNames(0x1100, kNames), (std::vector<std::string>{"si", "sp"}));
}

// The text is scanned for markers and not parsed as JSON, so the stray comma before a closing
// brace does no harm. A value ends at a comma: cut before TRY_CONNECT, the second broker has no
// complete state and is dropped, while the first one stays.
TEST(LumoText, BrokerStatesInTheTextsOrder) {
    const std::string two =
        R"({"name":"rdkafka#producer-1","brokers":{"127.0.0.1:40001/1":{"name":"127.0.0.1:40001/1","nodeid":1,)"
        R"("state":"UP","stateage":5},"127.0.0.1:40002/2":{"name":"127.0.0.1:40002/2","nodeid":2,"state":"TRY_CONNECT",)"
        R"("stateage":7}},"topics":{"raw_flow":{"topic":"raw_flow","partitions":{"0":{"name":"p","state":"x",}}}}})";
    struct Case {
        const char* what;
        std::string text;
        std::vector<std::pair<std::string, std::string>> brokers;
    } cases[] = {
        {"two brokers, the topics section left out",
         two,
         {{"127.0.0.1:40001/1", "UP"}, {"127.0.0.1:40002/2", "TRY_CONNECT"}}},
        {"empty", "", {}},
        {"no brokers marker", R"({"name":"a","state":"UP",})", {}},
        {"cut inside the second broker", two.substr(0, two.find("TRY_CONNECT")), {{"127.0.0.1:40001/1", "UP"}}},
        {"cut before any comma", two.substr(0, two.find("127.0.0.1:40001/1\":{\"name\"") + 30), {}},
        {"a broker without a state takes the next state",
         R"({"brokers":{"a":{"name":"a","x":1},"b":{"name":"b","state":"UP",}}})",
         {{"a", "UP"}}},
        {"an empty name ends the list", R"({"brokers":{"a":{"name":,"state":"UP",}}})", {}},
        {"topics before brokers: the section runs to the end",
         R"({"topics":{},"brokers":{"a":{"name":"a","state":"DOWN","n":1}}})",
         {{"a", "DOWN"}}},
        {"blanks stay, quotes go", R"({"brokers":{"a":{"name": "a b" ,"state": "UP",}}})", {{" a b ", " UP"}}},
    };
    for (const Case& c : cases) {
        std::vector<std::pair<std::string, std::string>> got;
        for (const BrokerState& broker : ParseBrokerStates(c.text)) {
            // Pairs can be compared and printed by the test library, so one check covers names,
            // states, order and length.
            got.emplace_back(broker.name, broker.state);
        }
        EXPECT_EQ(got, c.brokers) << c.what;
    }
}

}  // namespace
}  // namespace pyr::cli
