// The logging start-up's two files: the node type ("/etc/pyr_issue", the bytes before the input's first NUL)
// and the structured-data table (the bytes after it). Whatever they hold, a record's structured-data element
// must stay one well-formed element, ending where the record's text begins.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/Logger.h"
#include "fuzz/support/Check.h"
#include "fuzz/support/HostRoot.h"
#include "fuzz/support/QuietLog.h"

namespace {

class LastLine : public pyr::LogSink {
public:
    void Write(int, const std::string& line) override { line_ = line; }
    std::string line_;
};

// Parses `PYR <pid> - [pyr@32473 name="value"...] ` and returns where the text starts; values escape '"', '\'
// and ']' with a backslash.
size_t TextStart(const std::string& line) {
    const std::string head = "PYR ";
    PYR_FUZZ_CHECK(line.compare(0, head.size(), head) == 0);
    size_t at = line.find(" - [pyr@32473");
    PYR_FUZZ_CHECK(at != std::string::npos);
    at += std::strlen(" - [pyr@32473");
    while (line.at(at) == ' ') {
        size_t equals = line.find("=\"", at);
        PYR_FUZZ_CHECK(equals != std::string::npos && equals > at + 1);
        for (at = equals + 2; line.at(at) != '"'; ++at) {
            if (line[at] == '\\') {
                ++at;
                PYR_FUZZ_CHECK(line.at(at) == '"' || line[at] == '\\' || line[at] == ']');
            } else {
                PYR_FUZZ_CHECK(line[at] != ']');
            }
        }
        ++at;
    }
    PYR_FUZZ_CHECK(line.compare(at, 2, "] ") == 0);
    return at + 2;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t split = input.find('\0');
    const std::string nodeType = input.substr(0, split);
    const std::string structuredData = split == std::string::npos ? std::string() : input.substr(split + 1);

    // Each input starts from the default component.
    pyr::fuzz::WriteHostFile("/etc/pyr_issue", "node-type: pyr-hyv\n");
    pyr::LoadNodeTypeComponent();
    pyr::fuzz::WriteHostFile("/etc/pyr_issue", nodeType);
    pyr::fuzz::WriteHostFile("/opt/quorin/pyr-common/logging/structured-data.txt", structuredData);
    pyr::LoadNodeTypeComponent();
    pyr::LoadStructuredData();
    PYR_FUZZ_CHECK(std::strlen(pyr::LogComponent()) < 256);

    LastLine sink;
    {
        pyr::fuzz::ScopedLogSink capture(sink);
        pyr::Logger(4).subcomp("fuzz").tag("errorCode:QEN12101").tag("plain").tag("vertical:a]b\"c").put("text] \"x\"");
    }
    PYR_FUZZ_CHECK(sink.line_.compare(TextStart(sink.line_), std::string::npos, "text] \"x\"") == 0);
    return 0;
}
