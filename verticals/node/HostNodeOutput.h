#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "proto/agg_node.pb.h"

// The parsers of the host tools' outputs behind the host node status vertical. Each logs what it rejects under
// the vertical's own texts and never fails on bad output.
namespace hostnode {

constexpr uint32_t kMemInfoFailed = 4294967295u;

// Interface name -> counter name -> the counter's text, trimmed.
using CounterTexts = std::map<std::string, std::map<std::string, std::string>>;

// The non-empty pieces of `text` between `separator`s.
std::vector<std::string> Tokens(const std::string& text, char separator);
// `text` without blanks, tabs and carriage returns at either end.
std::string TrimBlanks(const std::string& text);
// A name that may stand in a command line: [A-Za-z0-9][A-Za-z0-9_.-]{0,62}.
bool IsSafeName(const std::string& name);

// The load tool's output (`bytes` read into a buffer of 256): the 1, 5 and 15 minute averages, or false.
bool ParseLoadAverage(const char* command, char* buffer, int bytes, float (&averages)[3]);
// The memory tool's output (`bytes` read into a buffer of 512): its figure, or kMemInfoFailed.
uint32_t ParseMemInfo(const char* command, char* buffer, int bytes);
// The timer listing (`bytes` read into a buffer of 256): the uptime in seconds, or false.
bool ParseUptime(char* buffer, int bytes, uint64_t& seconds);
// One ramdisk row after the header: false when the row does not describe one.
bool ParseRamdiskRow(const std::string& row, quorin::pyr::agg_service::node::NodeFileSystemPropertiesMsg& out);
// The syslog setting (`bytes` read into a buffer of 4196): whether a remote host is configured, or false.
bool ParseRemoteHost(const char* command, char* buffer, int bytes, bool& configured);

// One line of a physical NIC's statistics after the header.
void ParseHwnicStatsLine(const std::string& name, const std::string& line, CounterTexts& counters);
// A qrk-NIC's statistics (`bytes` read into a buffer of 1024), header line included.
void ParseQrkStats(const std::string& name, char* buffer, int bytes, CounterTexts& counters);
// A counter text as a signed 64-bit number; status 0, or -1 (and 0) when none can be read.
int64_t string_to_int(const std::string& text, int& status);

// The physical NICs of the NIC listing.
struct HwnicRows {
    std::vector<std::string> names;
    std::map<std::string, std::string> admin;
    std::map<std::string, std::string> link;
    std::map<std::string, std::string> mtu;
};
void ParseHwnicRow(const std::string& row, HwnicRows& rows);

// The qrk-NICs of the qrk-NIC listing: per name the values after "IPv4", by position (1 to 5, 7, 8).
struct QrkRows {
    std::vector<std::string> names;
    std::map<int, std::map<std::string, std::string>> values;
    const std::string* Value(int position, const std::string& name) const;
};
void ParseQrkRow(const std::string& row, QrkRows& rows);

// Fills the node's interface entries from the listings and the qrk-NIC states.
void FillInterfaces(const HwnicRows& hwnics, const QrkRows& qrknics, const std::map<std::string, int32_t>& states,
                    quorin::pyr::agg_service::node::NodeStatusPropertiesMsg& status);

}  // namespace hostnode
