// argv[0] as whoever starts the daemon sets it (a C string: the bytes up to the first NUL), turned into the
// program name that keys the daemon's configuration file.

#include <cstdint>
#include <cstring>
#include <string>

#include "app/Startup.h"
#include "fuzz/support/Check.h"

namespace {

bool IsTrimmed(char c) { return std::strchr(" \t\n\v\f\r", c) != nullptr && c != '\0'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string argv0(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
    const std::string name = pyr::app::ProgramName(argv0.c_str());
    const std::string last = argv0.substr(argv0.rfind('/') == std::string::npos ? 0 : argv0.rfind('/') + 1);

    PYR_FUZZ_CHECK(name.find('/') == std::string::npos);
    PYR_FUZZ_CHECK(last.find(name) != std::string::npos);
    PYR_FUZZ_CHECK(name.empty() || (!IsTrimmed(name.front()) && !IsTrimmed(name.back())));
    // Nothing but the blanks at the ends goes: a last component with any other character keeps it.
    bool onlyBlanks = true;
    for (char c : last) onlyBlanks = onlyBlanks && IsTrimmed(c);
    PYR_FUZZ_CHECK(name.empty() == onlyBlanks);
    PYR_FUZZ_CHECK(pyr::app::ProgramName(name.c_str()) == name);
    return 0;
}
