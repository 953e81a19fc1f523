/*
 * Extracts the last object-type number from a schema text and orders two dotted versions. Both
 * readers cut the text with SplitNonEmpty and accept a number only through ParseVersionPiece, so
 * malformed text ends in a result value. No state is kept between calls.
 */
#include "keeldb/KeelDbSchemaText.h"

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace pyr::keeldb {
namespace {

// Drops empty pieces: "3..1" split at the dot gives "3" and "1", and an empty text gives no piece.
std::vector<std::string> SplitNonEmpty(std::string const& text, char separator) {
    std::vector<std::string> pieces;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(separator, start);
        if (end == std::string::npos) {
            end = text.size();
        }
        if (end > start) {
            pieces.push_back(text.substr(start, end - start));
        }
        start = end + 1;
    }
    return pieces;
}

// Decimal digits with an optional sign, nothing else.
bool ParseVersionPiece(std::string const& piece, long long* value) {
    if (piece.empty()) {
        return false;
    }
    size_t start = (piece[0] == '+' || piece[0] == '-') ? 1 : 0;
    if (start == piece.size() || piece.find_first_not_of("0123456789", start) != std::string::npos) {
        return false;
    }
    // strtoll reports overflow through errno but does not clear it on success, so an old error
    // would otherwise reject a good number.
    errno = 0;
    *value = std::strtoll(piece.c_str(), nullptr, 10);
    return errno == 0;
}

}  // namespace

SchemaCount ReadSchemaObjectTypeCount(std::string const& schema, uint32_t& count) {
    size_t start = schema.find("enum ObjectType {");
    if (start == std::string::npos) {
        return SchemaCount::NO_ENUM;
    }
    size_t end = schema.find('}', start);
    std::string const block = schema.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::vector<std::string> pieces = SplitNonEmpty(block, ';');
    std::vector<std::string> value;
    if (pieces.size() >= 2) {
        // Removes what follows the last semicolon, such as the line break before the brace. In
        // "enum ObjectType { A = 0; B = 7;" plus a line break, " B = 7" is then last, and its
        // right side yields 7.
        pieces.pop_back();
        std::vector<std::string> sides = SplitNonEmpty(pieces.back(), '=');
        if (sides.size() >= 2) {
            value = SplitNonEmpty(sides[1], ' ');
        }
    }
    long long parsed = 0;
    if (value.empty() || !ParseVersionPiece(value.front(), &parsed) || parsed < 0 || parsed > UINT32_MAX) {
        return SchemaCount::UNUSABLE;
    }
    count = static_cast<uint32_t>(parsed);
    return SchemaCount::FOUND;
}

VersionOrder CompareSchemaVersions(std::string const& server, std::string const& wanted) {
    std::vector<std::string> const have = SplitNonEmpty(server, '.');
    std::vector<std::string> const need = SplitNonEmpty(wanted, '.');
    // Positions compare as numbers, not as text: "3.10" against "3.9" compares 10 with 9 and is
    // SATISFIED.
    for (size_t i = 0; i < have.size() && i < need.size(); ++i) {
        long long a = 0;
        long long b = 0;
        if (!ParseVersionPiece(have[i], &a) || !ParseVersionPiece(need[i], &b)) {
            return VersionOrder::UNPARSABLE;
        }
        // The first differing position decides: 4.0.0 is newer than 3.1.0.
        if (a != b) {
            return a > b ? VersionOrder::SATISFIED : VersionOrder::OLDER;
        }
    }
    return VersionOrder::SATISFIED;
}

}  // namespace pyr::keeldb
