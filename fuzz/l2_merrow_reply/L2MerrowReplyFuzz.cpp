// The host configuration agent's "merrow/lport/status" reply as the layer-2 exporter reads it, with and without
// DVS ids: any bytes give ports with a status, DVS ids of 15 tokens, and DVS-port entries of known ports only.

#include <cstdint>
#include <sstream>
#include <string>

#include "fuzz/support/Check.h"
#include "verticals/logical/L2Exporter.h"

namespace {

size_t Tokens(const std::string& text) {
    std::istringstream in(text);
    size_t n = 0;
    for (std::string token; in >> token;) {
        ++n;
    }
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string reply(reinterpret_cast<const char*>(data), size);
    for (bool withDvsId : {false, true}) {
        LogicalPortStatusMap ports;
        DvsPortMap dvsPorts;
        L2Exporter::ReadLogicalPortLines(reply, &ports, &dvsPorts, withDvsId);
        for (const auto& [id, record] : ports) {
            PYR_FUZZ_CHECK(!id.empty());
            PYR_FUZZ_CHECK(record.dvsId.empty() || (withDvsId && Tokens(record.dvsId) == 15));
            PYR_FUZZ_CHECK(record.third.empty());
        }
        for (const auto& [key, port] : dvsPorts) {
            // A port listed twice keeps its last line's DVS id; each line's DVS port still names the port.
            PYR_FUZZ_CHECK(withDvsId && ports.count(port) == 1);
            PYR_FUZZ_CHECK(!key.second.empty());
        }
    }
    return 0;
}
