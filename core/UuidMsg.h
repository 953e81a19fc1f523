#pragma once

#include <cstdint>
#include <string>

#include "proto/common.pb.h"

namespace pyr {

// Conversions between a UuidMsg (first half = bytes 0-7, second half = bytes 8-15, most significant first)
// and the canonical 36-character text.

// Writes each half that is present; an absent half leaves its output unchanged.
void UuidMsgToHalves(const quorin::pyr::UuidMsg& msg, uint64_t* first, uint64_t* second);
void UuidMsgToHalves(const quorin::pyr::UuidMsg& msg, uint64_t& first, uint64_t& second);
// Lower-case 8-4-4-4-12 text; absent halves count as 0.
std::string UuidMsgToString(const quorin::pyr::UuidMsg& msg);
// Accepts exactly one canonical UUID (either case) and sets both halves; anything else throws
// boost::bad_lexical_cast and leaves msg unchanged.
void UuidStringToUuidMsgStrict(const std::string& text, quorin::pyr::UuidMsg& msg);
void StringToUuidMsg(quorin::pyr::UuidMsg* msg, const std::string& text);
// The strict parse without the exception.
bool ParseUuidStrict(const std::string& text, uint64_t& first, uint64_t& second);

}  // namespace pyr
