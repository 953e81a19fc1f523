/*
 * Turns polled flow records into IPFIX messages for one configuration profile. Apply takes the
 * settings and has the manager map the claimed vifs to the profile. AddRecords sorts records into
 * an event and an update table, with deltas against the counters saved at the flow's last export.
 * Export sends templates first, then the tables, and saves the new counters. A poll has to hand
 * over its records before Export, which also rolls the per-poll state over. Settings, tables and
 * saved counters share the profile mutex, which is released before manager calls that take the
 * manager mutex.
 */
#include "ipfix/TarnIpfixConfigProfile.h"

#include <algorithm>

#include "aggsvc/AggSvcLog.h"
#include "dfw/TarnRecords.h"
#include "ipfix/IpfixClock.h"
#include "ipfix/TarnIpfixCollectorConfig.h"
#include "ipfix/TarnIpfixConfigManager.h"
#include "ipfix/TarnIpfixPacket.h"
#include "ipfix/TarnIpfixRecord.h"
#include "platform/tarnfw/TarnIpfixExceptions.h"

namespace pyr::ipfix {

using dfw::TarnFlowRecord;
using quorin::pyr::firewall::LcpAppliedToMsg;
using quorin::pyr::firewall::LcpFirewallMsg;

namespace {

constexpr uint8_t kStateActive = 1;
constexpr uint8_t kStateDenied = 3;
constexpr uint8_t kFlagSloppy = 0x02;
constexpr uint8_t kDropKindReported = 0x80;
// With more events than this waiting, Export sends them at once instead of holding them for the
// poll on which events are due. Exactly 1000 still wait.
constexpr size_t kEventBatchLimit = 1000;
// Size of the IPFIX message header; a message no longer than this carries no records.
constexpr uint16_t kHeaderLength = 16;

// The kernel value minus the saved one, or the kernel value itself when the counter restarted.
template <typename T>
T Delta(T current, T saved) {
    // With 100 saved, a current 160 gives 60. A current 40 gives 40, where the unsigned
    // subtraction would wrap to a huge count.
    return current < saved ? current : current - saved;
}

// A table maps template types to flows by id, so the flows are summed per type; the outer map's
// size would only count the types.
size_t RecordCount(const CTarnIpfixModule::Table& table) {
    size_t count = 0;
    for (const auto& type : table) count += type.second.size();
    return count;
}

}  // namespace

CTarnIpfixModule::CTarnIpfixModule(CTarnIpfixConfigProfile& profile) : profile_(profile) {
    AGG_LOG(aggsvc_log::kVerbose)
        .put("ipfix:>>> %s ctor: for profile %s", "CTarnIpfixModule", profile_.uuidText_.c_str());
}

CTarnIpfixModule::~CTarnIpfixModule() {
    AGG_LOG(aggsvc_log::kVerbose)
        .put("ipfix:<<< %s dtor: for profile %s", "~CTarnIpfixModule", profile_.uuidText_.c_str());
    Clear();
}

// Both 10 and 28 select the IPv6 template. Any other family, like a null record, yields
// kIpfixTemplateTypeNone, on which AddRecords skips the record.
int CTarnIpfixModule::GetTemplateType(const TarnFlowRecord* record) {
    if (record == nullptr) {
        AGG_LOG(aggsvc_log::kWarning).put("ipfix:GetTemplateType: Invalid input");
        return kIpfixTemplateTypeNone;
    }
    switch (record->Family()) {
        case 2:
            return kIpfixTemplateTypeV4;
        case 10:
        case 28:
            return kIpfixTemplateTypeV6;
        default:
            return kIpfixTemplateTypeNone;
    }
}

// Runs with the profile mutex held, and can be called several times per poll for different vifs.
// The filters come before the lookup in previous_, so a filtered record leaves its flow's saved
// entry there, to age in consolidateSentRecords as if the flow had not been seen.
void CTarnIpfixModule::AddRecords(const TarnFlowRecord* records, uint32_t count, size_t bytes, const std::string& vif,
                                  uint32_t timeoutSeconds) {
    if (!profile_.FindCollectorConfig()) {
        AGG_LOG(aggsvc_log::kVerbose)
            .put("ipfix:No collector config found for this profile: %s. Ignored action", profile_.uuidText_.c_str());
        return;
    }
    AGG_LOG(aggsvc_log::kVerbose).put("ipfix:AddRecords() flowCount: %d for %s", static_cast<int>(count), vif.c_str());
    int unsupported = 0, zeroRule = 0, sloppy = 0, allowDrop = 0;
    time_t now = IpfixNow();
    // Null records get a length of 0, so the cursor has no bytes to read whatever count says.
    dfw::FlowRecordCursor cursor(records, records == nullptr ? 0 : bytes, count);
    for (; !cursor.Done(); cursor.Next()) {
        const TarnFlowRecord& record = cursor.Record();
        uint64_t flowId = record.FlowId();
        uint64_t packets[2] = {record.PacketsIn(), record.PacketsOut()};
        uint64_t octets[2] = {record.BytesIn(), record.BytesOut()};
        if (packets[0] + packets[1] + octets[0] + octets[1] == 0) {
            AGG_LOG(aggsvc_log::kVerbose)
                .put("ipfix:Record id (%lu) has zero pkt/byte. Ignored", static_cast<unsigned long>(flowId));
            continue;
        }
        int type = GetTemplateType(&record);
        if (type == kIpfixTemplateTypeNone) {
            ++unsupported;
            if (record.RuleId() == 0) ++zeroRule;
            continue;
        }
        if (record.RuleId() == 0) {
            ++zeroRule;
            continue;
        }
        if (record.Protocol() == kProtocolTcp && (record.Flags() & kFlagSloppy) != 0) {
            ++sloppy;
            continue;
        }
        // A denied flow is reported only if its rule action has the 0x80 bit set; without it the
        // record is counted as allow-drop and skipped.
        if (record.State() == kStateDenied && (record.RuleAction() & kDropKindReported) == 0) {
            ++allowDrop;
            continue;
        }
        SentEntry saved;
        bool isNew = true;
        auto previous = previous_.find(flowId);
        if (previous != previous_.end()) {
            // Moving the entry to thisPoll_ marks the flow as seen: a second record with this id
            // no longer finds it in previous_ and is dropped as a duplicate. The entry keeps its
            // old counters until ExportTable writes new ones, so when a poll exports nothing for
            // the flow, the next delta covers that traffic too.
            saved = previous->second;
            thisPoll_.emplace(flowId, saved);
            previous_.erase(previous);
            isNew = false;
        } else if (thisPoll_.count(flowId) != 0) {
            AGG_LOG(aggsvc_log::kWarning)
                .put("ipfix:Found duplicate flow for id (%lu) in this poll. Ignored.",
                     static_cast<unsigned long>(flowId));
            continue;
        }
        uint64_t packetDeltas[2], octetDeltas[2];
        uint32_t retransmissionDeltas[2] = {0, 0};
        for (int d = 0; d < 2; ++d) {
            packetDeltas[d] = Delta(packets[d], saved.packets[d]);
            octetDeltas[d] = Delta(octets[d], saved.octets[d]);
        }
        if (record.Protocol() == kProtocolTcp) {
            retransmissionDeltas[0] = Delta(record.TcpRetransIn(), saved.retransmissions[0]);
            retransmissionDeltas[1] = Delta(record.TcpRetransOut(), saved.retransmissions[1]);
        }
        // A flow that is not in the active state is an event at once, whatever the timeout. An
        // active flow is an event when it has no saved entry, and otherwise an update once its
        // timeout has passed.
        if (record.State() != kStateActive) {
            InsertRecord(eventTable_, type, flowId,
                         CTarnIpfixRecord(record, vif, packetDeltas, octetDeltas, retransmissionDeltas, false));
        } else if (!isNew) {
            // With a timeout of 300, a flow last exported at 1000 adds nothing at 1299 and is
            // inserted at 1300, its deltas covering the whole time since 1000.
            if (now - saved.exported >= static_cast<time_t>(timeoutSeconds)) {
                InsertRecord(updateTable_, type, flowId,
                             CTarnIpfixRecord(record, vif, packetDeltas, octetDeltas, retransmissionDeltas, true));
            }
        } else {
            InsertRecord(eventTable_, type, flowId,
                         CTarnIpfixRecord(record, vif, packetDeltas, octetDeltas, retransmissionDeltas, false));
        }
    }
    if (cursor.Broken()) {
        AGG_LOG(aggsvc_log::kWarning)
            .put("ipfix:Malformed flow record %u of %u for %s; the rest of its records are skipped", cursor.Index(),
                 count, vif.c_str());
    }
    if (unsupported != 0 || zeroRule != 0) {
        AGG_LOG(aggsvc_log::kVerbose)
            .put("ipfix:Skipped unsupported type flows: %d, zero rule ID flows: %d", unsupported, zeroRule);
    }
    if (sloppy != 0) {
        AGG_LOG(aggsvc_log::kVerbose).put("ipfix:Skipped sloppy flows: %d", sloppy);
    }
    if (allowDrop != 0) {
        AGG_LOG(aggsvc_log::kVerbose).put("ipfix:Skipped allow-drop flows: %d", allowDrop);
    }
}

// Events may wait over several polls while the flow's saved counters stay unchanged, so a newer
// record already includes the older one's traffic and replaces it: 100 packets, then 150, must go
// out as 150, not 250. A denied record first takes in the waiting one through Merge.
void CTarnIpfixModule::InsertRecord(Table& table, int type, uint64_t flowId, CTarnIpfixRecord record) {
    auto& flows = table[type];
    auto it = flows.find(flowId);
    if (it == flows.end()) {
        flows.emplace(flowId, std::move(record));
        return;
    }
    if (record.Values().firewallEvent == kFirewallEventDenied) record.Merge(it->second);
    it->second = std::move(record);
}

// Called once per poll, with the profile mutex held and after the poll's AddRecords calls. Updates
// go out on each call that gets past the checks, while events may be held back for batching.
void CTarnIpfixModule::Export(uint32_t domain) {
    std::shared_ptr<CTarnIpfixCollectorConfig> config = profile_.FindCollectorConfig();
    if (!config) {
        AGG_LOG(aggsvc_log::kWarning)
            .put("ipfix:No collector config found for this profile: %s. Ignored export action",
                 profile_.uuidText_.c_str());
        // This drops the saved counters too, so once a collector configuration is found again,
        // each flow starts as new with its full counts.
        Clear();
        return;
    }
    if (!profile_.IsInUse()) {
        AGG_LOG(aggsvc_log::kVerbose)
            .put("ipfix:This profile is not being used: %s. Ignored export action", profile_.uuidText_.c_str());
        // Unlike the case without a collector, the tables and saved counters are kept here.
        return;
    }
    SendTemplates(*config, domain);
    // Must run before ExportTable, which writes fresh entries to previous_. In the reverse order,
    // the old entry in thisPoll_ would win over the fresh one, and traffic already sent would be
    // counted again in the next delta.
    consolidateSentRecords();
    ExportTable(*config, Which::kUpdate, domain);
    ++pollCounter_;
    size_t events = RecordCount(eventTable_);
    // An interval of 0 (never set) exports every poll rather than dividing by it.
    uint8_t interval = IpfixPollInterval();
    // An interval of 20 gives n = 3, so events go out on every third poll. An interval of 45 gives
    // n = 1, which means every poll.
    uint32_t n = interval == 0 ? 0 : 60u / interval;
    if (n <= 1 || pollCounter_ % n == 0 || events > kEventBatchLimit) {
        ExportTable(*config, Which::kEvent, domain);
    }
}

// What is left in previous_ had no accepted record in this poll. An entry of age 0 survives two
// such polls, reaching age 2, and is dropped on the third; if the flow then returns, it counts as
// new. ExportTable sets the age back to 0.
void CTarnIpfixModule::consolidateSentRecords() {
    size_t old = previous_.size();
    size_t kept = 0;
    for (auto& entry : previous_) {
        if (entry.second.age < 2) {
            ++entry.second.age;
            thisPoll_.insert(entry);
            ++kept;
        }
    }
    // Swapping with the emptied map makes this poll's entries the baseline for the next one and
    // leaves thisPoll_ empty, as the duplicate check needs.
    previous_.clear();
    previous_.swap(thisPoll_);
    AGG_LOG(aggsvc_log::kVerbose)
        .put("%s Old: %d, Kept: %d, New:%d", "consolidateSentRecords", static_cast<int>(old), static_cast<int>(kept),
             static_cast<int>(previous_.size()));
}

void CTarnIpfixModule::ExportTable(CTarnIpfixCollectorConfig& config, Which which, uint32_t domain) {
    Table& table = which == Which::kUpdate ? updateTable_ : eventTable_;
    size_t size = RecordCount(table);
    if (size == 0) return;
    AGG_LOG(aggsvc_log::kVerbose)
        .put(which == Which::kUpdate ? "ipfix:Export(domain: %d) Update table size: %d"
                                     : "ipfix:Export(domain: %d) Event table size: %d",
             static_cast<int>(domain), static_cast<int>(size));
    sendRecords(config, table, domain);
    time_t now = IpfixNow();
    for (const auto& type : table) {
        for (const auto& flow : type.second) {
            // The old entry goes in every case, but only active events get a new one. A flow whose
            // last record was not active leaves no entry, so a later record with the same id
            // starts as new.
            previous_.erase(flow.first);
            const CTarnIpfixRecord& record = flow.second;
            if (!record.IsActiveEvent()) continue;
            const IpfixRecordValues& values = record.Values();
            SentEntry& entry = previous_[flow.first];
            entry.exported = now;
            for (int d = 0; d < 2; ++d) {
                // These totals are the baseline of the next deltas: after 150 packets are saved
                // here, a kernel count of 200 yields 50.
                entry.packets[d] = values.cumulativePackets[d];
                entry.octets[d] = values.cumulativeOctets[d];
                entry.retransmissions[d] = values.cumulativeRetransmissions[d];
            }
            entry.age = 0;
        }
    }
    table.clear();
}

// Packs the table into as few messages as AddRecord allows. Returns the result of the last send, 0
// if nothing was sent, or the exception's code.
int CTarnIpfixModule::sendRecords(CTarnIpfixCollectorConfig& config, const Table& table, uint32_t domain) {
    static const char kName[] = "sendRecords";
    AGG_LOG(aggsvc_log::kVerbose)
        .put("ipfix:%s domain(%u), table size(%u)", kName, domain, static_cast<unsigned>(table.size()));
    int result = 0;
    CTarnIpfixPacket packet(profile_.templateV4_.get(), profile_.templateV6_.get());
    auto send = [&]() {
        result = config.Send(packet.GetMessage(), packet.GetMessageLength(), false, domain);
        packet.Reset();
    };
    try {
        for (const auto& type : table) {
            for (const auto& flow : type.second) {
                const CTarnIpfixRecord& record = flow.second;
                for (int direction = 0; direction < 2; ++direction) {
                    // A flow yields up to two IPFIX records, one per direction. A direction
                    // without packets is left out, except for a created event, which reports both.
                    if (record.Values().cumulativePackets[direction] == 0 &&
                        record.Values().firewallEvent != kFirewallEventCreated) {
                        AGG_LOG(aggsvc_log::kVerbose)
                            .put("ipfix:%s idx(%d) zero total packet cnt. Ignored.", kName, direction);
                        continue;
                    }
                    try {
                        packet.AddRecord(type.first, direction, record, domain);
                    } catch (const TarnFirewall::CIpfixPacketFullException&) {
                        AGG_LOG(aggsvc_log::kVerbose)
                            .put("ipfix:%s full packet len(%u)", kName,
                                 static_cast<unsigned>(packet.GetMessageLength()));
                        // The full message goes out and the same record is tried again in the
                        // emptied packet. A second full exception would not reach this inner
                        // handler, so a single record has to fit into an empty message.
                        send();
                        packet.AddRecord(type.first, direction, record, domain);
                    }
                }
            }
        }
        if (packet.GetMessageLength() > kHeaderLength) {
            AGG_LOG(aggsvc_log::kVerbose)
                .put("ipfix:%s packet len(%u)", kName, static_cast<unsigned>(packet.GetMessageLength()));
            send();
        }
    } catch (const TarnFirewall::CTarnFWException& e) {
        AGG_LOG(aggsvc_log::kWarning).put("ipfix:error %d: %s", e.retcode(), e.what());
        return e.retcode();
    }
    return result;
}

// Collectors need the templates to decode data records, so Export calls this before sending a
// table. The true passed to Send marks a template message; sendRecords passes false.
void CTarnIpfixModule::SendTemplates(CTarnIpfixCollectorConfig& config, uint32_t domain) {
    CTarnIpfixPacket packet(profile_.templateV4_.get(), profile_.templateV6_.get());
    packet.AddTemplates(domain);
    config.Send(packet.GetMessage(), packet.GetMessageLength(), true, domain);
}

void CTarnIpfixModule::Clear() {
    updateTable_.clear();
    eventTable_.clear();
    previous_.clear();
    thisPoll_.clear();
}

void CTarnIpfixModule::Dump() const {
    AGG_LOG(aggsvc_log::kInfo)
        .put("IpfixModule::Dump(): UpdateTable size(%u), EventTable size(%u)",
             static_cast<unsigned>(updateTable_.size()), static_cast<unsigned>(eventTable_.size()));
}

// The module's constructor and destructor log uuidText_ through the profile reference, so module_
// must stay declared after uuidText_ in the class.
CTarnIpfixConfigProfile::CTarnIpfixConfigProfile(const dfw::uuid_& uuid, CTarnIpfixConfigManager& manager)
    : manager_(manager), uuid_(uuid), uuidText_(UuidText(uuid)), module_(*this) {
    AGG_LOG(aggsvc_log::kVerbose).put("ipfix:>>> %s ctor: uuid %s", "CTarnIpfixConfigProfile", uuidText_.c_str());
}

CTarnIpfixConfigProfile::~CTarnIpfixConfigProfile() {
    AGG_LOG(aggsvc_log::kVerbose).put("ipfix:<<< %s dtor: uuid %s", "~CTarnIpfixConfigProfile", uuidText_.c_str());
}

// Returns 3, with nothing changed, for a message without content or with another uuid, and 0
// otherwise. Fields absent from the message keep their values. The profile must already be owned
// by a shared_ptr, because shared_from_this is used below.
int CTarnIpfixConfigProfile::Apply(const LcpFirewallMsg& message) {
    if (!message.has_ipfix_dfw_config()) {
        AGG_LOG(aggsvc_log::kWarning).put("ipfix:Ipfix config message has no content.");
        return 3;
    }
    const auto& config = message.ipfix_dfw_config();
    if (!config.has_uuid() || ToUuid(config.uuid()) != uuid_) {
        AGG_LOG(aggsvc_log::kError).tag("errorCode:QEN11003").put("UUID not matching: %s.", uuidText_.c_str());
        return 3;
    }
    bool priorityChanged = false;
    bool appliedToPresent = config.has_applied_to();
    {
        // Kept apart from the poll thread's record hand-over and export of this profile.
        Locks::ScopedLock lock(mutex_);
        if (config.has_active_timeout() && config.active_timeout() != activeTimeout_) {
            AGG_LOG(aggsvc_log::kInfo)
                .put("ipfix:Active Flow Export Timeout changed from %d to %d minutes", static_cast<int>(activeTimeout_),
                     static_cast<int>(config.active_timeout()));
            activeTimeout_ = config.active_timeout();
        }
        if (config.has_observation_domain_id() && config.observation_domain_id() != observationDomainId_) {
            AGG_LOG(aggsvc_log::kInfo)
                .put("ipfix:Observation domain ID changed from %d to %d", static_cast<int>(observationDomainId_),
                     static_cast<int>(config.observation_domain_id()));
            observationDomainId_ = config.observation_domain_id();
        }
        if (config.has_priority() && config.priority() != priority_) {
            AGG_LOG(aggsvc_log::kInfo)
                .put("ipfix:Priority changed from %d to %d", static_cast<int>(priority_),
                     static_cast<int>(config.priority()));
            priority_ = config.priority();
            priorityChanged = true;
        }
        // The module looks the collector up by this uuid on each use, so a change takes effect at
        // the next AddRecords or Export.
        if (config.has_collector_config_uuid()) {
            collectorConfigUuid_ = ToUuid(config.collector_config_uuid());
            AGG_LOG(aggsvc_log::kInfo).put("ipfix:Collector Config UUID %s", UuidText(collectorConfigUuid_).c_str());
        }
        if (!templateV4_) templateV4_ = std::make_unique<CTarnIpfixTemplateV4>();
        if (!templateV6_) templateV6_ = std::make_unique<CTarnIpfixTemplateV6>();
        const auto* params = config.has_template_params() ? &config.template_params() : nullptr;
        // Templates are created once but initialised again by each accepted message, with null
        // when it has no parameters. Packets use them through raw pointers, so this must stay
        // under the mutex that Export holds.
        templateV4_->Init(params);
        templateV6_->Init(params);
        if (appliedToPresent) {
            appliedTo_ = config.applied_to();
            AGG_LOG(aggsvc_log::kVerbose).put("ipfix:Applied_to vif size %d", appliedTo_.vif_names_size());
        }
        if (config.has_apply_to_all()) applyAll_ = config.apply_to_all();
    }
    // The manager's operations take the manager mutex: never called with the profile mutex held.
    if (config.has_apply_to_all()) {
        manager_.ApplyGlobalProfile(shared_from_this());
    } else if (appliedToPresent || priorityChanged) {
        UpdateVifs();
    }
    return 0;
}

// Works on the caller's copy of applied_to, without the profile mutex. Ports and containers that
// resolve to no vif are left out, and a vif claimed in two ways appears twice.
std::vector<std::string> CTarnIpfixConfigProfile::ClaimedVifs(const LcpAppliedToMsg& appliedTo) {
    // The same vifs whether one vif is added or the map is rebuilt: named vifs, the ports' and the containers'.
    std::vector<std::string> vifs(appliedTo.vif_names().begin(), appliedTo.vif_names().end());
    for (const auto& port : appliedTo.logical_switch_ports()) {
        std::string vif;
        if (manager_.GetLogicalSwitchPortTable().GetLogicalSwitchPortVif(ToUuid(port), vif)) vifs.push_back(vif);
    }
    for (const auto& container : appliedTo.containers()) {
        dfw::uuid_ id = ToUuid(container);
        if (!manager_.GetContainerTable().GetContainerVifs(id, vifs)) {
            AGG_LOG(aggsvc_log::kVerbose).put("ipfix:cannot find vifs in container: %s", UuidText(id).c_str());
        }
    }
    return vifs;
}

// IsApplyAll and GetAppliedTo each release the profile mutex before returning, so none is held
// when the manager is called. The result is 0 even if the manager refuses the update, which shows
// only in the log.
int CTarnIpfixConfigProfile::UpdateVifs() {
    if (IsApplyAll()) {
        manager_.ApplyGlobalProfile(shared_from_this());
        return 0;
    }
    std::vector<std::string> vifs = ClaimedVifs(GetAppliedTo());
    if (vifs.empty()) return 0;
    if (manager_.UpdateVifsForProfile(vifs, shared_from_this())) {
        AGG_LOG(aggsvc_log::kVerbose)
            .put("ipfix:Updated %d vifs for profile %s.", static_cast<int>(vifs.size()), uuidText_.c_str());
    } else {
        AGG_LOG(aggsvc_log::kVerbose).put("ipfix:Update Vif Profile failed for profile %s.", uuidText_.c_str());
    }
    return 0;
}

// Resolves ports and containers on each call, so the answer follows the current tables. It takes
// only profile and table mutexes, which the lock order permits under the manager mutex.
bool CTarnIpfixConfigProfile::CoversVif(const std::string& vif) {
    if (IsApplyAll()) return true;
    std::vector<std::string> vifs = ClaimedVifs(GetAppliedTo());
    return std::find(vifs.begin(), vifs.end(), vif) != vifs.end();
}

// Reads the uuid without locking, because the module calls this from AddRecords and Export with
// the profile mutex already held. Returns null when no configuration is found.
std::shared_ptr<CTarnIpfixCollectorConfig> CTarnIpfixConfigProfile::FindCollectorConfig() {
    return manager_.GetCollectorManager().GetCollectorConfig(collectorConfigUuid_);
}

void CTarnIpfixConfigProfile::AddRecords(const TarnFlowRecord* records, uint32_t count, size_t bytes,
                                         const std::string& vif) {
    Locks::ScopedLock lock(mutex_);
    // The setting is in minutes and the module compares seconds: 5 becomes 300.
    module_.AddRecords(records, count, bytes, vif, activeTimeout_ * 60);
}

void CTarnIpfixConfigProfile::Export() {
    Locks::ScopedLock lock(mutex_);
    // A profile whose every Apply was refused has no templates to build messages with.
    if (!templateV4_ || !templateV6_) return;
    module_.Export(observationDomainId_);
}

void CTarnIpfixConfigProfile::Dump() {
    Locks::ScopedLock lock(mutex_);
    AGG_LOG(aggsvc_log::kInfo)
        .put("IpfixConfigProfile::Dump(): Profile uuid(%s), isUsed(%d), isApplyAll(%d)", uuidText_.c_str(),
             IsInUse() ? 1 : 0, applyAll_ ? 1 : 0);
    module_.Dump();
}

uint32_t CTarnIpfixConfigProfile::GetPriority() {
    Locks::ScopedLock lock(mutex_);
    return priority_;
}

uint32_t CTarnIpfixConfigProfile::GetActiveTimeout() {
    Locks::ScopedLock lock(mutex_);
    return activeTimeout_;
}

uint32_t CTarnIpfixConfigProfile::GetObservationDomainId() {
    Locks::ScopedLock lock(mutex_);
    return observationDomainId_;
}

dfw::uuid_ CTarnIpfixConfigProfile::GetCollectorConfigUuid() {
    Locks::ScopedLock lock(mutex_);
    return collectorConfigUuid_;
}

bool CTarnIpfixConfigProfile::IsApplyAll() {
    Locks::ScopedLock lock(mutex_);
    return applyAll_;
}

// Returns a copy, so the caller can walk it and query the manager's tables without the profile
// mutex while Apply replaces the original.
LcpAppliedToMsg CTarnIpfixConfigProfile::GetAppliedTo() {
    Locks::ScopedLock lock(mutex_);
    return appliedTo_;
}

// Empty until the first accepted Apply creates the templates.
std::map<int, bool> CTarnIpfixConfigProfile::GetEnabledFieldsV4() {
    Locks::ScopedLock lock(mutex_);
    return templateV4_ ? templateV4_->GetEnabledFields() : std::map<int, bool>();
}

}  // namespace pyr::ipfix
