/*
 * Converts between the two 64-bit halves of a UuidMsg and its text. Parsing goes through
 * ParseUuidStrict, which reports bad text by its result; the message setters turn that into an
 * exception. Output is written only after the whole text has passed.
 */
#include "core/UuidMsg.h"

#include <boost/lexical_cast.hpp>

#include "core/NodeIdentity.h"

namespace pyr {

void UuidMsgToHalves(const quorin::pyr::UuidMsg& msg, uint64_t* first, uint64_t* second) {
    if (msg.has_hi() && first != nullptr) {
        *first = msg.hi();
    }
    if (msg.has_lo() && second != nullptr) {
        *second = msg.lo();
    }
}

void UuidMsgToHalves(const quorin::pyr::UuidMsg& msg, uint64_t& first, uint64_t& second) {
    UuidMsgToHalves(msg, &first, &second);
}

std::string UuidMsgToString(const quorin::pyr::UuidMsg& msg) {
    // Preset to 0 because an absent half is not written.
    uint64_t first = 0;
    uint64_t second = 0;
    UuidMsgToHalves(msg, first, second);
    return UuidToString(first, second);
}

bool ParseUuidStrict(const std::string& text, uint64_t& first, uint64_t& second) {
    // 32 digits and 4 dashes; this also keeps digits / 16 below at 0 or 1.
    if (text.size() != 36) {
        return false;
    }
    uint64_t halves[2] = {0, 0};
    int digits = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') {
                return false;
            }
            continue;
        }
        int value;
        if (c >= '0' && c <= '9') {
            value = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            value = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            value = c - 'A' + 10;
        } else {
            return false;
        }
        uint64_t& half = halves[digits / 16];
        // Each digit shifts the earlier ones up by four bits: "1a" gives 1, then 16 + 10 = 26.
        // Text starting 00112233-4455-6677 gives the first half 0x0011223344556677.
        half = (half << 4) | static_cast<uint64_t>(value);
        ++digits;
    }
    first = halves[0];
    second = halves[1];
    return true;
}

void UuidStringToUuidMsgStrict(const std::string& text, quorin::pyr::UuidMsg& msg) {
    uint64_t first = 0;
    uint64_t second = 0;
    if (!ParseUuidStrict(text, first, second)) {
        throw boost::bad_lexical_cast();
    }
    msg.set_hi(first);
    msg.set_lo(second);
}

void StringToUuidMsg(quorin::pyr::UuidMsg* msg, const std::string& text) { UuidStringToUuidMsgStrict(text, *msg); }

}  // namespace pyr
