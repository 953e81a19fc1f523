/*
 * Converts number and mask arguments to integers, masks back to names, and a statistics text to a
 * broker list. The two mask functions share a caller-supplied table keyed by bit, one scanning it
 * by name and the other testing its keys. The broker parser searches for fixed markers rather than
 * parsing JSON, handing one moving position from each read to the next. No state is kept between
 * calls.
 */
#include "cli/FlowAnalyticsText.h"

#include <cstdlib>

namespace pyr::cli {

uint32_t ReadNumberArgument(const char* text) {
    if (text == nullptr) {
        return 0;
    }
    // strtoll saturates at the 64-bit limits and reads no digits as 0, as the commands have always read them.
    const long long value = std::strtoll(text, nullptr, 10);
    // Going through unsigned keeps the low 32 bits of a negative number: "-1" gives 4294967295,
    // and "4294967296" gives 0.
    return static_cast<uint32_t>(static_cast<unsigned long long>(value));
}

bool ParseAggregationMask(const std::string& argument, const std::map<uint32_t, std::string>& names, uint32_t& mask,
                          std::string& unknownPiece) {
    // Built in a local so that the caller's `mask` stays untouched when a later piece is refused.
    uint32_t result = 0x80000000u;
    size_t start = 0;
    while (true) {
        const size_t comma = argument.find(',', start);
        const std::string piece =
            argument.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        bool found = false;
        // The table is keyed by bit, so a name needs a linear scan; if two bits share a name, the
        // lowest wins.
        for (const auto& [bit, name] : names) {
            if (name == piece) {
                result |= bit;
                found = true;
                break;
            }
        }
        if (!found) {
            unknownPiece = piece;
            return false;
        }
        if (comma == std::string::npos) {
            break;
        }
        // After a trailing comma `start` equals the length, where substr still yields an empty
        // piece, so "a," is checked as "a" and "".
        start = comma + 1;
    }
    mask = result;
    return true;
}

std::vector<std::string> AggregationMaskToNames(uint32_t mask, const std::map<uint32_t, std::string>& names) {
    std::vector<std::string> list;
    for (const auto& [bit, name] : names) {
        // A key with several bits is listed as soon as one of them is set.
        if ((mask & bit) != 0) {
            list.push_back(name);
        }
    }
    return list;
}

namespace {

// The value behind `marker` at or after `position`, up to the next comma, without its double quotes; empty when
// either is missing. `position` moves to that comma.
std::string ReadValue(const std::string& section, const std::string& marker, size_t& position) {
    const size_t at = section.find(marker, position);
    if (at == std::string::npos) {
        return {};
    }
    const size_t begin = at + marker.size();
    const size_t comma = section.find(',', begin);
    if (comma == std::string::npos) {
        return {};
    }
    // Moved only on success, and always past the marker, so the caller's loop advances with every
    // value read.
    position = comma;
    std::string value;
    value.reserve(comma - begin);
    for (size_t i = begin; i < comma; ++i) {
        if (section[i] != '"') {
            value.push_back(section[i]);
        }
    }
    return value;
}

}  // namespace

std::vector<BrokerState> ParseBrokerStates(const std::string& statistics) {
    std::vector<BrokerState> brokers;
    const size_t first = statistics.find("\"brokers\"");
    if (first == std::string::npos) {
        return brokers;
    }
    const size_t topics = statistics.find("\"topics\"");
    // A "topics" marker that comes before the brokers bounds nothing, so the section then runs to
    // the end of the text.
    const size_t end = topics == std::string::npos || topics < first ? statistics.size() : topics;
    // Cutting the section out keeps the marker searches from running on into the topics.
    const std::string section = statistics.substr(first, end - first);
    size_t position = 0;
    while (position < section.size()) {
        BrokerState broker;
        broker.name = ReadValue(section, "\"name\":", position);
        if (broker.name.empty()) {
            break;
        }
        // Searched from the comma after the name, so a "state" standing before its "name" is not
        // seen.
        broker.state = ReadValue(section, "\"state\":", position);
        if (broker.state.empty()) {
            break;
        }
        brokers.push_back(std::move(broker));
    }
    return brokers;
}

}  // namespace pyr::cli
