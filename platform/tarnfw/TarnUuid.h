#pragma once

#include <cstddef>
#include <cstdint>

namespace TarnFirewall {

// A UUID as its sixteen bytes, first byte of the text first.
struct TarnUuid {
    uint8_t bytes[16];
};

// The hypervisor's VM-configuration form: sixteen two-digit hexadecimal bytes separated by blanks, with "-" in
// place of the blank after the eighth ("42 1a 2b 3c 4d 5e 6f 70-81 92 a3 b4 c5 d6 e7 f8"). Exactly that form
// (either case) converts; false leaves `uuid` unchanged.
bool kvfstr2uuid(const char* text, TarnUuid* uuid);
// The canonical lower-case 8-4-4-4-12 text, cut to size - 1 characters and NUL-terminated.
void uuid2normalstr(const TarnUuid* uuid, char* out, size_t size);

}  // namespace TarnFirewall
