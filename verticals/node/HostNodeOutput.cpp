#include "verticals/node/HostNodeOutput.h"

#include <arpa/inet.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "aggsvc/AggSvcLog.h"
#include "verticals/node/ExporterTools.h"

namespace node = quorin::pyr::agg_service::node;

namespace hostnode {
namespace {

constexpr const char* kParseTag = "errorCode:QEN12102";
constexpr const char* kMissingTag = "errorCode:QEN12003";

#define HN_ERROR(tagText) AGG_LOG(aggsvc_log::kError).tag(tagText).put
#define HN_VERBOSE AGG_LOG(aggsvc_log::kVerbose).put

// Terminates the bytes read into a buffer of `capacity`; a full buffer loses its last byte.
void Terminate(char* buffer, int bytes, int capacity) {
    buffer[bytes >= capacity ? capacity - 1 : (bytes < 0 ? 0 : bytes)] = '\0';
}

std::string LineAt(const char* text) { return std::string(text, std::strcspn(text, "\n")); }

// The counter of the first label of `labels` that occurs in `line`, or null.
const char* CounterOf(const std::string& line, const std::pair<const char*, const char*>* labels, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        if (line.find(labels[i].first) != std::string::npos) {
            return labels[i].second;
        }
    }
    return nullptr;
}

std::string ValueAfterColon(const std::string& line) {
    size_t colon = line.find(':');
    return TrimBlanks(colon == std::string::npos ? line : line.substr(colon + 1));
}

}  // namespace

std::vector<std::string> Tokens(const std::string& text, char separator) {
    std::vector<std::string> tokens;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find(separator, start);
        if (end == std::string::npos) {
            end = text.size();
        }
        if (end > start) {
            tokens.push_back(text.substr(start, end - start));
        }
        start = end + 1;
    }
    return tokens;
}

std::string TrimBlanks(const std::string& text) {
    const char* blanks = " \t\r";
    size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) {
        return std::string();
    }
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

bool IsSafeName(const std::string& name) {
    if (name.empty() || name.size() > 63 || !std::isalnum(static_cast<unsigned char>(name[0]))) {
        return false;
    }
    for (char c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '.' && c != '-') {
            return false;
        }
    }
    return true;
}

bool ParseLoadAverage(const char* command, char* buffer, int bytes, float (&averages)[3]) {
    const char* op = "SetLoadAverage";
    bool changed = bytes >= 256;
    Terminate(buffer, bytes, 256);
    if (!changed) {
        const char* line2 = GetNextLine(buffer);
        const char* line3 = *line2 != '\0' && *line2 != '\n' ? GetNextLine(line2) : line2;
        const char* line4 = *line3 != '\0' && *line3 != '\n' ? GetNextLine(line3) : line3;
        float oneMinute = 0;
        float fiveMinutes = 0;
        float fifteenMinutes = 0;
        if (*line2 == '\0' || *line2 == '\n' || *line3 == '\0' || *line3 == '\n' || *line4 == '\0' || *line4 == '\n') {
            changed = true;
        } else if (std::sscanf(line2, "   Load 1 Minute: %f\n", &oneMinute) != 1) {
            HN_VERBOSE("[HyvHostNodeStatusVertical][%s] Could not get 1min: %s", op, LineAt(line2).c_str());
            changed = true;
        } else if (std::sscanf(line3, "   Load 15 Minutes: %f\n", &fifteenMinutes) != 1) {
            HN_VERBOSE("[HyvHostNodeStatusVertical][%s] Could not get 15min: %s", op, LineAt(line3).c_str());
            changed = true;
        } else if (std::sscanf(line4, "   Load 5 Minutes: %f\n", &fiveMinutes) != 1) {
            HN_VERBOSE("[HyvHostNodeStatusVertical][%s] Could not get 5min: %s", op, LineAt(line4).c_str());
            changed = true;
        } else {
            averages[0] = oneMinute;
            averages[1] = fiveMinutes;
            averages[2] = fifteenMinutes;
            return true;
        }
    }
    HN_ERROR(kParseTag)
    ("[HyvHostNodeStatusVertical][%s] Could not get load average: output of %s changed: %s", op, command, buffer);
    return false;
}

uint32_t ParseMemInfo(const char* command, char* buffer, int bytes) {
    const char* op = "GetMemInfo";
    bool changed = bytes >= 512;
    Terminate(buffer, bytes, 512);
    if (!changed) {
        char* at = buffer;
        for (int i = 0; i < 3 && !changed; ++i) {
            char* newline = std::strchr(at, '\n');
            if (newline == nullptr) {
                changed = true;
            } else {
                at = newline + 1;
            }
        }
        while (!changed && *at != '\0' && !std::isdigit(static_cast<unsigned char>(*at))) {
            ++at;
        }
        if (!changed && *at != '\0') {
            char* end = at;
            while (std::isdigit(static_cast<unsigned char>(*end))) {
                ++end;
            }
            if (*end != '\0') {
                *end = '\0';
                errno = 0;
                unsigned long long number = std::strtoull(at, nullptr, 10);
                if (errno != 0 || number >= kMemInfoFailed) {
                    HN_ERROR(kParseTag)
                    ("[HyvHostNodeStatusVertical][%s] Could not get mem info: Failed to get number %s: %s", op, at,
                     std::strerror(errno != 0 ? errno : ERANGE));
                    return kMemInfoFailed;
                }
                return static_cast<uint32_t>(number);
            }
        }
    }
    HN_ERROR(kParseTag)
    ("[HyvHostNodeStatusVertical][%s] Could not get mem info: output of %s changed: %s", op, command, buffer);
    return kMemInfoFailed;
}

bool ParseUptime(char* buffer, int bytes, uint64_t& seconds) {
    Terminate(buffer, bytes, 256);
    const char* label = "System uptime (us):";
    const char* found = bytes > 0 ? std::strstr(buffer, label) : nullptr;
    unsigned long long microseconds = 0;
    if (found != nullptr && std::sscanf(found + std::strlen(label), "%llu", &microseconds) == 1) {
        seconds = microseconds / 1000000;
        return true;
    }
    HN_ERROR(kParseTag)
    ("[HyvHostNodeStatusVertical][%s] Could not get uptime: output changed for probectl -e get /timer/info: %s",
     "SetUptime", buffer);
    return false;
}

bool ParseRamdiskRow(const std::string& row, node::NodeFileSystemPropertiesMsg& out) {
    const char* op = "SetFileSystemInfo";
    std::vector<std::string> tokens = Tokens(row, ' ');
    if (tokens.size() < 6) {
        return false;
    }
    long long maximum = 0;
    try {
        maximum = std::stoll(tokens[5]);
    } catch (const std::exception& e) {
        HN_ERROR(kParseTag)
        ("[HyvHostNodeStatusVertical][%s] Exception %s converting FS max string %s to int", op, e.what(),
         tokens[5].c_str());
        return false;
    }
    if (tokens.size() < 8) {
        return false;
    }
    long long used = 0;
    try {
        used = std::stoll(tokens[7]);
    } catch (const std::exception& e) {
        HN_ERROR(kParseTag)
        ("[HyvHostNodeStatusVertical][%s] Exception %s converting FS used string %s to int", op, e.what(),
         tokens[7].c_str());
        return false;
    }
    if (tokens.size() < 19) {
        return false;
    }
    out.set_file_system(tokens[0]);
    out.set_mount(tokens[18]);
    out.set_total(static_cast<uint64_t>(maximum));
    out.set_type("ramdisk");
    out.set_used(static_cast<uint64_t>(used));
    return true;
}

bool ParseRemoteHost(const char* command, char* buffer, int bytes, bool& configured) {
    const char* op = "SetRemoteLoggingServerInfo";
    const char* label = "Remote Host: ";
    bool changed = true;
    Terminate(buffer, bytes, 4196);
    if (bytes <= 0) {
        AGG_LOG(aggsvc_log::kWarning).put("Failed to exec %s", command);
    } else if (const char* found = std::strstr(buffer, label); found == nullptr) {
        AGG_LOG(aggsvc_log::kWarning).put("Failed to read %s from cmd out", label);
    } else {
        const char* word = found + std::strlen(label);
        while (*word != '\0' && std::isspace(static_cast<unsigned char>(*word))) {
            ++word;
        }
        size_t length = 0;
        while (word[length] != '\0' && !std::isspace(static_cast<unsigned char>(word[length]))) {
            ++length;
        }
        if (length == 0) {
            AGG_LOG(aggsvc_log::kWarning).put("Failed to get remote host from output");
        } else {
            std::string host(word, length);
            HN_VERBOSE("remote logging server configured: %s", host.c_str());
            configured = host != "<none>";
            HN_VERBOSE("remote logging server configured set to %s", configured ? "true" : "false");
            changed = false;
        }
    }
    if (changed) {
        HN_ERROR(kParseTag)
        ("[HyvHostNodeStatusVertical][%s] Could not get remote host: output changed for /sbin/nodecli system syslog "
         "config get | grep \"Remote Host\": %s",
         op, buffer);
        return false;
    }
    return true;
}

void ParseHwnicStatsLine(const std::string& name, const std::string& line, CounterTexts& counters) {
    static const std::pair<const char*, const char*> kLabels[] = {
        {"Rx Packets", "rx_packets"}, {"Rx Bytes", "rx_bytes"},     {"Rx Errors", "rx_errors"},
        {"Rx Dropped", "rx_dropped"}, {"Tx Packets", "tx_packets"}, {"Tx Bytes", "tx_bytes"},
        {"Tx Errors", "tx_errors"},   {"Tx Dropped", "tx_dropped"}, {"Tx Carrier Errors", "tx_carrier"}};
    if (const char* counter = CounterOf(line, kLabels, std::size(kLabels))) {
        counters[name][counter] = ValueAfterColon(line);
    }
}

void ParseQrkStats(const std::string& name, char* buffer, int bytes, CounterTexts& counters) {
    static const std::pair<const char*, const char*> kLabels[] = {
        {"rx pkts:", "rx_packets"},     {"rx bytes:", "rx_bytes"},     {"rx errors:", "rx_errors"},
        {"rx discards:", "rx_dropped"}, {"tx pkts:", "tx_packets"},    {"tx bytes:", "tx_bytes"},
        {"tx errors:", "tx_errors"},    {"tx discards:", "tx_dropped"}};
    Terminate(buffer, bytes, 1024);
    for (const char* at = GetNextLine(buffer); *at != '\0'; at = GetNextLine(at)) {
        char line[128];
        if (CopyLine(at, line, sizeof line) < 0) {
            HN_ERROR(kParseTag)
            ("[HyvHostNodeStatusVertical][%s] Could not get qrkstats with line %s", "GetQrkStatistics", at);
            return;
        }
        std::string text(line);
        if (const char* counter = CounterOf(text, kLabels, std::size(kLabels))) {
            counters[name][counter] = ValueAfterColon(text);
        }
    }
}

int64_t string_to_int(const std::string& text, int& status) {
    std::istringstream in(text);
    int64_t value = 0;
    if (!(in >> value)) {
        HN_ERROR(kParseTag)("[HyvHostNodeStatusVertical][%s] Error Converting string to integer\n", "string_to_int");
        status = -1;
        return 0;
    }
    status = 0;
    return value;
}

void ParseHwnicRow(const std::string& row, HwnicRows& rows) {
    std::vector<std::string> tokens = Tokens(row, ' ');
    if (tokens.size() < 4 || tokens[0].find("hwnic") == std::string::npos) {
        return;
    }
    const std::string& name = tokens[0];
    rows.names.push_back(name);
    rows.admin[name] = tokens[3];
    if (tokens.size() >= 5) {
        rows.link[name] = tokens[4];
    }
    if (tokens.size() >= 9) {
        rows.mtu[name] = tokens[8];
    }
}

const std::string* QrkRows::Value(int position, const std::string& name) const {
    auto table = values.find(position);
    if (table == values.end()) {
        return nullptr;
    }
    auto value = table->second.find(name);
    return value == table->second.end() ? nullptr : &value->second;
}

void ParseQrkRow(const std::string& row, QrkRows& rows) {
    std::vector<std::string> tokens = Tokens(row, ' ');
    size_t ipv4 = 0;
    while (ipv4 < tokens.size() && tokens[ipv4] != "IPv4") {
        ++ipv4;
    }
    if (ipv4 + 1 >= tokens.size()) {
        return;
    }
    const std::string& name = tokens[0];
    rows.names.push_back(name);
    size_t count = tokens.size() - ipv4 - 1;
    for (size_t position = 1; position <= count && position <= 8; ++position) {
        if (position != 6) {
            rows.values[static_cast<int>(position)][name] = tokens[ipv4 + position];
        }
    }
}

namespace {

// The MTU as the standard conversion reads it; false (logged) when it gives no number.
bool ConvertMtu(const std::string& text, int& mtu) {
    try {
        mtu = std::stoi(text);
        return true;
    } catch (const std::exception& e) {
        HN_ERROR(kParseTag)
        ("[HyvHostNodeStatusVertical][%s] Exception %s converting MTU string %s to int", "SetInterfaceInfo", e.what(),
         text.c_str());
        return false;
    }
}

int ReportedState(int32_t kernelState) { return kernelState >= 0 && kernelState <= 4 ? kernelState + 1 : 0; }

}  // namespace

void FillInterfaces(const HwnicRows& hwnics, const QrkRows& qrknics, const std::map<std::string, int32_t>& states,
                    node::NodeStatusPropertiesMsg& status) {
    const char* op = "SetInterfaceInfo";
    for (const std::string& name : hwnics.names) {
        node::NodeInterfacePropertiesMsg* entry = status.add_interfaces();
        entry->set_interface_id(name);
        int mtu = 0;
        if (auto found = hwnics.mtu.find(name); found != hwnics.mtu.end() && ConvertMtu(found->second, mtu)) {
            entry->set_mtu(mtu);
        }
        if (auto found = hwnics.link.find(name); found != hwnics.link.end()) {
            entry->set_link_status(found->second.find("Up") != std::string::npos ? 1 : 0);
        }
        if (auto found = hwnics.admin.find(name); found != hwnics.admin.end()) {
            entry->set_admin_status(found->second.find("Up") != std::string::npos ? 1 : 0);
        }
    }
    for (const std::string& name : qrknics.names) {
        node::NodeInterfacePropertiesMsg* entry = status.add_interfaces();
        node::InterfaceAliasMsg* alias = entry->add_interface_alias();
        entry->set_interface_id(name);
        int mtu = 0;
        if (const std::string* text = qrknics.Value(5, name); text != nullptr && ConvertMtu(*text, mtu)) {
            entry->set_mtu(mtu);
        }
        if (const std::string* enabled = qrknics.Value(7, name)) {
            int up = enabled->find("true") != std::string::npos ? 1 : 0;
            entry->set_link_status(up);
            entry->set_admin_status(up);
        }
        if (const std::string* gateway = qrknics.Value(4, name)) {
            alias->set_gateway(*gateway);
        }
        if (const std::string* address = qrknics.Value(1, name)) {
            in_addr parsed{};
            if (inet_pton(AF_INET, address->c_str(), &parsed) == 1) {
                alias->mutable_ip_address()->set_ipv4(ntohl(parsed.s_addr));
            } else {
                AGG_LOG(aggsvc_log::kWarning)
                    .put("[HyvHostNodeStatusVertical][%s] IPv4 address %s of intf %s is not a dotted quad", op,
                         address->c_str(), name.c_str());
            }
            if (const std::string* netmask = qrknics.Value(2, name)) {
                alias->set_netmask(*netmask);
            }
            if (const std::string* broadcast = qrknics.Value(3, name)) {
                alias->set_broadcast_address(*broadcast);
            }
            if (const std::string* mode = qrknics.Value(8, name)) {
                alias->set_ip_configuration(mode->find("DHCP") != std::string::npos     ? 0
                                            : mode->find("STATIC") != std::string::npos ? 1
                                                                                        : 2);
            } else {
                HN_ERROR(kMissingTag)
                ("[HyvHostNodeStatusVertical][%s] Could not find mode of ip config for intf %s\n", op, name.c_str());
            }
        }
        if (auto found = states.find(name); found != states.end()) {
            entry->set_state(ReportedState(found->second));
            HN_VERBOSE("Interface_name %s, state %d", name.c_str(), entry->state());
        } else {
            AGG_LOG(aggsvc_log::kWarning).put("State not available for Interface_name %s", name.c_str());
        }
    }
}

}  // namespace hostnode
