#pragma once

#include <cstdint>
#include <string>

namespace pyr {

// The 36-character lower-case text of a UUID held as two halves (the high half's bytes first).
std::string UuidToString(uint64_t high, uint64_t low);
// Stores the halves and returns true only when all sixteen byte fields convert; otherwise leaves them as they were.
bool StringToUuid(uint64_t& high, uint64_t& low, const char* text);

}  // namespace pyr
