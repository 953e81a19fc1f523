#pragma once

#include <cstddef>

// UUID texts of the firewall user library. A UUID is 16 bytes in network order (the text's first byte first).
//
// Canonical form: 8-4-4-4-12 hexadecimal digits, "1b4e28ba-2fa1-11d2-883f-0016d3cca427", either case.
// VM-configuration form: the 16 bytes as two-digit pairs separated by one blank, with a '-' in place of the
// blank between the eighth and ninth pair: "1b 4e 28 ba 2f a1 11 d2-88 3f 00 16 d3 cc a4 27", either case.
//
// The parsers take a NUL-terminated text that must hold exactly one UUID and nothing else; on success they write
// the 16 bytes and return 1, otherwise they return 0 and leave `uuid` unchanged.
int normalstr2uuid(const char* text, unsigned char* uuid);
int kvfstr2uuid(const char* text, unsigned char* uuid);

// Writes the canonical lower-case text of `uuid` and its terminator into `text` (at least 37 bytes); returns text.
constexpr size_t kTarnUuidTextSize = 37;
char* uuid2normalstr(const unsigned char* uuid, char* text);
