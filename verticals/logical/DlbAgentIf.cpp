/*
 * Derives the status value and the member names that the load-balancer code reports, and renders
 * results as one-line text for verbose records. The functions keep no state and only read the
 * structures they are given. The dumps use the same status and name functions as DlbExporter, so a
 * log line shows the values that are sent.
 */
#include "verticals/logical/DlbAgentIf.h"

namespace {

template <typename Values>
std::string CounterList(const Values& values) {
    std::string text = "[";
    for (size_t i = 0; i < values.size(); ++i) {
        text += (i == 0 ? "" : ",") + std::to_string(values[i]);
    }
    return text + "]";
}

// A record's counters as the dumps show them: c0-c9, c12 and c13.
std::string RecordCounterList(const DlbCounters& c) {
    return CounterList(
        std::array<int64_t, 12>{c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7], c[8], c[9], c[12], c[13]});
}

}  // namespace

// DlbExporter::WriteStats uses this name as the target id of a member's store, so a change here
// changes more than the logs.
std::string DlbMemberId(const DlbPoolStats& pool, const DlbPoolMemberStats& member) {
    return pool.uuid + "__" + member.shortText + (member.longText.empty() ? "" : "__" + member.longText);
}

// With 0 ready and 2 not ready the value is 8, with 3 ready and 1 in conflict 9, and with all
// counts 0 it is 7.
int ComputeLbServiceStatus(const DlbStatus& status) {
    bool others = status.notReadyCnt != 0 || status.conflictCnt != 0;
    if (status.readyCnt == 0) {
        return others ? 8 : 7;
    }
    return others ? 9 : 7;
}

std::string DlbStatusToString(const DlbStatus& status) {
    return "UUID: " + status.uuid + " " + "Status: " + std::to_string(ComputeLbServiceStatus(status)) + " " +
           "ReadyCnt:" + std::to_string(status.readyCnt) + " " + "NotReadyCnt:" + std::to_string(status.notReadyCnt) +
           " " + "ConflictCnt:" + std::to_string(status.conflictCnt);
}

std::string DlbStatsToString(const DlbStats& stats) {
    std::string text = "lbs: " + stats.lbsId;
    // A service section appears only when the query read service counters; empty lists likewise
    // leave no section.
    if (stats.serviceStats) {
        text += " lbs stats{ " + CounterList(stats.serviceStats->counters) + " }";
    }
    if (!stats.virtualServers.empty()) {
        text += " servers stats{";
        for (const DlbVirtualServerStats& server : stats.virtualServers) {
            text += " server: " + server.uuid + " " + RecordCounterList(server.counters);
        }
        text += " }";
    }
    if (!stats.pools.empty()) {
        text += " pools stats{";
        for (const DlbPoolStats& pool : stats.pools) {
            text += " pool: " + pool.uuid + " " + RecordCounterList(pool.counters);
            for (const DlbPoolMemberStats& member : pool.members) {
                text += " mem: " + DlbMemberId(pool, member) + " " + RecordCounterList(member.counters);
            }
        }
        text += " }";
    }
    return text;
}
