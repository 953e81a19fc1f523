// Both UUID text parsers (the lenient one of node identities and the strict one of messages) on any text, with
// the round trip: whatever either accepts prints as a canonical text that both parse back to the same value.

#include <boost/lexical_cast.hpp>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/NodeIdentity.h"
#include "core/UuidMsg.h"
#include "fuzz/support/Check.h"

namespace {

// The canonical text of a value must parse back to that value through both parsers.
void CheckRoundTrip(uint64_t high, uint64_t low) {
    std::string canonical = pyr::UuidToString(high, low);
    PYR_FUZZ_CHECK(canonical.size() == 36);
    uint64_t lenientHigh = ~high;
    uint64_t lenientLow = ~low;
    PYR_FUZZ_CHECK(pyr::StringToUuid(lenientHigh, lenientLow, canonical.c_str()));
    PYR_FUZZ_CHECK(lenientHigh == high && lenientLow == low);
    uint64_t strictHigh = 0;
    uint64_t strictLow = 0;
    PYR_FUZZ_CHECK(pyr::ParseUuidStrict(canonical, strictHigh, strictLow));
    PYR_FUZZ_CHECK(strictHigh == high && strictLow == low);
    quorin::pyr::UuidMsg msg;
    msg.set_hi(high);
    msg.set_lo(low);
    PYR_FUZZ_CHECK(pyr::UuidMsgToString(msg) == canonical);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    uint64_t high = 1;
    uint64_t low = 2;
    if (pyr::StringToUuid(high, low, text.c_str())) {
        CheckRoundTrip(high, low);
    } else {
        PYR_FUZZ_CHECK(high == 1 && low == 2);
    }

    uint64_t first = 3;
    uint64_t second = 4;
    const bool strict = pyr::ParseUuidStrict(text, first, second);
    quorin::pyr::UuidMsg msg;
    msg.set_hi(5);
    msg.set_lo(6);
    try {
        pyr::UuidStringToUuidMsgStrict(text, msg);
        PYR_FUZZ_CHECK(strict && msg.hi() == first && msg.lo() == second);
    } catch (const boost::bad_lexical_cast&) {
        PYR_FUZZ_CHECK(!strict && msg.hi() == 5 && msg.lo() == 6);
    }
    if (strict) {
        CheckRoundTrip(first, second);
        std::string lower = text;
        for (char& c : lower) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        PYR_FUZZ_CHECK(pyr::UuidToString(first, second) == lower);
        // A strict text is a lenient one too, of the same value.
        PYR_FUZZ_CHECK(pyr::StringToUuid(high, low, text.c_str()) && high == first && low == second);
    }
    return 0;
}
