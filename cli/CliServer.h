#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <string>

extern "C" {
struct json;
struct unixctl_conn;
}

namespace pyr::ipfix {
class CTarnIpfixConfigProfile;
}

namespace pyr::cli {

// The SmartNIC demultiplexer library's level names, 0 "off" to 6 "trace": the empty text outside 0 to 6, and -1
// for a text that is not exactly one of them.
std::string SndemuxLevelToName(int level);
int SndemuxLevelFromName(const std::string& name);

// The time since `time` (seconds since the epoch): "2d 03:04:05", "00:01:30", or "--:--:--" for 0, now and a
// moment in the future.
std::string FormatTimeLapsed(time_t time);

// The daemon's operator command set: the command table the command socket serves, its reply convention and
// every handler. Each handler sends exactly one reply before it returns; they run one at a time on the
// command-socket thread and reach other components only through their accessors, which return copies, holding
// no owner's lock while taking another's.
class CliServer {
public:
    // The library's command callback: the connection, the argument count and strings (the first is the command
    // name) and the registration's aux (the instance; no handler reads it).
    using Handler = void (*)(unixctl_conn* conn, int argc, const char* argv[], void* aux);
    // Where replies go: the library's unixctl_command_reply, or a test's capturing function.
    using ReplyFunction = void (*)(unixctl_conn* conn, const char* text);

    // An aggregation-mask bit to the name operators type and read; filled by RegisterCommands.
    static inline std::map<uint32_t, std::string> AggregationMaskNames;

    virtual ~CliServer() = default;
    CliServer(const CliServer&) = delete;
    CliServer& operator=(const CliServer&) = delete;

    // Created on first use; null when it cannot be allocated (a later call tries again).
    static CliServer* GetInstance();

    // Once, on the main thread before the command-socket thread starts: prepares the library and registers the
    // command table in its order into the library's process-wide table.
    void RegisterCommands();

    // Registers one command with its handler behind the guard below.
    template <Handler H>
    static void Register(const char* name, const char* usage, int minArgs, int maxArgs, void* aux) {
        RegisterGuarded(name, usage, minArgs, maxArgs, &Guarded<H>, aux);
    }

    // Runs a handler so that an exception never unwinds through the library: it is logged as the server logs
    // an escaped exception, and a request still unanswered gets the error reply with the exception's text.
    template <Handler H>
    static void Guarded(unixctl_conn* conn, int argc, const char* argv[], void* aux) {
        RunGuarded(H, conn, argc, argv, aux);
    }

    // The reply convention. ReplyJson renders the object (flags 0: compact, the library's member order; 2:
    // members sorted by key), sends it and destroys the object.
    static void ReplyJson(unixctl_conn* conn, json* object, int flags = 0);
    static void ReplyText(unixctl_conn* conn, const std::string& text);
    // {"Error": message}
    static void ReplyError(unixctl_conn* conn, const std::string& message);
    // {key: value}, the one-member string replies.
    static void ReplyMember(unixctl_conn* conn, const char* key, const std::string& value);
    // Adds the placeholder "none" to an array that has nothing in it.
    static void NoneIfEmpty(json* array);

    static ReplyFunction SetReplyFunctionForTest(ReplyFunction function);

    // General commands.
    static void SetLogLevel(unixctl_conn* conn, int argc, const char* argv[], void* aux);
    static void GetLogLevel(unixctl_conn* conn, int argc, const char* argv[], void* aux);
    static void GetSndemuxLogLevel(unixctl_conn* conn, int argc, const char* argv[], void* aux);
    static void SetSndemuxLogLevel(unixctl_conn* conn, int argc, const char* argv[], void* aux);
    static void SetStop(unixctl_conn* conn, int argc, const char* argv[], void* aux);

    // Firewall statistics.
    static void GetRuleStats(unixctl_conn* conn, int argc, const char* argv[], void* aux);
    static void GetFilters(unixctl_conn* conn, int argc, const char* argv[], void* aux);
    static void GetTnMetrics(unixctl_conn* conn, int argc, const char* argv[], void* aux);
    static void GetLspMetrics(unixctl_conn* conn, int argc, const char* argv[], void* aux);
    static void GetLspDrops(unixctl_conn* conn, int argc, const char* argv[], void* aux);

    // Thresholds, alarms and IP reputation.
    static void GetThresholds(unixctl_conn* conn, int argc, const char* argv[], void* aux);
    static void GetAllAlarmConfig(unixctl_conn* conn, int argc, const char* argv[], void* aux);
    static void SetAlarm(unixctl_conn* conn, int argc, const char* argv[], void* aux);
    static void GetIpReputationStats(unixctl_conn* conn, int argc, const char* argv[], void* aux);

    // IPFIX.
    static void GetIpfixProfiles(unixctl_conn* conn, int argc, const char* argv[], void* aux);
    static void GetContainers(unixctl_conn* conn, int argc, const char* argv[], void* aux);
    static void GetGroups(unixctl_conn* conn, int argc, const char* argv[], void* aux);
    static void GetLogicalSwitches(unixctl_conn* conn, int argc, const char* argv[], void* aux);
    static void GetLogicalSwitchPorts(unixctl_conn* conn, int argc, const char* argv[], void* aux);
    static void GetIpfixStats(unixctl_conn* conn, int argc, const char* argv[], void* aux);
    static void GetVifMap(unixctl_conn* conn, int argc, const char* argv[], void* aux);
    static json* IpfixProfileToJson(const std::shared_ptr<pyr::ipfix::CTarnIpfixConfigProfile>& profile);

    // Flow analytics: configuration and masks.
    static void GetLumoConfig(unixctl_conn* conn, int argc, const char* argv[], void* aux);
    static void SetLumoConfig(unixctl_conn* conn, int argc, const char* argv[], void* aux);
    static void GetLumoMasks(unixctl_conn* conn, int argc, const char* argv[], void* aux);
    static void SetLumoMasks(unixctl_conn* conn, int argc, const char* argv[], void* aux);
    // Flow analytics: table limits and modes.
    static void SetLumoTableMax(unixctl_conn* conn, int argc, const char* argv[], void* aux);
    static void GetLumoPriMode(unixctl_conn* conn, int argc, const char* argv[], void* aux);
    static void SetLumoPriMode(unixctl_conn* conn, int argc, const char* argv[], void* aux);
    static void GetLumoLastSeenTo(unixctl_conn* conn, int argc, const char* argv[], void* aux);
    static void SetLumoLastSeenTo(unixctl_conn* conn, int argc, const char* argv[], void* aux);
    static void SetMetricsMode(unixctl_conn* conn, int argc, const char* argv[], void* aux);
    static void GetMetricsMode(unixctl_conn* conn, int argc, const char* argv[], void* aux);
    static void GetLumoKafkaCfg(unixctl_conn* conn, int argc, const char* argv[], void* aux);
    // Flow analytics: statistics, Bloom filters, brokers and dumps.
    static void SetLumoDump(unixctl_conn* conn, int argc, const char* argv[], void* aux);
    static void GetLumoFlows(unixctl_conn* conn, int argc, const char* argv[], void* aux);
    static void GetLumoStats(unixctl_conn* conn, int argc, const char* argv[], void* aux);
    static void ClearLumoStats(unixctl_conn* conn, int argc, const char* argv[], void* aux);
    static void GetTnLumoMetrics(unixctl_conn* conn, int argc, const char* argv[], void* aux);
    static void GetLumoBfStats(unixctl_conn* conn, int argc, const char* argv[], void* aux);
    static void GetLumoBrokerStats(unixctl_conn* conn, int argc, const char* argv[], void* aux);

private:
    CliServer() = default;

    static void RegisterGuarded(const char* name, const char* usage, int minArgs, int maxArgs, Handler handler,
                                void* aux);
    static void RunGuarded(Handler handler, unixctl_conn* conn, int argc, const char* argv[], void* aux);
};

}  // namespace pyr::cli
