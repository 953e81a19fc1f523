// pyr-dfw-demo: the firewall engine's poll cycles on the sample host, until the daemon's start-up runs them.
// It loads the sample host's firewall (below PYR_HOST_ROOT), connects the IP-reputation table to the
// configuration database at "tcp://127.0.0.1:2480", runs 13 poll cycles a moment apart while the simulated
// firewall's counters grow, and prints what each consumer was handed, the rule statistics after the sixth and the
// twelfth cycle with the DFW answer at management-plane version 3.2, the IP-reputation entries and their count
// record as the configuration database holds it.
#include <arpa/inet.h>

#include <boost/make_shared.hpp>
#include <chrono>
#include <cstdio>
#include <future>
#include <thread>

#include "aggsvc/ProtoStoreFactoryImpl.h"
#include "dfw/CDFWCollector.h"
#include "dfw/CTarnIpReputationTable.h"
#include "dfw/DfwPeers.h"
#include "dfw/DfwPollThread.h"
#include "keeldb/KeelDbClientExporter.h"
#include "platform/sim/SimHost.h"
#include "proto/keeldb.pb.h"
#include "verticals/dfw/DFWVerticalImpl.h"

namespace {

using pyr::dfw::TarnFilterRecord;
using pyr::dfw::TarnFlowRecord;

// One more than twice six: the statistics are printed when the cycle number divides by 6, at 6 and
// 12, and cycle 13 then ends the run.
constexpr int kCycles = 13;
// Advanced only by the sleep hook in main, after the cycle's line is printed, so the peers see the
// number of the cycle that is still running.
int cycle = 1;
// What the consumers were handed in the current cycle.
uint32_t ipfixRecords = 0, analyticsRecords = 0, exports = 0;

// The first cycle shows each hand-over; later ones are summed up by the cycle line.
class PrintingIpfix : public pyr::dfw::IpfixPeer {
public:
    // May be called several times in a cycle, so the count is added up until the sleep hook prints
    // and clears it.
    void AddRecords(const TarnFlowRecord*, uint32_t count, const std::string& vifId) override {
        ipfixRecords += count;
        if (cycle == 1) {
            std::printf("  ipfix:          %u records of VIF %s\n", count, vifId.c_str());
        }
    }
    void Export() override { ++exports; }
};

class PrintingFlowAnalytics : public pyr::dfw::FlowAnalyticsPeer {
public:
    void AddRecords(const TarnFlowRecord* records, uint32_t count, const TarnFilterRecord& filter) override {
        // Counted before the early return, so the summary line stays right in the cycles whose
        // flows are not listed.
        analyticsRecords += count;
        if (cycle != 1) {
            return;
        }
        std::string ids;
        // Each id brings its own leading space: flows 7 and 9 give " 7 9", and zero records leave
        // the list empty.
        for (pyr::dfw::FlowRecordCursor cursor(records, count); !cursor.Done(); cursor.Next()) {
            ids += " " + std::to_string(cursor.Record().FlowId());
        }
        // The temporary string made from the VM id lives until printf returns, so its c_str()
        // stays valid for the call.
        std::printf("  flow analytics: %u records of VM %s: flows%s\n", count, std::string(filter.VmUuid()).c_str(),
                    ids.c_str());
    }
};

std::string Address(uint32_t stored) {
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &stored, text, sizeof text);
    return text;
}

// Shows the same statistics by two routes: straight from the collector, and as the message that
// the vertical builds from a poll.
void PrintRuleStatistics() {
    pyr::dfw::RuleStatsMap stats;
    pyr::dfw::CDFWCollector::GetInstance()->GetStats(stats, false);
    std::printf("== rule statistics after cycle %d (counts since each filter's first read%s)\n", cycle,
                cycle == 6 ? ", taken on this cycle: none yet" : "");
    for (const auto& [id, rule] : stats) {
        std::printf("  rule %u type %u: packets %lu bytes %lu sessions %lu hits %lu\n", id, rule.ruleType,
                    static_cast<unsigned long>(rule.packets), static_cast<unsigned long>(rule.bytes),
                    static_cast<unsigned long>(rule.sessions), static_cast<unsigned long>(rule.hits));
    }
    pyr::dfw::DFWVerticalImpl vertical("DFWRuleStats");
    // The version is set before the poll, so that it is in place when the answer is built.
    vertical.mpMajorVersion = 3;
    vertical.mpMinorVersion = 2;
    auto store = boost::make_shared<ProtoStoreFactoryImpl>();
    vertical.GetPollStatistics(PollStatType::SUMMATION, store);
    quorin::pyr::agg_service::messaging::StatsResponseMsg response;
    // The poll fills the store; only this step turns its contents into the protobuf message that
    // the loops below read.
    store->EncodeResponse(&response);
    std::printf(
        "== the DFW answer at version 3.2: statistics type, collection, target, [packets, bytes, hits, "
        "sessions, 0, 0, 0]\n");
    for (const auto& collection : response.target_type_stats()) {
        for (const auto& target : collection.target_stats()) {
            std::string values;
            for (const auto& counter : target.counters()) {
                // The separator is left out only while the text is empty, so 10 and 1500 give "10,
                // 1500".
                values += (values.empty() ? "" : ", ") + std::to_string(counter.int_value());
            }
            std::printf("  %d %s rule %s [%s]\n", collection.stat_type(), collection.parent_id().string_id().c_str(),
                        target.target_id().string_id().c_str(), values.c_str());
        }
    }
}

// Traffic between cycles: every rule and flow of the sample host counts a little more.
void GrowCounters() {
    // Changes the firewall state through the host's update callback. Only element 0 of the packet
    // and byte arrays grows. Between the prints after cycles 6 and 12 this runs six times, adding
    // 12 hits, 6 sessions, 60 packets and 9000 bytes to each rule.
    pyr::sim::SimHost::Instance().UpdateFirewall([](pyr::sim::FirewallState& state) {
        for (auto& filter : state.filters) {
            for (auto& ruleset : filter.rulesets) {
                for (auto& rule : ruleset.rules) {
                    rule.hits += 2;
                    rule.sessions += 1;
                    rule.packets[0] += 10;
                    rule.bytes[0] += 1500;
                }
            }
        }
    });
}

}  // namespace

int main() {
    std::string error;
    // The firewall state has to be loaded before it is read below; a failure ends the program
    // before any thread exists.
    if (!pyr::sim::SimHost::Instance().LoadDefaultOnce(error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    std::printf("== the sample host's firewall: %zu filters\n",
                pyr::sim::SimHost::Instance().Firewall()->filters.size());
    auto holder = boost::make_shared<pyr::keeldb::KeelDbClientExporter>(false, true);
    // The lambda holds its own shared pointer, so the exporter stays alive for as long as the
    // thread runs.
    std::thread io([holder] { holder->RunIoThread(); });
    auto* reputation = pyr::dfw::CTarnIpReputationTable::GetInstance();
    // The table gets its client before the first poll cycle, so that updates from the start of the
    // run can reach the database.
    reputation->SetKeeldbClient(holder);
    holder->client_->Start();

    // Both peers are installed before the poll loop starts, or the first cycle's hand-overs, the
    // only ones printed in detail, would be missed.
    pyr::dfw::DfwPeers::SetIpfix(std::make_shared<PrintingIpfix>());
    pyr::dfw::DfwPeers::SetFlowAnalytics(std::make_shared<PrintingFlowAnalytics>());
    // Stands in for the pause between poll cycles, and so runs on the polling thread after each
    // cycle's work. The requested number of seconds is ignored in favour of 100 ms.
    pyr::dfw::SetDfwSleepForTest([](unsigned) {
        std::printf("  cycle %2d: ipfix %u records, flow analytics %u records, %u export, IP-reputation entries %d\n",
                    cycle, ipfixRecords, analyticsRecords, exports,
                    pyr::dfw::CTarnIpReputationTable::GetInstance()->GetRecordCount(nullptr));
        // Cleared only after the line above has printed them, so each line covers one cycle.
        ipfixRecords = analyticsRecords = exports = 0;
        if (cycle % 6 == 0) {
            PrintRuleStatistics();
        }
        if (cycle == kCycles) {
            // Only sets a flag; the rest of this hook still runs before the poll loop can see it.
            pyr::dfw::SetDfwStopFlag(1);
        }
        GrowCounters();
        ++cycle;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    });
    std::printf("== %d poll cycles; the first one's hand-overs\n", kCycles);
    // Runs the poll loop on the main thread and comes back once the stop flag is seen, so
    // everything below works on the final state.
    pyr::dfw::dfwStatsPollThread(nullptr);

    pyr::dfw::IpReputationMap entries;
    reputation->GetRecords(entries, 0);
    std::printf("== IP-reputation entries: %d\n", reputation->GetRecordCount(nullptr));
    // Entries are grouped by address and VM, each with its flows by id; one entry can therefore
    // print several lines.
    for (const auto& [key, flows] : entries) {
        for (const auto& [id, flow] : flows) {
            std::printf("  %s for VM %s: flow %lu threat mask %u allowed %lu blocked %lu\n",
                        Address(key.address).c_str(), key.vm.c_str(), static_cast<unsigned long>(id), flow.threatMask,
                        static_cast<unsigned long>(flow.allowedPackets),
                        static_cast<unsigned long>(flow.blockedPackets));
        }
    }

    // The count record as the configuration database holds it, once the client has written every update.
    int status = 1;
    // Repeats the query until the stored count matches the table. Fifty prompt but outdated
    // answers take about 5 s, while fifty unanswered ones take about 100 s, at 2 s each.
    for (int attempt = 0; attempt < 50 && status != 0; ++attempt) {
        std::promise<std::string> read;
        quorin::pyr::keeldb::StatementMsg statement;
        statement.set_object_type(quorin::pyr::keeldb::IP_REPUTATION_RECORD_EVENT);
        holder->client_->Query(
            statement,
            [&read](const std::list<quorin::pyr::keeldb::TypedObjectMsg>& objects, const pyr::rpc::Status&) {
                // front() must not be called on an empty list, so an answer without objects is
                // passed on as an empty string.
                read.set_value(objects.empty() ? std::string() : objects.front().value());
            },
            1);
        auto future = read.get_future();
        if (future.wait_for(std::chrono::seconds(2)) != std::future_status::ready) {
            continue;
        }
        quorin::pyr::keeldb::IpReputationRecordEventMsg record;
        // Compared with the number of address and VM entries, not the number of flows under them.
        if (record.ParseFromString(future.get()) && record.count() == static_cast<uint32_t>(entries.size())) {
            std::printf("== the count record at the configuration database (record id %s)\n%s",
                        reputation->RecordId().c_str(), record.DebugString().c_str());
            status = 0;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    if (status != 0) {
        std::printf("== the count record did not reach the configuration database\n");
    }
    // The provider is stopped first, because join waits for RunIoThread to return.
    holder->provider_->StopAndWait(true);
    io.join();
    return status;
}
