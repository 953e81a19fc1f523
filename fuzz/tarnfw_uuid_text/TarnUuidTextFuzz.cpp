// The firewall library's two UUID text parsers on any text: whatever either accepts prints as a canonical text
// that parses back to the same bytes, and a rejected text leaves the output untouched.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/tarnfw/TarnUuidText.h"

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

void CheckParser(int (*parse)(const char*, unsigned char*), const std::string& text) {
    unsigned char bytes[16];
    std::memset(bytes, 0x5a, sizeof bytes);
    if (parse(text.c_str(), bytes) != 1) {
        for (unsigned char b : bytes) Check(b == 0x5a);
        return;
    }
    char canonical[kTarnUuidTextSize];
    uuid2normalstr(bytes, canonical);
    Check(std::strlen(canonical) == 36);
    unsigned char back[16];
    Check(normalstr2uuid(canonical, back) == 1);
    Check(std::memcmp(back, bytes, sizeof bytes) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    CheckParser(normalstr2uuid, text);
    CheckParser(kvfstr2uuid, text);
    return 0;
}
