// The host node vertical's interfaces: their inventory and counters, and their properties in the node status.
#include <cstdlib>

#include "aggsvc/AggSvcLog.h"
#include "platform/base/RecordBytes.h"
#include "platform/ovl2/Ovl2QrkQrknics.h"
#include "platform/xsw/VsQrkSwitches.h"
#include "verticals/node/ExporterTools.h"
#include "verticals/node/HyvHostNodeStatusVertical.h"

namespace {

// The three macros stop at `.put` without calling it, so the parenthesised format and arguments
// that follow at each use complete the statement. That is why some uses start the next line with
// an opening parenthesis.
#define HN_ERROR(tagText) AGG_LOG(aggsvc_log::kError).tag(tagText).put
#define HN_VERBOSE AGG_LOG(aggsvc_log::kVerbose).put
#define HN_WARNING AGG_LOG(aggsvc_log::kWarning).put

constexpr const char* kMissingTag = "errorCode:QEN12003";
constexpr const char* kParseTag = "errorCode:QEN12102";
constexpr const char* kSwitchTag = "errorCode:QEN12104";
constexpr const char* kInterfaceType = "node_interface";
// Used in two ways: alone it lists the netstacks, and with "/" + stack + "/vNics" appended it
// lists the interfaces of one stack.
constexpr const char* kStacksListing = "probectl -e ls /net/tcpip/instances";
// Both the distance from one switch entry to the next and the size of the text field read from
// each.
constexpr size_t kSwitchEntrySize = 81;

// The nine counters written per interface, in the order they are written.
const char* const kWrittenCounters[] = {"rx_bytes",   "rx_packets", "rx_errors",  "rx_dropped", "tx_bytes",
                                        "tx_packets", "tx_errors",  "tx_dropped", "tx_carrier"};

// The first "/"-token of a listing row, or empty.
std::string FirstPathToken(const std::string& row) {
    // Tokens drops empty pieces, so "hwnic0/" and "/hwnic0/" both give "hwnic0", and a row of
    // nothing but slashes gives an empty string.
    std::vector<std::string> tokens = hostnode::Tokens(row, '/');
    return tokens.empty() ? std::string() : tokens.front();
}

// A listed name that may not go into a command line is skipped.
bool Usable(const char* op, const std::string& name, const char* what) {
    if (hostnode::IsSafeName(name)) {
        return true;
    }
    HN_WARNING("[HyvHostNodeStatusVertical][%s] Skipping %s \"%s\": not a valid name", op, what, name.c_str());
    return false;
}

// A requested name that may not go into a command line is read no further; its target ends without counters.
bool Requestable(const char* op, const std::string& name) {
    if (hostnode::IsSafeName(name)) {
        return true;
    }
    HN_ERROR(kMissingTag)
    ("[HyvHostNodeStatusVertical][%s] Not reading intf %s: not a valid interface name", op, name.c_str());
    return false;
}

}  // namespace

// Rows are gathered in a local list and appended only when the whole listing was read, so a failed
// read leaves `names` as it was.
void HyvHostNodeStatusVertical::GetHwnicNames(std::vector<std::string>& names) {
    const char* op = "GetHwnicNames";
    std::vector<std::string> listed;
    if (ExporterTools::ReadLines(op, "probectl -e ls /net/pNics", 0, false, [&](const std::string& row) {
            std::string name = FirstPathToken(row);
            // The "hwnic" test comes first so that other rows are dropped without a warning.
            // GetInterfaceStatistics picks the reader by the same substring.
            if (name.find("hwnic") != std::string::npos && Usable(op, name, "pNic")) {
                listed.push_back(name);
            }
        }) == ExporterTools::LinesResult::kRead) {
        names.insert(names.end(), listed.begin(), listed.end());
    }
}

// Records in netstack_ which stack each qrk-NIC belongs to, and appends the names to `names`
// unless it is null. GetQrkStatistics depends on that map to build its path, so this has to run
// before GetInterfaceStatistics. Entries are added or overwritten here, not removed; a name listed
// under two stacks keeps the later one.
void HyvHostNodeStatusVertical::RefreshNetstackMap(std::vector<std::string>* names) {
    const char* op = "RefreshNetstackMap";
    std::vector<std::string> stacks;
    if (ExporterTools::ReadLines(op, kStacksListing, 0, false, [&](const std::string& row) {
            std::string stack = FirstPathToken(row);
            // The check matters twice: the stack name goes into the listing command below and,
            // through netstack_, into the command of GetQrkStatistics.
            if (!stack.empty() && Usable(op, stack, "netstack")) {
                stacks.push_back(stack);
            }
        }) != ExporterTools::LinesResult::kRead) {
        return;
    }
    for (const std::string& stack : stacks) {
        std::vector<std::string> qrknics;
        ExporterTools::LinesResult result = ExporterTools::ReadLines(
            op, std::string(kStacksListing) + "/" + stack + "/vNics", 0, false, [&](const std::string& row) {
                std::string qrknic = FirstPathToken(row);
                if (!qrknic.empty() && Usable(op, qrknic, "vNic")) {
                    qrknics.push_back(qrknic);
                }
            });
        // A command that could not be started ends the whole refresh, keeping what earlier stacks
        // gave. Any other failure below costs only the stack at hand.
        if (result == ExporterTools::LinesResult::kNotStarted) {
            return;
        }
        if (result != ExporterTools::LinesResult::kRead) {
            continue;
        }
        for (const std::string& qrknic : qrknics) {
            if (names != nullptr) {
                names->push_back(qrknic);
            }
            netstack_[qrknic] = stack;
        }
    }
}

// Routes each name to its reader by substring, testing "qrk" before "hwnic". A name with neither
// gets no entry in `counters`, which SetInterfaceStatistics then reports as a target error.
void HyvHostNodeStatusVertical::GetInterfaceStatistics(const std::vector<std::string>& names,
                                                       hostnode::CounterTexts& counters) {
    for (const std::string& name : names) {
        if (name.find("qrk") != std::string::npos) {
            GetQrkStatistics(name, counters);
        } else if (name.find("hwnic") != std::string::npos) {
            GetHwnicStatistics(name, counters);
        }
    }
}

void HyvHostNodeStatusVertical::GetHwnicStatistics(const std::string& name, hostnode::CounterTexts& counters) {
    const char* op = "GetHwnicStatistics";
    if (!Requestable(op, name)) {
        return;
    }
    // Lines are parsed into a local map and moved over only after a complete read, so a read that
    // breaks off leaves no partial counters behind. If no line yields a counter, the loop below
    // has nothing to move and `counters` gets no entry for this name.
    hostnode::CounterTexts read;
    if (ExporterTools::ReadLines(op, "probectl -e get /net/pNics/" + name + "/stats", 2, true,
                                 [&](const std::string& line) { hostnode::ParseHwnicStatsLine(name, line, read); }) ==
        ExporterTools::LinesResult::kRead) {
        for (auto& [counter, text] : read[name]) {
            counters[name][counter] = std::move(text);
        }
    }
}

void HyvHostNodeStatusVertical::GetQrkStatistics(const std::string& name, hostnode::CounterTexts& counters) {
    const char* op = "GetQrkStatistics";
    if (!Requestable(op, name)) {
        return;
    }
    // The map is only looked up here, not refreshed; a qrk-NIC that the last RefreshNetstackMap
    // did not list is logged and left without counters.
    auto stack = netstack_.find(name);
    if (stack == netstack_.end()) {
        HN_ERROR(kMissingTag)("[HyvHostNodeStatusVertical][%s] Unable to find netstack for intf %s", op, name.c_str());
        return;
    }
    // For "qrk0" in a stack named "stackA" the path becomes
    // /net/tcpip/instances/stackA/vNics/qrk0/stats.
    std::string command = "probectl -e get /net/tcpip/instances/" + stack->second + "/vNics/" + name + "/stats";
    char buffer[1024];
    // Unlike the physical NICs, which are read line by line, the output is taken in one piece into
    // this buffer and parsed as a whole. On -1 nothing is parsed and the name stays absent from
    // `counters`.
    int bytes = ExporterTools::Exec(command.c_str(), buffer, sizeof buffer);
    if (bytes == -1) {
        return;
    }
    hostnode::ParseQrkStats(name, buffer, bytes, counters);
}

namespace {

// The counter name trimmed and its text as a number; false (a failed conversion logged) when there is nothing to
// add.
bool CounterValue(const std::string& name, const std::string& text, bool indexed, std::string& counter,
                  int64_t& value) {
    const char* op = "Add_stat";
    counter = hostnode::TrimBlanks(name);
    // An empty text is how a counter that was not read arrives from SetInterfaceStatistics, so it
    // is passed over without a log entry. Only text that fails to convert is logged.
    if (counter.empty() || text.empty()) {
        return false;
    }
    int status = 0;
    value = hostnode::string_to_int(text, status);
    if (status != 0) {
        HN_ERROR(kParseTag)("[HyvHostNodeStatusVertical][%s] %s value not found for key \n", op, counter.c_str());
        // `indexed` affects nothing but the wording of this second message; the conversion is the
        // same for both forms of Add_stat.
        if (indexed) {
            HN_ERROR(kParseTag)("[HyvHostNodeStatusVertical][%s] Failed to add stat for key %s", op, counter.c_str());
        } else {
            HN_ERROR(kParseTag)("[HyvHostNodeStatusVertical][%s] Failed to add stat %s", op, counter.c_str());
        }
        return false;
    }
    return true;
}

}  // namespace

// Form for stores that take counters by name: each value is handed to the store at once. A
// negative result is logged and not passed on, so the remaining counters of the interface are
// still written.
void HyvHostNodeStatusVertical::Add_stat(const std::string& name, const std::string& text,
                                         const boost::shared_ptr<ITargetStatsStore>& store) {
    std::string counter;
    int64_t value = 0;
    if (!CounterValue(name, text, false, counter, value)) {
        return;
    }
    if (store->AddStat(counter, value, false) < 0) {
        HN_ERROR("errorCode:QEN12004")
        ("[HyvHostNodeStatusVertical][%s] Failed to add stat %s", "Add_stat", counter.c_str());
    }
}

// Form for stores that take all counters as one vector: the value goes into the slot that
// statIndex_ gives for the counter name. When it returns early, the slot keeps the -1 it was
// filled with by SetInterfaceStatistics.
void HyvHostNodeStatusVertical::Add_stat(const std::string& name, const std::string& text,
                                         std::vector<int64_t>& values) {
    std::string counter;
    int64_t value = 0;
    if (!CounterValue(name, text, true, counter, value)) {
        return;
    }
    auto index = statIndex_.find(counter);
    // The index is checked against the vector's real size because statIndex_ and the count from
    // GetStatCount are separate sources. With 9 slots, index 8 is accepted while 9 and -1 are
    // logged and dropped.
    if (index == statIndex_.end() || index->second < 0 || static_cast<size_t>(index->second) >= values.size()) {
        HN_ERROR("errorCode:QEN14018")("Failed to add stat for key %s", counter.c_str());
        return;
    }
    values[static_cast<size_t>(index->second)] = value;
}

// Writes one target per name, identified as alias:name, for example "dpu7:hwnic0". A name without
// an entry in `counters` gets error -5002, if the store has an error store, and the loop goes on
// with the next name.
void HyvHostNodeStatusVertical::SetInterfaceStatistics(const StorePtr& store, const std::vector<std::string>& names,
                                                       const hostnode::CounterTexts& counters,
                                                       const std::string& alias) {
    const char* op = "SetInterfaceStatistics";
    boost::shared_ptr<IErrorStore> errors = store->GetErrorStore();
    // Each number by itself: 1.4 and 3.0 take the indexed form, 2.3 does not.
    const bool indexed = mpMajorVersion > 2 || mpMinorVersion > 3;
    for (const std::string& name : names) {
        const std::string targetId = alias + ":" + name;
        auto texts = counters.find(name);
        if (texts == counters.end()) {
            if (errors) {
                errors->AddTargetError(targetId, kInterfaceType, "", "", -5002);
            }
            HN_ERROR(kMissingTag)
            ("[HyvHostNodeStatusVertical][%s] Unable to set stats for intf: %s\n", op, targetId.c_str());
            continue;
        }
        // Returns an empty string for a counter that the interface did not report, which both
        // forms of Add_stat skip.
        auto text = [&](const char* counter) {
            auto found = texts->second.find(counter);
            return found == texts->second.end() ? std::string() : found->second;
        };
        if (indexed) {
            // Every slot starts at -1, so counters that are missing or unreadable reach the store
            // as -1. In the by-name branch below they are simply not added.
            std::vector<int64_t> values(static_cast<size_t>(GetStatCount()), -1);
            boost::shared_ptr<ITargetStatsStore> target = store->GetTargetStatsStore(0, targetId, "");
            if (!target) {
                continue;
            }
            for (const char* counter : kWrittenCounters) {
                Add_stat(counter, text(counter), values);
            }
            target->AddStats(values, false);
        } else {
            boost::shared_ptr<ITargetStatsStore> target = store->GetTargetStatsStore(targetId, kInterfaceType, "", "");
            if (!target) {
                continue;
            }
            for (const char* counter : kWrittenCounters) {
                Add_stat(counter, text(counter), target);
            }
        }
    }
}

// Periodic collection, for OVERWRITE requests only. The order is fixed: the names and the netstack
// map must be complete before the counters are read, and the counters before they are written.
void HyvHostNodeStatusVertical::GetHostNodeInterfaceStatistics(PollStatType type, StorePtr store) {
    const char* op = "GetHostNodeInterfaceStatistics";
    if (type == PollStatType::SUMMATION) {
        HN_ERROR("errorCode:QEN12002")
        ("[HyvHostNodeStatusVertical][%s] Got Interface STatistics PULL request for SUMMATION StatType", op);
        return;
    }
    if (type != PollStatType::OVERWRITE) {
        HN_ERROR("errorCode:QEN12002")
        ("[HyvHostNodeStatusVertical][%s] Got Pull Request for unknown PollStatType\n", op);
        return;
    }
    // The alias is the first half of each target id, so without it no interface could be
    // identified.
    if (dpuAlias_.empty()) {
        HN_WARNING("Skip collecting periodic Interface stats, DPU alias cannot be empty");
        return;
    }
    AGG_LOG(aggsvc_log::kInfo)
        .put("[HyvHostNodeStatusVertical][%s] Collecting all overwrite interface statistics\n", op);
    std::vector<std::string> names;
    GetHwnicNames(names);
    RefreshNetstackMap(&names);
    hostnode::CounterTexts counters;
    GetInterfaceStatistics(names, counters);
    SetInterfaceStatistics(store, names, counters, dpuAlias_);
}

// Shared by both on-demand entry points; all it needs from a target is its targetId. Names are
// collected from every target first, then read and written in one pass as in the periodic
// collection. `logEveryTarget` decides whether a target is logged before the alias checks or only
// after passing them.
template <typename Target>
void HyvHostNodeStatusVertical::CollectOnDemand(const std::vector<boost::shared_ptr<Target>>& targets,
                                                const StorePtr& store, bool logEveryTarget) {
    const char* op = "GetOnDemandHostNodeInterfaceStatistics";
    std::vector<std::string> names;
    bool refreshed = false;
    for (const boost::shared_ptr<Target>& target : targets) {
        const std::string& id = target->targetId;
        if (logEveryTarget) {
            HN_VERBOSE("[HyvHostNodeStatusVertical][%s] OnDemand Host Node Intf Stats: target %s", op, id.c_str());
        }
        size_t colon = id.find(':');
        if (colon == std::string::npos) {
            HN_VERBOSE(
                "[HyvHostNodeStatusVertical][%s] Skip processing onDemand stats, DPU interface %s does not have "
                "dpuAlias",
                op, id.c_str());
            // This leaves the function, not just the loop step: names already gathered are dropped
            // and nothing is written for the request. The alias check below behaves the same way.
            return;
        }
        // Compares exactly the part before the first colon with the alias. For "dpu7:qrk0" the
        // colon is at 4, so "dpu7" is compared and substr(5) later gives "qrk0".
        if (id.compare(0, colon, dpuAlias_) != 0) {
            HN_VERBOSE(
                "[HyvHostNodeStatusVertical][%s] Skip processing onDemand stats, DPU interface %s does not match with "
                "DPU %s",
                op, id.c_str(), dpuAlias_.c_str());
            return;
        }
        if (!logEveryTarget) {
            HN_VERBOSE("[HyvHostNodeStatusVertical][%s] OnDemand Host Node Intf Stats: target %s", op, id.c_str());
        }
        names.push_back(id.substr(colon + 1));
        // The netstack map is refreshed at most once per request, at the first id containing
        // "qrk", and not at all when only physical NICs are asked for. Null is passed because the
        // names come from the targets.
        if (!refreshed && id.find("qrk") != std::string::npos) {
            RefreshNetstackMap(nullptr);
            refreshed = true;
        }
    }
    hostnode::CounterTexts counters;
    GetInterfaceStatistics(names, counters);
    SetInterfaceStatistics(store, names, counters, dpuAlias_);
}

void HyvHostNodeStatusVertical::GetOnDemandHostNodeInterfaceStatistics(
    const std::vector<boost::shared_ptr<TargetContext>>& targets, StorePtr store) {
    CollectOnDemand(targets, store, true);
}

void HyvHostNodeStatusVertical::GetOnDemandHostNodeInterfaceStatistics(
    const std::vector<boost::shared_ptr<TargetContextNew>>& targets, StorePtr store) {
    HN_VERBOSE("[HyvHostNodeStatusVertical][%s] Collecting on-demand interface statistics using new method.\n",
               "GetOnDemandHostNodeInterfaceStatistics");
    CollectOnDemand(targets, store, false);
}

// `rows` is replaced only after the listing was read completely; otherwise the caller keeps what
// it passed in. GetQrkInterfaces works the same way.
void HyvHostNodeStatusVertical::GetHwnicInterfaces(hostnode::HwnicRows& rows) {
    hostnode::HwnicRows listed;
    if (ExporterTools::ReadLines("GetHwnicInterfaces", "/sbin/nodecli network nic list", 2, false,
                                 [&](const std::string& row) { hostnode::ParseHwnicRow(row, listed); }) ==
        ExporterTools::LinesResult::kRead) {
        rows = std::move(listed);
    }
}

void HyvHostNodeStatusVertical::GetQrkInterfaces(hostnode::QrkRows& rows) {
    hostnode::QrkRows listed;
    if (ExporterTools::ReadLines("GetQrkInterfaces", "hyvcfg-qrknic -l", 1, true, [&](const std::string& row) {
            hostnode::ParseQrkRow(row, listed);
        }) == ExporterTools::LinesResult::kRead) {
        rows = std::move(listed);
    }
}

// Returns 1 on success and 0 on failure. A null list with status 0 counts as success and adds no
// switches, which GetQrknicStateMap tells apart from a failed call.
int HyvHostNodeStatusVertical::GetDVSList(std::vector<std::string>& switches) {
    void* list = nullptr;
    int status = VSQRK_GetSwitches(VSQRK_SWITCHES_DISTRIBUTED, &list);
    if (status != 0) {
        HN_ERROR(kSwitchTag)("Failed to get switch list, status_code %d", status);
        return 0;
    }
    if (list != nullptr) {
        const auto* bytes = static_cast<const uint8_t*>(list);
        // The list starts with a 32-bit count, and the entries begin at byte 8. Entry i is at 8 +
        // i * 81, so the third one (i = 2) starts at byte 170.
        uint32_t count = pyr::LoadField<uint32_t>(bytes);
        for (uint32_t i = 0; i < count; ++i) {
            switches.push_back(pyr::ReadFixedText(bytes + 8 + i * kSwitchEntrySize, kSwitchEntrySize));
        }
        // The list belongs to this function once the call has succeeded; the names have been
        // copied into `switches` by now.
        std::free(list);
    }
    return 1;
}

// Asks every distributed switch for its qrk-NIC states and merges them by name. A switch whose
// query fails is logged and skipped, so the map may cover only some of them.
void HyvHostNodeStatusVertical::GetQrknicStateMap(std::map<std::string, int32_t>& states) {
    std::vector<std::string> switches;
    if (GetDVSList(switches) == 0) {
        HN_WARNING("Failed to get DVSList");
        return;
    }
    if (switches.empty()) {
        HN_WARNING("Empty DVS list");
        return;
    }
    for (const std::string& dvs : switches) {
        HN_VERBOSE("dvs name %s", dvs.c_str());
        void* table = nullptr;
        int status = OVL2QRK_GetAllQrknicFSMState(dvs.c_str(), &table);
        if (status != 0) {
            HN_ERROR(kSwitchTag)("Failed to get qrk state info for dvs %s, status_code %d", dvs.c_str(), status);
            continue;
        }
        const auto* record = static_cast<const uint8_t*>(table);
        const uint8_t count = record[0];
        // The pointer to the entries sits right behind the one-byte count, at offset 1. That is
        // not aligned for a pointer, so it is read with LoadField instead of through a cast.
        const auto* entries = pyr::LoadField<const uint8_t*>(record + 1);
        for (uint8_t i = 0; i < count; ++i) {
            const uint8_t* entry = entries + i * OVL2QRK_QRK_ENTRY_SIZE;
            std::string name = pyr::ReadFixedText(entry, 16);
            int32_t state = pyr::LoadField<int32_t>(entry + OVL2QRK_QRK_STATE_OFFSET);
            HN_VERBOSE("qrkName %s, status %d", name.c_str(), state);
            // emplace does not overwrite, so when a name turns up on two switches the state from
            // the first one is kept.
            states.emplace(name, state);
        }
        // Names and states are copied out above, so nothing refers to the table after its release.
        // This has to stay behind the loop.
        OVL2QRK_ReleaseQRKTable(table);
    }
}

// Gathers three independent sources and hands them to FillInterfaces in one call. A source that
// fails leaves its container empty and does not stop the others, so FillInterfaces has to cope
// with listings that lack states and the reverse.
void HyvHostNodeStatusVertical::SetInterfaceInfo(NodeStatus& status) {
    hostnode::HwnicRows hwnics;
    GetHwnicInterfaces(hwnics);
    hostnode::QrkRows qrknics;
    GetQrkInterfaces(qrknics);
    std::map<std::string, int32_t> states;
    GetQrknicStateMap(states);
    hostnode::FillInterfaces(hwnics, qrknics, states, status);
}
