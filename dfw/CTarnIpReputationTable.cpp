/*
 * Keeps packet counts for flows of malicious IPv4 addresses, grouped by address and VM, and
 * publishes the number of such pairs to the configuration database. AddRecords judges each flow
 * record allowed or dropped and considers only those flagged malicious, GetRecords copies entries
 * out, and Purge removes flows that were marked as reported. SetKeeldbClient supplies the client
 * and a new record id; without a client updateStats returns before building anything. tableMutex
 * guards the entries, the client holder and the id, while the last addition time is atomic and can
 * be read without it.
 */
#include "dfw/CTarnIpReputationTable.h"

#include <boost/uuid/uuid_io.hpp>
#include <chrono>
#include <list>
#include <new>
#include <stdexcept>

#include "core/Locks.h"
#include "dfw/DfwLog.h"
#include "keeldb/KeelDbClientExporter.h"
#include "platform/uuids/UuidGenerator.h"
#include "proto/keeldb.pb.h"

namespace pyr::dfw {
namespace {

// Lock order: the creation mutex alone; the table mutex before the configuration-database client's locks.
Locks::Mutex creationMutex;
Locks::Mutex tableMutex;
CTarnIpReputationTable* instance = nullptr;

// The wall clock, so times can step backwards when the system time is set; CollectFlows checks for
// that before it subtracts.
uint64_t RealNowMs() {
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

// Atomic, so the clock can be swapped while another thread calls NowMs.
std::atomic<uint64_t (*)()> nowClock{&RealNowMs};

constexpr uint32_t kModuleId = 7;
constexpr uint16_t kVdbId = 1;

}  // namespace

// Drops the spaces, splits at the first dash and regroups the digits: "42 1c 0a 0b 0c 0d 0e 0f-5d
// 6e 11 22 33 44 55 66" becomes "421c0a0b-0c0d-0e0f-5d6e-112233445566". Later dashes are dropped
// and their text joins the second group, so an id already in canonical form has only 8 characters
// in the first group and throws.
std::string FormatVmUuid(const std::string& vmId) {
    std::string first, second;
    std::string* group = &first;
    for (char c : vmId) {
        if (c == ' ') {
            continue;
        }
        if (c == '-') {
            group = &second;
            continue;
        }
        *group += c;
    }
    // These minimum lengths fill the 8, 4 and 4 character pieces cut below and keep each substr
    // start inside its string.
    if (first.size() < 12 || second.size() < 4) {
        throw std::out_of_range("FormatVmUuid: VM id \"" + vmId + "\" is too short");
    }
    return first.substr(0, 8) + "-" + first.substr(8, 4) + "-" + first.substr(12) + "-" + second.substr(0, 4) + "-" +
           second.substr(4);
}

CTarnIpReputationTable* CTarnIpReputationTable::GetInstance() {
    Locks::ScopedLock lock(creationMutex);
    if (instance == nullptr) {
        instance = new CTarnIpReputationTable();
    }
    return instance;
}

void CTarnIpReputationTable::SetClockForTest(uint64_t (*nowMs)()) { nowClock = nowMs != nullptr ? nowMs : &RealNowMs; }

uint64_t CTarnIpReputationTable::NowMs() { return nowClock.load()(); }

std::string CTarnIpReputationTable::RecordId() const {
    Locks::ScopedLock lock(tableMutex);
    return recordId_;
}

void CTarnIpReputationTable::ResetForTest() {
    Locks::ScopedLock lock(tableMutex);
    entries_.clear();
    lastAdditionTime_ = 0;
    holder_.reset();
    recordId_.clear();
    recordIdHalves_[0] = recordIdHalves_[1] = 0;
    channelUp_ = false;
}

void CTarnIpReputationTable::SetKeeldbClient(const boost::shared_ptr<pyr::keeldb::KeelDbClientExporter>& holder) {
    {
        // Stored even when null or without a client, which detaches the table: updateStats then
        // has nothing to publish to.
        Locks::ScopedLock lock(tableMutex);
        holder_ = holder;
    }
    if (!holder || !holder->client_) {
        DFW_LOG(dfw_log::kWarning).put("%s invalid keeldb client.", "SetKeeldbClient");
        return;
    }
    const boost::shared_ptr<pyr::keeldb::KeelDbClient>& client = holder->client_;
    // The callbacks run on the client's thread under its locks: they only log and never touch the entries.
    client->AddChannelStatusCallback([this](bool up) {
        // exchange returns the previous state, so only a change is logged. The flag starts false,
        // so a first DOWN is silent and a first UP is logged.
        if (channelUp_.exchange(up) != up) {
            DFW_LOG(dfw_log::kInfo)
                .put(up ? "%s KeelDbChannel status is UP." : "%s KeelDbChannel status is DOWN.", "ConnectionStatus");
        }
    });
    bool registered = client->RegisterMonitorCallback(
        kModuleId,
        [](const quorin::pyr::keeldb::MonitorUpdateMsg& update) {
            if (!update.has_value()) {
                DFW_LOG(dfw_log::kInfo).put("%s Received monitor response without a value", "monitorCallback");
            }
        },
        [] { DFW_LOG(dfw_log::kVerbose).put("Receive keeldb monitor barrier"); }, kVdbId);
    // A failed registration does not end the set-up: the monitor is still configured and the
    // record id below still created.
    if (!registered) {
        DFW_LOG_ERROR("QEN11006").put("Unable to register Keel client callback");
    }
    if (!client->ConfigureMonitor({}, {}, kModuleId, kVdbId)) {
        DFW_LOG_ERROR("QEN11006").put("Unable to configure Keel client monitor");
    }
    boost::uuids::uuid id = pyr::uuids::UuidGenerator<pyr::policy::threading::Lockless>()();
    // Packs the 16 bytes into two integers, first byte highest: bytes 00 to 0f give
    // 0x0001020304050607 and 0x08090a0b0c0d0e0f. updateStats sends the first as hi and the second
    // as lo.
    uint64_t halves[2] = {0, 0};
    for (size_t i = 0; i < 16; ++i) {
        halves[i / 8] = (halves[i / 8] << 8) | id.data[i];
    }
    // The text and both halves change under one lock, so a published event never mixes the halves
    // of two ids.
    Locks::ScopedLock lock(tableMutex);
    recordId_ = boost::uuids::to_string(id);
    recordIdHalves_[0] = halves[0];
    recordIdHalves_[1] = halves[1];
}

void CTarnIpReputationTable::AddRecords(const TarnFlowRecord* records, int32_t count, const char* vmId) {
    if (vmId == nullptr || vmId[0] == '\0') {
        return;
    }
    // An id that is too short throws here, before any record is read, so the table stays
    // unchanged.
    std::string vm = FormatVmUuid(vmId);
    DFW_LOG(dfw_log::kVerbose).put("AddIpReputationRecords count: %d for %s", count, vm.c_str());
    // A negative count is treated as 0, since the cast alone would turn it into a huge length.
    FlowRecordCursor cursor(records, count < 0 ? 0 : static_cast<uint32_t>(count));
    for (; !cursor.Done(); cursor.Next()) {
        const TarnFlowRecord& record = cursor.Record();
        uint8_t state = record.State();
        // One record that fails this test ends the batch: those after it are not read, while those
        // already taken stay in the table.
        if (record.RuleId() == 0 || record.FlowId() == 0 || state > 8) {
            DFW_LOG_ERROR("QEN11004")
                .put("Returning ipFlowRecord curr count: %d total flow count %d", static_cast<int>(cursor.Index()),
                     count);
            break;
        }
        uint8_t action = record.RuleAction();
        uint8_t stateAction = record.StateAction();
        bool blocked = (record.Flags() & tarn_flow::kFlagBlocked) != 0;
        bool allowed = false, dropped = false;
        // The first matching test decides. Active and ended flows go by the blocked flag, and a
        // dropped state speaks for itself. For other states bit 0x01 of the action comes before
        // 0x80, so action 0x81 with state action 2 is dropped and with 1 allowed. With neither bit
        // set, state action 0 allows, 1 drops, and a value such as 3 sets neither verdict.
        if (state == tarn_flow::kStateActive || state == tarn_flow::kStateEnded) {
            dropped = blocked;
            allowed = !blocked;
        } else if (state == tarn_flow::kStateDropped) {
            dropped = true;
        } else if (action & 0x01) {
            allowed = stateAction != 2;
            dropped = stateAction == 2;
        } else if (action & 0x80) {
            dropped = true;
        } else if (stateAction == 1) {
            dropped = true;
        } else {
            allowed = stateAction == 0;
        }
        uint8_t malicious = record.Malicious();
        if ((malicious & (tarn_flow::kMaliciousSrc | tarn_flow::kMaliciousDst)) == 0) {
            continue;
        }
        // Only a record the table takes uses the time; most records are not malicious.
        uint64_t now = NowMs();
        auto logSide = [&](bool source) {
            DFW_LOG(dfw_log::kVerbose)
                .put(
                    "IP reputation src/dst: ipv4=src:%u dest:%u mask=%u threat mask=%u reputation_score=%u"
                    "action:allow%u drop%u stateAction %u actionflag %u malicious %s",
                    record.SrcIpv4(), record.DstIpv4(), source ? record.SrcMask() : record.DstMask(),
                    source ? record.SrcThreatMask() : record.DstThreatMask(),
                    source ? record.SrcScore() : record.DstScore(), unsigned(allowed), unsigned(dropped), stateAction,
                    action, source ? "src" : "dst");
            DFW_LOG(dfw_log::kVerbose)
                .put("IP reputation flow hdr id: %u, pkt count: %u %u timeout %u currtime %lu protocol %u",
                     static_cast<uint32_t>(record.FlowId()), static_cast<uint32_t>(record.PacketsIn()),
                     static_cast<uint32_t>(record.PacketsOut()), record.Timeout(), now, record.Protocol());
        };
        if (malicious & tarn_flow::kMaliciousDst) {
            logSide(false);
        }
        if (malicious & tarn_flow::kMaliciousSrc) {
            logSide(true);
        }
        // The source wins when both sides are flagged: both are logged above, but the record is
        // filed under the source address alone.
        bool source = (malicious & tarn_flow::kMaliciousSrc) != 0;
        uint32_t address = source ? record.SrcIpv4() : record.DstIpv4();
        uint32_t threatMask = source ? record.SrcThreatMask() : record.DstThreatMask();

        uint64_t packets = record.PacketsIn() + record.PacketsOut();
        // The packets of both directions go to one side: 3 in and 4 out count as 7 allowed or 7
        // blocked. A record with neither verdict adds 0 to both.
        uint64_t newAllowed = allowed ? packets : 0;
        uint64_t newBlocked = !allowed && dropped ? packets : 0;
        lastAdditionTime_ = now;

        // Taken for each malicious record rather than for the batch, so readers can get in between
        // records.
        Locks::ScopedLock lock(tableMutex);
        IpReputationKey key{address, vm};
        auto entry = entries_.find(key);
        if (entry == entries_.end()) {
            IpReputationFlowEntry flow;
            flow.address = address;
            flow.threatMask = threatMask;
            flow.firstSeen = now;
            flow.allowedPackets = newAllowed;
            flow.blockedPackets = newBlocked;
            flow.state = state;
            // IP protocol number 6 is TCP; Purge gives these flows the longer age limit while they
            // are active.
            flow.tcp = record.Protocol() == 6 ? 1 : 0;
            entries_[key][record.FlowId()] = flow;
        } else if (auto flow = entry->second.find(record.FlowId()); flow != entry->second.end()) {
            IpReputationFlowEntry& stored = flow->second;
            if (state == tarn_flow::kStateEnded) {
                stored.state = tarn_flow::kStateEnded;
                stored.allowedPackets =
                    newAllowed > stored.allowedPackets ? newAllowed : 2 * stored.allowedPackets - newAllowed;
            } else {
                stored.allowedPackets = newAllowed;
            }
            // Blocked packets add up from record to record until GetRecords hands them over and
            // zeroes them.
            stored.blockedPackets += newBlocked;
        }
        // The published number counts address and VM pairs, not flows. It must be sent with the
        // mutex still held, as updateStats reads the holder and the id.
        updateStats(static_cast<uint32_t>(entries_.size()));
    }
}

void CTarnIpReputationTable::GetRecords(IpReputationMap& out, uint32_t max) {
    Locks::ScopedLock lock(tableMutex);
    if (entries_.size() >= max) {
        out = entries_;
        return;
    }
    for (auto& [key, flows] : entries_) {
        // Copied before the reset below, so the caller receives the blocked count and the table
        // starts again from 0: after 5 are handed over and 2 more arrive, the next copy shows 2.
        // Keys already in out that the table lacks are kept.
        out[key] = flows;
        for (auto& [id, flow] : flows) {
            flow.blockedPackets = 0;
            flow.reported = 1;
        }
    }
}

void CTarnIpReputationTable::Purge() {
    DFW_LOG(dfw_log::kVerbose).put("%s purging table", "Purge");
    Locks::ScopedLock lock(tableMutex);
    uint64_t now = NowMs();
    for (auto entry = entries_.begin(); entry != entries_.end();) {
        IpReputationFlowMap& flows = entry->second;
        for (auto flow = flows.begin(); flow != flows.end();) {
            const IpReputationFlowEntry& f = flow->second;
            // A flow not yet marked as reported stays whatever its age, so it is not lost before a
            // reader has seen it. A reported one goes at once unless its state is active; an
            // active one goes when its age since first seen exceeds the limit for its protocol.
            bool remove = f.reported != 0 && (f.state != tarn_flow::kStateActive ||
                                              now - f.firstSeen > (f.tcp ? kTcpActiveAgeMs : kActiveAgeMs));
            // erase returns the next element, which keeps the walk valid after a removal.
            flow = remove ? flows.erase(flow) : std::next(flow);
        }
        // A pair left without flows is removed too, since the published number counts pairs.
        entry = flows.empty() ? entries_.erase(entry) : std::next(entry);
    }
    updateStats(static_cast<uint32_t>(entries_.size()));
}

void CTarnIpReputationTable::ClearIpReputationRecords() {
    DFW_LOG(dfw_log::kVerbose).put("%s clearing table", "ClearIpReputationRecords");
    Locks::ScopedLock lock(tableMutex);
    // An empty table returns early, so repeated clears do not publish 0 again.
    if (entries_.empty()) {
        return;
    }
    entries_.clear();
    updateStats(0);
    // Back to 0, this keeps the idle check in CollectFlows from firing until a new record is
    // taken.
    lastAdditionTime_ = 0;
}

int32_t CTarnIpReputationTable::GetRecordCount(uint64_t* lastAdditionTime) {
    // The pointer may be null for a caller that wants just the count.
    if (lastAdditionTime != nullptr) {
        *lastAdditionTime = lastAdditionTime_.load();
    }
    Locks::ScopedLock lock(tableMutex);
    return static_cast<int32_t>(entries_.size());
}

// Sends the full count rather than a difference, so each event stands on its own. The event is
// serialized into the value of a single put request, which goes out with an empty completion
// function.
void CTarnIpReputationTable::updateStats(uint32_t count) {
    DFW_LOG(dfw_log::kVerbose).put("%s updating ip reputation event in keeldb: records: %u", "updateStats", count);
    if (!holder_ || !holder_->client_) {
        return;  // nothing to publish to: the record is not built
    }
    try {
        quorin::pyr::keeldb::IpReputationRecordEventMsg event;
        event.mutable_id()->set_lo(recordIdHalves_[1]);
        event.mutable_id()->set_hi(recordIdHalves_[0]);
        event.set_count(count);
        std::list<quorin::pyr::keeldb::ModifyRequestMsg> requests(1);
        auto* object = requests.front().add_modifies()->mutable_put()->mutable_object();
        object->set_object_type(quorin::pyr::keeldb::IP_REPUTATION_RECORD_EVENT);
        object->set_value(event.SerializeAsString());
        holder_->client_->Modify(requests, boost::function<void()>());
    } catch (const std::bad_alloc&) {
        // Running out of memory costs just this one event; the table keeps its entries, and the
        // next call sends the then current count.
        DFW_LOG(dfw_log::kWarning).put("%s Out of memory", "updateStats");
    }
}

}  // namespace pyr::dfw
