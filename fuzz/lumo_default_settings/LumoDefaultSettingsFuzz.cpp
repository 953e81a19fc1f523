// The host's flow-analytics defaults file, read where the daemon reads it: a refused file leaves the built-in
// broker without a CA, an accepted one names a broker and at most the certificate file it gives.

#include <cstdint>
#include <string>

#include "flowanalytics/LumoDefaultSettings.h"
#include "fuzz/support/Check.h"
#include "fuzz/support/HostRoot.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    pyr::lumo::LumoDefaultSettings parsed;
    std::string error;
    const bool ok = pyr::lumo::ParseLumoDefaultSettings(text, parsed, error);
    PYR_FUZZ_CHECK(ok == error.empty());
    PYR_FUZZ_CHECK(!parsed.broker.empty());
    if (!ok) {
        PYR_FUZZ_CHECK(parsed.broker == pyr::lumo::kLumoDefaultBroker && parsed.caCertificateFile.empty());
    }
    pyr::fuzz::WriteHostFile(pyr::lumo::kLumoDefaultsPath, data, size);
    const pyr::lumo::LumoDefaultSettings loaded = pyr::lumo::LoadLumoDefaultSettings();
    PYR_FUZZ_CHECK(loaded.broker == parsed.broker);
    PYR_FUZZ_CHECK(loaded.caCertificate.size() <= pyr::lumo::kLumoDefaultsMaxBytes);
    return 0;
}
