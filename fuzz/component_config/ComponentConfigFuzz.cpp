// A component's configuration file ("/etc/quorin/<component>/config.json"), read for its log level. Any bytes
// give a level or -1 and never an exception.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/Logger.h"
#include "fuzz/support/Check.h"
#include "fuzz/support/HostRoot.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = pyr::fuzz::WriteHostFile("/etc/quorin/pyr-exporter/config.json", data, size);
    const int level = pyr::GetLogLevelFromConfig("pyr-exporter");
    std::string text;
    const bool read = pyr::GetJsonConfigValue(path, "logLevel", text);
    PYR_FUZZ_CHECK(read || level == -1);
    // A level other than -1 comes only from a value that is there.
    PYR_FUZZ_CHECK(level == -1 || (read && !text.empty()));
    return 0;
}
