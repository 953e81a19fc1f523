// The host tools' outputs as the host node vertical reads them: the first byte picks the tool, the rest is its
// output, cut to the buffer the vertical reads that tool into (or split into rows where it reads a stream).

#include <cmath>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "fuzz/support/Check.h"
#include "verticals/node/ExporterTools.h"
#include "verticals/node/HostNodeOutput.h"

namespace {

namespace node = quorin::pyr::agg_service::node;

// What Exec leaves: at most `capacity` bytes, the count read.
int Fill(std::vector<char>& buffer, size_t capacity, const std::string& output) {
    // The filler is non-zero, so a parser that runs past the returned count meets 'Z' and no
    // accidental terminator.
    buffer.assign(capacity, 'Z');
    // Output longer than the buffer is cut and fills it completely: 300 bytes into 256 returns
    // 256, with no room left for a terminator.
    size_t bytes = output.size() < capacity ? output.size() : capacity;
    std::memcpy(buffer.data(), output.data(), bytes);
    return static_cast<int>(bytes);
}

std::vector<std::string> Rows(const std::string& output) {
    std::vector<std::string> rows;
    size_t start = 0;
    while (start < output.size()) {
        size_t end = output.find('\n', start);
        // A last row without a newline still counts. "a\n\nb" gives "a", "" and "b", while "a\n"
        // gives only "a", because the loop ends once start reaches the size.
        if (end == std::string::npos) end = output.size();
        rows.push_back(output.substr(start, end - start));
        start = end + 1;
    }
    return rows;
}

// Shared by both counter parsers: whatever the rows held, only the interface name passed in and
// the nine known counters may appear.
void CheckCounters(const hostnode::CounterTexts& counters) {
    static const std::set<std::string> kKnown = {"rx_packets", "rx_bytes",  "rx_errors",  "rx_dropped", "tx_packets",
                                                 "tx_bytes",   "tx_errors", "tx_dropped", "tx_carrier"};
    for (const auto& [name, texts] : counters) {
        PYR_FUZZ_CHECK(name == "if0");
        for (const auto& [counter, text] : texts) {
            PYR_FUZZ_CHECK(kKnown.count(counter) == 1);
            // Trimming again must change nothing, so the parser has to store its texts already
            // trimmed.
            PYR_FUZZ_CHECK(text == hostnode::TrimBlanks(text));
            int status = 0;
            hostnode::string_to_int(text, status);
            // The text itself may be no number at all; only the status is held to its two values.
            PYR_FUZZ_CHECK(status == 0 || status == -1);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::string output(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::vector<char> buffer;
    // Values 7 and 8 share a case, so the paired listings get two of the nine choices.
    switch (data[0] % 9) {
        case 0: {
            float averages[3] = {-1, -1, -1};
            int bytes = Fill(buffer, 256, output);
            if (hostnode::ParseLoadAverage("load", buffer.data(), bytes, averages)) {
                // Output that fills the buffer may have been cut, so success is allowed only below
                // 256 bytes; at 256 or more the parser must refuse.
                PYR_FUZZ_CHECK(output.size() < 256);
            }
            break;
        }
        case 1: {
            int bytes = Fill(buffer, 512, output);
            uint32_t figure = hostnode::ParseMemInfo("memtally", buffer.data(), bytes);
            // The same rule as for the load average, with failure reported through a reserved
            // figure instead of a bool.
            PYR_FUZZ_CHECK(figure == hostnode::kMemInfoFailed || output.size() < 512);
            break;
        }
        case 2: {
            uint64_t seconds = 0;
            int bytes = Fill(buffer, 256, output);
            if (hostnode::ParseUptime(buffer.data(), bytes, seconds)) {
                PYR_FUZZ_CHECK(output.find("System uptime (us):") != std::string::npos);
            }
            break;
        }
        case 3:
            for (const std::string& row : Rows(output)) {
                node::NodeFileSystemPropertiesMsg entry;
                if (hostnode::ParseRamdiskRow(row, entry)) {
                    PYR_FUZZ_CHECK(entry.type() == "ramdisk" && !entry.mount().empty());
                    // An accepted row must have at least 19 blank-separated tokens; shorter rows
                    // have to be rejected.
                    PYR_FUZZ_CHECK(hostnode::Tokens(row, ' ').size() >= 19);
                }
            }
            break;
        case 4: {
            bool configured = false;
            int bytes = Fill(buffer, 4196, output);
            if (hostnode::ParseRemoteHost("syslog", buffer.data(), bytes, configured)) {
                PYR_FUZZ_CHECK(output.find("Remote Host: ") != std::string::npos);
            }
            break;
        }
        case 5: {
            hostnode::CounterTexts counters;
            // All rows add to one map, so later rows meet the counters that earlier ones left.
            for (const std::string& row : Rows(output)) hostnode::ParseHwnicStatsLine("if0", row, counters);
            CheckCounters(counters);
            break;
        }
        case 6: {
            hostnode::CounterTexts counters;
            int bytes = Fill(buffer, 1024, output);
            hostnode::ParseQrkStats("if0", buffer.data(), bytes, counters);
            CheckCounters(counters);
            // tx_carrier is in the known set but must not come from this tool. Testing for empty
            // first keeps at() from throwing; CheckCounters has already shown that "if0" is the
            // only possible key.
            PYR_FUZZ_CHECK(counters.empty() || counters.at("if0").count("tx_carrier") == 0);
            break;
        }
        case 7:
        case 8: {
            // The NIC listing and the qrk-NIC listing, split at the first NUL.
            size_t split = output.find('\0');
            hostnode::HwnicRows hwnics;
            hostnode::QrkRows qrknics;
            // Without a NUL, split is npos and substr takes the whole output, leaving the second
            // listing empty.
            for (const std::string& row : Rows(output.substr(0, split))) hostnode::ParseHwnicRow(row, hwnics);
            if (split != std::string::npos) {
                for (const std::string& row : Rows(output.substr(split + 1))) hostnode::ParseQrkRow(row, qrknics);
            }
            std::map<std::string, int32_t> states;
            // States are derived from name lengths to get values inside and outside the reported
            // range: a two-letter name gives -1, a three-letter one 0 and a ten-letter one 7.
            for (const std::string& name : qrknics.names) states.emplace(name, static_cast<int32_t>(name.size()) - 3);
            node::NodeStatusPropertiesMsg status;
            hostnode::FillInterfaces(hwnics, qrknics, states, status);
            // One interface per listed name, so no name may be dropped or added on the way.
            PYR_FUZZ_CHECK(status.interfaces_size() == static_cast<int>(hwnics.names.size() + qrknics.names.size()));
            for (const node::NodeInterfacePropertiesMsg& entry : status.interfaces()) {
                // Must hold even for the negative and large states built above.
                PYR_FUZZ_CHECK(entry.state() >= 0 && entry.state() <= 5);
                PYR_FUZZ_CHECK(entry.link_status() == 0 || entry.link_status() == 1);
            }
            break;
        }
    }
    // The names these outputs hand on must never escape into a command line unchecked.
    for (const std::string& token : hostnode::Tokens(output, '/')) {
        if (hostnode::IsSafeName(token)) {
            PYR_FUZZ_CHECK(token.find_first_of(" ;|&$`'\"\\<>()*?\n") == std::string::npos);
        }
    }
    char line[16];
    // Passed as a C string, so the copy sees the output only up to its first NUL. With 16 bytes of
    // room at most 15 characters fit before the terminator.
    int copied = CopyLine(output.c_str(), line, sizeof line);
    PYR_FUZZ_CHECK(copied < static_cast<int>(sizeof line));
    // A negative result makes no promise about the buffer, so the terminator is checked only
    // otherwise.
    if (copied >= 0) {
        PYR_FUZZ_CHECK(line[copied] == '\0');
    }
    return 0;
}
