// Both UUID text parsers (the lenient one of node identities and the strict one of messages) on any text, with
// the round trip: whatever either accepts prints as a canonical text that both parse back to the same value.

#include <boost/lexical_cast.hpp>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/NodeIdentity.h"
#include "core/UuidMsg.h"

namespace {

void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// The canonical text of a value must parse back to that value through both parsers.
void CheckRoundTrip(uint64_t high, uint64_t low) {
    std::string canonical = pyr::UuidToString(high, low);
    Check(canonical.size() == 36);
    uint64_t lenientHigh = ~high;
    uint64_t lenientLow = ~low;
    Check(pyr::StringToUuid(lenientHigh, lenientLow, canonical.c_str()));
    Check(lenientHigh == high && lenientLow == low);
    uint64_t strictHigh = 0;
    uint64_t strictLow = 0;
    Check(pyr::ParseUuidStrict(canonical, strictHigh, strictLow));
    Check(strictHigh == high && strictLow == low);
    quorin::pyr::UuidMsg msg;
    msg.set_hi(high);
    msg.set_lo(low);
    Check(pyr::UuidMsgToString(msg) == canonical);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    uint64_t high = 1;
    uint64_t low = 2;
    if (pyr::StringToUuid(high, low, text.c_str())) {
        CheckRoundTrip(high, low);
    } else {
        Check(high == 1 && low == 2);
    }

    uint64_t first = 3;
    uint64_t second = 4;
    const bool strict = pyr::ParseUuidStrict(text, first, second);
    quorin::pyr::UuidMsg msg;
    msg.set_hi(5);
    msg.set_lo(6);
    try {
        pyr::UuidStringToUuidMsgStrict(text, msg);
        Check(strict && msg.hi() == first && msg.lo() == second);
    } catch (const boost::bad_lexical_cast&) {
        Check(!strict && msg.hi() == 5 && msg.lo() == 6);
    }
    if (strict) {
        CheckRoundTrip(first, second);
        std::string lower = text;
        for (char& c : lower) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        Check(pyr::UuidToString(first, second) == lower);
        // A strict text is a lenient one too, of the same value.
        Check(pyr::StringToUuid(high, low, text.c_str()) && high == first && low == second);
    }
    return 0;
}
