// The producer's statistics text as librdkafka hands it to the statistics callback, read for the brokers' names
// and connection states.

#include <cstdint>
#include <string>

#include "cli/FlowAnalyticsText.h"
#include "fuzz/support/Check.h"

namespace {

// Checks that ParseBrokerStates reports nothing the text doesn't support: no brokers without a
// "brokers" marker, never more brokers than name or state markers, and no value that is empty or
// still holds a quote or comma. Occurrences supplies those upper bounds by counting the markers,
// resuming one character after each hit.
size_t Occurrences(const std::string& text, const std::string& marker) {
    size_t count = 0;
    for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
        ++count;
    }
    return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::vector<pyr::cli::BrokerState> brokers = pyr::cli::ParseBrokerStates(text);
    if (text.find("\"brokers\"") == std::string::npos) {
        PYR_FUZZ_CHECK(brokers.empty());
    }
    // An upper bound only: markers outside the brokers section count too, so fewer brokers than
    // markers is accepted.
    PYR_FUZZ_CHECK(brokers.size() <= Occurrences(text, "\"name\":"));
    PYR_FUZZ_CHECK(brokers.size() <= Occurrences(text, "\"state\":"));
    for (const pyr::cli::BrokerState& broker : brokers) {
        for (const std::string* value : {&broker.name, &broker.state}) {
            PYR_FUZZ_CHECK(!value->empty());
            PYR_FUZZ_CHECK(value->find('"') == std::string::npos);
            PYR_FUZZ_CHECK(value->find(',') == std::string::npos);
        }
    }
    return 0;
}
