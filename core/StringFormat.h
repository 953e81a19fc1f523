#pragma once

#include <string>

namespace pyr {

// printf-style formatting into a string as long as the result needs. A format that the C library refuses (an
// encoding error) gives the empty string.
std::string string_format(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace pyr
