// Operator arguments as the command socket hands them to the handlers that read them: the first byte picks the
// command, the rest are its arguments separated by NUL bytes, cut or padded to a count the command accepts (the
// library refuses any other). Whatever they hold, each request gets exactly one reply, a JSON object (the two
// demultiplexer commands: their text), the log levels change only to a named level, and the context "set/alarm"
// builds is complete JSON members that stay inside their object.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "cli/CliServer.h"
#include "core/JsonEscape.h"
#include "core/Logger.h"
#include "core/ovs/OvsLibrary.h"
#include "fuzz/support/Check.h"
#include "fuzz/support/HostRoot.h"
#include "fuzz/support/QuietLog.h"
#include "monitoring/AlarmManager.h"
#include "platform/host/SNDemuxUtil.h"

namespace {

using pyr::cli::CliServer;

std::vector<std::string> g_replies;

void Capture(unixctl_conn*, const char* text) { g_replies.push_back(text != nullptr ? text : ""); }

struct Command {
    const char* name;
    CliServer::Handler handler;
    int minArgs;
    int maxArgs;
    bool text;
};

const Command kCommands[] = {
    {"set/loglevel", &CliServer::SetLogLevel, 1, 1, false},
    {"set/lib-sndemux/loglevel", &CliServer::SetSndemuxLogLevel, 1, 1, true},
    {"get/rulestats", &CliServer::GetRuleStats, 0, 1, false},
    {"get/lspdrops", &CliServer::GetLspDrops, 1, 1, false},
    {"get/profiles", &CliServer::GetIpfixProfiles, 0, 1, false},
    {"get/container", &CliServer::GetContainers, 0, 1, false},
    {"set/alarm", &CliServer::SetAlarm, 4, 4, false},
};

// Keeps the " alarmgr FeatCtxt %s" context of set/alarm.
class Contexts : public pyr::LogSink {
public:
    void Write(int, const std::string& line) override {
        // The record's text follows its structured data; operator text inside another record must not count.
        static const std::string marker = " alarmgr FeatCtxt ";
        size_t text = line.find("\"] ");
        if (text != std::string::npos && line.compare(text + 3, marker.size(), marker) == 0) {
            contexts.push_back(line.substr(text + 3 + marker.size()));
        }
    }
    std::vector<std::string> contexts;
};

bool IsJsonObject(const std::string& text, size_t* members = nullptr) {
    json* value = json_from_string(text.c_str());
    const bool object = value != nullptr && value->type == JSON_OBJECT;
    if (object && members != nullptr) *members = shash_count(value->object);
    json_destroy(value);
    return object;
}

void Setup() {
    static bool done = false;
    if (done) return;
    done = true;
    pyr::fuzz::HostRoot();
    pyr::ovs::InitOvsLibrary();
    CliServer::SetReplyFunctionForTest(&Capture);
    // The firewall feature with a CPU and a heap instance, so that set/alarm reaches the alarm path.
    pyr::AlarmManager::CreateInstance();
    pyr::AlarmFeatureConfig config;
    config.featureId = 31;
    for (uint16_t type : {1, 3}) {
        pyr::AlarmEventTypeConfig eventType;
        eventType.eventTypeId = type;
        eventType.threshold = 75;
        config.eventTypes[type] = eventType;
    }
    std::shared_ptr<pyr::Feature> feature = pyr::AlarmManager::GetInstance()->RegisterFeature(config);
    feature->RegisterInstance(1, "dfw-cpu");
    feature->RegisterInstance(3, "heap-a");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Setup();
    if (size == 0) return 0;
    const Command& command = kCommands[data[0] % (sizeof(kCommands) / sizeof(kCommands[0]))];
    std::vector<std::string> args;
    const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    for (size_t start = 0; start <= rest.size();) {
        size_t end = rest.find('\0', start);
        if (end == std::string::npos) end = rest.size();
        args.push_back(rest.substr(start, end - start));
        start = end + 1;
    }
    if (rest.empty()) args.clear();
    while (static_cast<int>(args.size()) < command.minArgs) args.emplace_back();
    if (static_cast<int>(args.size()) > command.maxArgs) args.resize(command.maxArgs);
    std::vector<const char*> argv{command.name};
    for (const std::string& arg : args) argv.push_back(arg.c_str());

    pyr::Logger::logLevel = 6;
    pyr::smartnic::demux::library_log_level = 4;
    g_replies.clear();
    Contexts contexts;
    {
        pyr::fuzz::ScopedLogSink capture(contexts);
        command.handler(nullptr, static_cast<int>(argv.size()), argv.data(), nullptr);
    }
    PYR_FUZZ_CHECK(g_replies.size() == 1);
    const std::string& reply = g_replies[0];

    static const char* const kLevels[] = {"none", "panic", "error", "warning", "info", "verbose", "trivia"};
    static const char* const kDemuxLevels[] = {"off", "fatal", "error", "warn", "info", "debug", "trace"};
    if (command.handler == &CliServer::SetLogLevel) {
        int named = -1;
        for (int i = 0; i < 7; ++i) named = args[0] == kLevels[i] ? i : named;
        PYR_FUZZ_CHECK(pyr::Logger::logLevel == (named < 0 ? 6 : named));
        PYR_FUZZ_CHECK(reply == (named < 0 ? "{\"Set log level\":\"failed\"}" : "{\"Set log level\":\"successful\"}"));
    } else if (command.handler == &CliServer::SetSndemuxLogLevel) {
        int named = -1;
        for (int i = 0; i < 7; ++i) named = args[0] == kDemuxLevels[i] ? i : named;
        PYR_FUZZ_CHECK(pyr::smartnic::demux::library_log_level == (named < 0 ? 4 : named));
        PYR_FUZZ_CHECK(reply ==
                       "Setting log level from info to " + args[0] + (named < 0 ? " failed" : " successfully"));
    }
    if (!command.text) PYR_FUZZ_CHECK(IsJsonObject(reply));
    if (command.handler == &CliServer::SetAlarm) {
        PYR_FUZZ_CHECK(reply == "{\"status\":\"success\"}" || reply == "{\"status\":\"failed\"}");
        PYR_FUZZ_CHECK(contexts.contexts.size() <= 1);
        // JSON text is UTF-8: a name that is not passes through escaping as it is (and names no registered
        // instance, so it never reaches a sample).
        json* wrapped = json_from_string(("{\"n\":\"" + pyr::JsonEscape(args[2]) + "\"}").c_str());
        const json* name = wrapped != nullptr && wrapped->type == JSON_OBJECT
                               ? static_cast<const json*>(shash_find_data(wrapped->object, "n"))
                               : nullptr;
        const bool utf8 = name != nullptr && name->type == JSON_STRING && name->string == args[2];
        json_destroy(wrapped);
        for (const std::string& context : contexts.contexts) {
            if (!utf8) break;
            size_t members = 0;
            PYR_FUZZ_CHECK(IsJsonObject("{" + context + "}", &members));
            PYR_FUZZ_CHECK(members == (args[2] == "dfw-cpu" || args[2] == "tn_flow_exporter_disconnected" ? 1u : 2u));
        }
    }
    pyr::Logger::logLevel = 6;
    return 0;
}
