/*
 * Converts UUIDs between sixteen bytes and two text forms. Both parsers share one routine driven
 * by a layout string, so a form is defined by its pattern alone; the writer is a separate loop
 * over a digit table.
 */
#include "platform/tarnfw/TarnUuidText.h"

#include <cstring>

namespace {

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads 16 bytes from `text` laid out as `layout`: 'x' a hexadecimal digit, any other character itself.
int ParseLayout(const char* text, const char* layout, unsigned char* uuid) {
    if (text == nullptr || uuid == nullptr) return 0;
    unsigned char bytes[16];
    size_t count = 0;
    int high = -1;
    for (; *layout != '\0'; ++layout, ++text) {
        // A text that ends early fails here or at the digit test, because its NUL matches neither
        // a separator nor a hexadecimal digit, so the walk never passes the terminator.
        if (*layout != 'x') {
            if (*text != *layout) return 0;
            continue;
        }
        int digit = HexValue(*text);
        if (digit < 0) return 0;
        // high is -1 while no first digit is pending; '4' then '2' gives 4 << 4 | 2 = 0x42.
        if (high < 0) {
            high = digit;
        } else {
            bytes[count++] = static_cast<unsigned char>(high << 4 | digit);
            high = -1;
        }
    }
    if (*text != '\0' || count != sizeof bytes) return 0;
    std::memcpy(uuid, bytes, sizeof bytes);
    return 1;
}

}  // namespace

int normalstr2uuid(const char* text, unsigned char* uuid) {
    return ParseLayout(text, "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", uuid);
}

int kvfstr2uuid(const char* text, unsigned char* uuid) {
    return ParseLayout(text, "xx xx xx xx xx xx xx xx-xx xx xx xx xx xx xx xx", uuid);
}

char* uuid2normalstr(const unsigned char* uuid, char* text) {
    static const char kDigits[] = "0123456789abcdef";
    char* out = text;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) *out++ = '-';
        *out++ = kDigits[uuid[i] >> 4];
        *out++ = kDigits[uuid[i] & 0xf];
    }
    *out = '\0';
    return text;
}
