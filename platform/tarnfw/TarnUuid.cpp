/*
 * Converts a UUID from the VM-configuration text to sixteen bytes and from bytes to canonical
 * text, each through a local buffer, so output is written only once the value is complete.
 */
#include "platform/tarnfw/TarnUuid.h"

#include <cstdio>
#include <cstring>

namespace TarnFirewall {

namespace {
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

bool kvfstr2uuid(const char* text, TarnUuid* uuid) {
    if (text == nullptr || uuid == nullptr) {
        return false;
    }
    TarnUuid parsed;
    const char* at = text;
    for (int i = 0; i < 16; ++i) {
        if (i > 0) {
            if (*at != (i == 8 ? '-' : ' ')) {
                return false;
            }
            ++at;
        }
        const int high = HexDigit(at[0]);
        // The second digit is read only after a valid first one, so a NUL in at[0] is never
        // stepped over.
        const int low = high < 0 ? -1 : HexDigit(at[1]);
        if (low < 0) {
            return false;
        }
        parsed.bytes[i] = static_cast<uint8_t>(high << 4 | low);
        at += 2;
    }
    if (*at != '\0') {
        return false;
    }
    *uuid = parsed;
    return true;
}

void uuid2normalstr(const TarnUuid* uuid, char* out, size_t size) {
    if (out == nullptr || size == 0) {
        return;
    }
    const uint8_t* b = uuid->bytes;
    char text[37];
    std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    // With size 9 this leaves the first 8 digits plus the NUL; strncpy alone adds no terminator
    // when it cuts.
    std::strncpy(out, text, size - 1);
    out[size - 1] = '\0';
}

}  // namespace TarnFirewall
