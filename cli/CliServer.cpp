/*
 * Fills the library's command table and runs each handler registered through Register behind a
 * guard. A command comes from the library into Guarded, goes on through RunGuarded to its handler,
 * and leaves through one of the Reply functions, which all end in SendReply. SendReply counts the
 * replies made on the thread, and RunGuarded reads that count to decide whether a failed request
 * still needs an error reply. The mask names are a plain map with no lock, so RegisterCommands has
 * to finish before any other thread reads them.
 */
#include "cli/CliServer.h"

#include <atomic>
#include <cstdlib>
#include <exception>
#include <new>

#include "core/Locks.h"
#include "core/Logger.h"
#include "core/ovs/OvsLibrary.h"
#include "platform/host/SNDemuxUtil.h"

namespace pyr::cli {
namespace {

// Read and written only under g_instanceMutex. The object is not deleted here, so the pointer
// GetInstance returns stays usable after the lock is released.
CliServer* g_instance = nullptr;
Locks::Mutex g_instanceMutex;

// Atomic because a test may swap the function while another thread is sending a reply.
std::atomic<CliServer::ReplyFunction> g_reply{&unixctl_command_reply};
// Replies sent by the handler running on this thread, so that the guard answers only a request left unanswered
// (the library aborts on a second reply).
thread_local int t_replies = 0;

// The position in the table is the numeric level. The bound 6 is written out in both functions
// below and has to change with the table.
constexpr const char* kSndemuxLevelNames[] = {"off", "fatal", "error", "warn", "info", "debug", "trace"};

void SendReply(unixctl_conn* conn, const char* text) {
    // Counted before the call, so that a send which throws still counts as an answer and the guard
    // does not try a second one.
    ++t_replies;
    g_reply.load()(conn, text);
}

}  // namespace

std::string SndemuxLevelToName(int level) {
    // The check has to come before the lookup, which would otherwise read outside the table. Level
    // 3 gives "warn".
    if (level < 0 || level > 6) return std::string();
    return kSndemuxLevelNames[level];
}

int SndemuxLevelFromName(const std::string& name) {
    for (int level = 0; level <= 6; ++level) {
        // Compares the whole text, case included: "info" gives 4, "INFO" gives -1.
        if (name == kSndemuxLevelNames[level]) return level;
    }
    return -1;
}

CliServer* CliServer::GetInstance() {
    // Held over both the test and the creation, so that two first callers cannot each build an
    // instance.
    Locks::ScopedLock lock(g_instanceMutex);
    if (g_instance == nullptr) {
        // The nothrow form turns a failed allocation into null, which is logged here instead of
        // thrown at the caller.
        g_instance = new (std::nothrow) CliServer();
        if (g_instance == nullptr) {
            PYR_LOG(2).subcomp("agg-service").tag("errorCode:QEN11008").put("Out of memory\n");
        }
    }
    return g_instance;
}

void CliServer::RegisterCommands() {
    pyr::ovs::InitOvsLibrary();
    PYR_LOG(4).subcomp("agg-service").put("Registering DFW CLI commands");
    // Each key is a single bit, so a mask is read by testing it against one key after another. The
    // assignment replaces the whole map.
    AggregationMaskNames = {{0x100, "si"},  {0x200, "di"}, {0x800, "p"},  {0x1000, "sp"},
                            {0x2000, "dp"}, {0x4000, "d"}, {0x8000, "r"}, {0x20000, "sid"}};
    void* aux = this;

    // The table in its order; the rows of the flow-analytics commands are registered in their places.
    Register<&SetLogLevel>("set/loglevel", "LOG_LEVEL", 1, 1, aux);
    // The two numbers are the fewest and the most arguments, without the command name. The library
    // refuses any other count before it calls the handler.
    Register<&GetLogLevel>("get/loglevel", "", 0, 0, aux);
    // Starts the library at level 4, "info" in the table above; set/lib-sndemux/loglevel is
    // registered below to change it.
    pyr::smartnic::demux::library_log_level = 4;
    Register<&GetSndemuxLogLevel>("get/lib-sndemux/loglevel", "", 0, 0, aux);
    Register<&SetSndemuxLogLevel>("set/lib-sndemux/loglevel", "LOG_LEVEL", 1, 1, aux);
    Register<&GetRuleStats>("get/rulestats", "[total]", 0, 1, aux);
    Register<&GetFilters>("get/filters", "", 0, 0, aux);
    Register<&GetIpfixProfiles>("get/profiles", "[PROFILE_ID]", 0, 1, aux);
    Register<&GetContainers>("get/container", "[CONTAINER_ID]", 0, 1, aux);
    Register<&GetGroups>("get/groups", "", 0, 0, aux);
    Register<&GetLogicalSwitches>("get/lss", "", 0, 0, aux);
    Register<&GetLogicalSwitchPorts>("get/lsps", "", 0, 0, aux);
    Register<&GetIpfixStats>("get/ipfixstats", "", 0, 0, aux);
    Register<&GetVifMap>("get/vifmap", "", 0, 0, aux);
    Register<&GetThresholds>("get/thresholds", "", 0, 0, aux);
    Register<&GetLumoConfig>("get/lorixcfg", "", 0, 0, aux);
    Register<&SetLumoConfig>("set/lorixcfg", "default|clear|l7|copy [server:port|on|off]", 1, 2, aux);
    Register<&GetLumoMasks>("get/lorixmasks", "", 0, 0, aux);
    Register<&SetLumoMasks>("set/lorixmasks", "default|[si,sp,di,dp,r,p,d,a,rt]", 1, 1, aux);
    Register<&SetLumoDump>("set/lorixdump", "[now|export|clear] [json|pb] [path_name]", 3, 3, aux);
    Register<&GetLumoFlows>("get/lorixflows", "[aggregated|active] [count]", 0, 2, aux);
    Register<&GetLumoStats>("get/lorixstats", "[ack]", 0, 1, aux);
    Register<&GetLumoKafkaCfg>("get/lorixkafkacfg", "", 0, 0, aux);
    Register<&SetStop>("set/stop", "", 0, 0, aux);
    Register<&GetAllAlarmConfig>("get/allalarmcfg", "", 0, 0, aux);
    Register<&ClearLumoStats>("clr/lorixstats", "", 0, 0, aux);
    Register<&SetMetricsMode>("set/metricsmode", "true|false", 1, 1, aux);
    Register<&GetMetricsMode>("get/metricsmode", "", 0, 0, aux);
    Register<&SetLumoTableMax>("set/lorixtablemax", "active|term maxsize", 2, 2, aux);
    Register<&GetTnLumoMetrics>("get/tnlorixmetrics", "", 0, 0, aux);
    Register<&GetLumoBrokerStats>("get/lorixbrokerstats", "", 0, 0, aux);
    // SetAlarm reads argv[1] to argv[4] without looking at argc, so it depends on this exact count
    // of four.
    Register<&SetAlarm>("set/alarm", "[featureId] [eventTypeId] [instanceId] [featureContext]", 4, 4, aux);
    Register<&GetIpReputationStats>("get/ipreputationstats", "", 0, 0, aux);
    Register<&GetTnMetrics>("get/tnmetrics", "", 0, 0, aux);
    Register<&GetLspMetrics>("get/lspmetrics", "", 0, 0, aux);
    Register<&GetLspDrops>("get/lspdrops", "lspId", 1, 1, aux);
    Register<&GetLumoPriMode>("get/lorixprimode", "", 0, 0, aux);
    Register<&SetLumoPriMode>("set/lorixprimode", "", 1, 1, aux);
    Register<&GetLumoLastSeenTo>("get/lorixlastseento", "", 0, 0, aux);
    Register<&SetLumoLastSeenTo>("set/lorixlastseento", "", 1, 1, aux);
    Register<&GetLumoBfStats>("get/lorixbfstats", "", 0, 0, aux);
}

// Receives Guarded<H>, in which the real handler is fixed at compile time, so aux need not carry
// it. Being no template, it can live here and keep the library's headers out of CliServer.h.
void CliServer::RegisterGuarded(const char* name, const char* usage, int minArgs, int maxArgs, Handler handler,
                                void* aux) {
    unixctl_command_register(name, usage, minArgs, maxArgs, handler, aux);
}

void CliServer::RunGuarded(Handler handler, unixctl_conn* conn, int argc, const char* argv[], void* aux) {
    // The count belongs to the thread, not to the request. Left over from the previous command, it
    // would suppress this one's error reply.
    t_replies = 0;
    std::string error;
    try {
        handler(conn, argc, argv, aux);
        return;
    } catch (const std::exception& e) {
        PYR_LOG(2).subcomp("agg-service").tag("errorCode:QENERR_INTERNAL_ERROR").put("Exception: %s\n.", e.what());
        // Copied, as the exception and its text are gone once the catch block ends, while the
        // reply is sent after it.
        error = e.what();
    } catch (...) {
        PYR_LOG(2)
            .subcomp("agg-service")
            .tag("errorCode:QENERR_INTERNAL_ERROR")
            .put("Unknown exception while trying to start common CLI server.\n");
        error = "Unknown exception";
    }
    // A handler that replied and then threw has a count of 1 and is only logged; one that threw
    // first has 0 and gets its reply here.
    if (t_replies == 0) {
        try {
            ReplyError(conn, error);
        } catch (...) {
            // Out of memory while answering: the client's own time-out ends its wait.
        }
    }
}

CliServer::ReplyFunction CliServer::SetReplyFunctionForTest(ReplyFunction function) {
    // Returns the function that was in place, so a test can put it back; null restores the
    // library's own.
    return g_reply.exchange(function != nullptr ? function : &unixctl_command_reply);
}

void CliServer::ReplyJson(unixctl_conn* conn, json* object, int flags) {
    // The text is a heap block separate from the object, so both have to be released after the
    // send. The caller must not touch the object again.
    char* text = json_to_string(object, flags);
    SendReply(conn, text);
    json_destroy(object);
    free(text);
}

void CliServer::ReplyText(unixctl_conn* conn, const std::string& text) { SendReply(conn, text.c_str()); }

void CliServer::ReplyError(unixctl_conn* conn, const std::string& message) { ReplyMember(conn, "Error", message); }

// The value is stored as a JSON string, so quotes and line breaks in it are escaped when ReplyJson
// renders it.
void CliServer::ReplyMember(unixctl_conn* conn, const char* key, const std::string& value) {
    json* object = json_object_create();
    json_object_put_string(object, key, value.c_str());
    ReplyJson(conn, object);
}

void CliServer::NoneIfEmpty(json* array) {
    // Reads the node as an array without checking its type, so callers must pass an array. An
    // empty one becomes ["none"].
    if (array->array.n == 0) json_array_add(array, json_string_create("none"));
}

}  // namespace pyr::cli
