// The firewall statistics commands.
#include <map>
#include <string>
#include <vector>

#include "cli/CliServer.h"
#include "core/Logger.h"
#include "core/NodeIdentity.h"
#include "core/ovs/OvsLibrary.h"
#include "dfw/CDFWCollector.h"
#include "dfw/DfwMetricsStore.h"

namespace pyr::cli {

using pyr::ovs::Integer;

namespace {

// Builds a JSON array holding the texts in vector order. The caller owns the result and passes it
// on with json_object_put, which takes it over.
json* StringArray(const std::vector<std::string>& texts) {
    json* array = json_array_create_empty();
    for (const std::string& text : texts) json_array_add(array, json_string_create(text.c_str()));
    // Has to follow the loop, because the helper judges the array by what it holds at that moment.
    CliServer::NoneIfEmpty(array);
    return array;
}

}  // namespace

// Replies with the counters of the firewall rules under one "statistics" array. The optional
// argument ends up in the log text and sets the total flag for the collector; it does not pick out
// a single rule. The collector fills a map, the loop drops entries not worth showing, and the
// reply goes out at the end on both the success and the failure path.
void CliServer::GetRuleStats(unixctl_conn* conn, int argc, const char* argv[], void*) {
    const std::string argument = argc > 1 ? argv[1] : "";
    if (argument.empty()) {
        PYR_LOG(4)
            .subcomp("agg-service")
            .put("CliServer: getting stats for all nodes from Node %s", GetNodeUuid().c_str());
    } else {
        PYR_LOG(4)
            .subcomp("agg-service")
            .put("CliServer: getting stats for: %s from Node %s", argument.c_str(), GetNodeUuid().c_str());
    }
    // The match is exact and case-sensitive: "total" sets the flag, while "Total", a rule number
    // or no argument leaves it false.
    const bool total = argument == "total";

    json* statistics = json_array_create_empty();
    dfw::RuleStatsMap stats;
    // Counts the rules that reach the array, not the entries in the map, so it still equals the
    // array length when the loop ends.
    int count = 0;
    if (dfw::CDFWCollector::GetInstance()->GetStats(stats, total)) {
        for (const auto& [ruleId, entry] : stats) {
            // Rule 1 is left out whatever its counters hold, so its traffic does not show in this
            // reply.
            if (ruleId == 1) continue;
            // One nonzero counter is enough to keep a rule: 0 packets, 0 bytes, 0 sessions and 3
            // hits is still listed.
            if (entry.packets == 0 && entry.bytes == 0 && entry.sessions == 0 && entry.hits == 0) continue;
            json* counters = json_object_create();
            json_object_put(counters, "packetCount", Integer(entry.packets));
            json_object_put(counters, "byteCount", Integer(entry.bytes));
            json_object_put(counters, "sessionCount", Integer(entry.sessions));
            json_object_put(counters, "hitCount", Integer(entry.hits));
            json* rule = json_object_create();
            json_object_put(rule, "ruleId", Integer(ruleId));
            // The rule object takes ownership of counters here, and the array takes the rule on
            // the next line, so neither may be freed or reused afterwards.
            json_object_put(rule, "stats", counters);
            json_array_add(statistics, rule);
            ++count;
        }
    }
    if (count > 0) {
        PYR_LOG(4).subcomp("agg-service").put("CliServer: Processed stats for %d rules\n", count);
    } else {
        // Covers two cases alike: the collector returned false, or it delivered rules that were
        // all filtered out. A map with rule 1 at 50 packets and rule 7 at all zeros leaves count
        // at 0 and ends here. Clients must therefore expect a string as well as objects in this
        // array.
        json_array_add(statistics, json_string_create("not available"));
    }
    json* reply = json_object_create();
    json_object_put(reply, "statistics", statistics);
    ReplyJson(conn, reply);
}

// Gathers two separate lists from the collector and puts them side by side in one reply. They come
// from two calls, so an index in one list should not be taken to match the same index in the
// other.
void CliServer::GetFilters(unixctl_conn* conn, int, const char*[], void*) {
    PYR_LOG(4).subcomp("agg-service").put("CliServer: getting filter names");
    dfw::CDFWCollector* collector = dfw::CDFWCollector::GetInstance();
    std::vector<std::string> filters;
    std::vector<std::string> vifs;
    collector->GetFilters(filters);
    collector->GetFilterNames(vifs);
    json* reply = json_object_create();
    json_object_put(reply, "filters", StringArray(filters));
    json_object_put(reply, "vifs", StringArray(vifs));
    ReplyJson(conn, reply);
}

// Replies with one snapshot of the node-wide metrics, the heap figures nested in an object of
// their own. When the store has nothing to give, the reply is an empty object, so a client has to
// test for the members before reading them.
void CliServer::GetTnMetrics(unixctl_conn* conn, int, const char*[], void*) {
    PYR_LOG(5).subcomp("agg-service").put("CliServer: getting PYR Per TN stats");
    json* reply = json_object_create();
    dfw::DfwTnStats stats;
    if (dfw::DfwMetricsStore::GetInstance().GetTnStats(stats)) {
        json_object_put_string(reply, "tn_uuid", stats.tnUuid.c_str());
        json* heap = json_object_create();
        json_object_put_string(heap, "heap_name", stats.heapName.c_str());
        json_object_put(heap, "heap_max_mb", Integer(stats.heapSize));
        json_object_put(heap, "heap_usage_pct", Integer(stats.heapUsage));
        json_object_put(reply, "tn_top_heap", heap);
        json_object_put(reply, "tn_dfw_cpu_pct_usage", Integer(stats.dfwCpu));
        json_object_put(reply, "tn_hit_cnt", Integer(stats.hitCount));
        json_object_put(reply, "tn_byte_cnt", Integer(stats.byteCount));
        json_object_put(reply, "update_time", json_integer_create(static_cast<long long>(stats.updateTime)));
    }
    ReplyJson(conn, reply);
}

// Replies with one object per entry in the metrics store. A failed lookup gives the same reply as
// an empty map: "lsp_metrics_list" with an empty array, without a placeholder text.
void CliServer::GetLspMetrics(unixctl_conn* conn, int, const char*[], void*) {
    PYR_LOG(5).subcomp("agg-service").put("CliServer: getting PYR Per LSP stats");
    json* list = json_array_create_empty();
    std::map<std::string, dfw::DfwLspMetrics> metrics;
    if (dfw::DfwMetricsStore::GetInstance().GetDfwLspMetrics(metrics)) {
        // A std::map iterates in key order, so the ports come out sorted by the map key. The key
        // itself is not written; the UUID shown is taken from the entry.
        for (const auto& [key, entry] : metrics) {
            json* port = json_object_create();
            json_object_put_string(port, "tn_uuid", entry.tnUuid.c_str());
            json_object_put_string(port, "lsp_uuid", entry.lspUuid.c_str());
            json_object_put_string(port, "vm_uuid", entry.vmUuid.c_str());
            json* drops = json_object_create();
            json_object_put_string(drops, "drop_reason", entry.topDropReason.c_str());
            json_object_put(drops, "drop_count", Integer(entry.topDropCount));
            json_object_put(port, "top_drop_counter", drops);
            json_object_put(port, "hit_cnt", Integer(entry.hitCount));
            json_object_put(port, "byte_cnt", Integer(entry.byteCount));
            json_object_put(port, "update_time", json_integer_create(static_cast<long long>(entry.updateTime)));
            json_array_add(list, port);
        }
    }
    json* reply = json_object_create();
    json_object_put(reply, "lsp_metrics_list", list);
    ReplyJson(conn, reply);
}

// Looks up the receive and transmit drop counts of one port. argv[1] is read without a look at
// argc, so the command has to be registered with at least one required argument.
void CliServer::GetLspDrops(unixctl_conn* conn, int, const char* argv[], void*) {
    PYR_LOG(5).subcomp("agg-service").put("CliServer: getting PYR Per LSP drops");
    uint64_t rx = 0;
    uint64_t tx = 0;
    if (!dfw::GetLspDfwDropStats(argv[1], rx, tx)) {
        ReplyMember(conn, "Get drop stats", "failed");
        // The failure reply has already been given, and returning here keeps the command to a
        // single reply. The zeros set above are not reported as if they were real counts.
        return;
    }
    json* reply = json_object_create();
    json_object_put_string(reply, "LSP ID", argv[1]);
    json_object_put(reply, "rxPktDrop", Integer(rx));
    json_object_put(reply, "txPktDrop", Integer(tx));
    ReplyJson(conn, reply);
}

}  // namespace pyr::cli
