/*
 * Collects firewall flow records per virtual interface and condenses them into tables of flow
 * descriptors, with drop and flow counters for the node and for each interface. AddRecords walks a
 * batch and TakeRecord routes each record: long-lived active flows go to the active table, the
 * others merge by hash into the aggregated table or, in prioritization mode 2, into numbered
 * buckets. Two Bloom filters support this, one telling Bucketize which hashes were seen before and
 * one keeping a dropped flow from being counted twice. One mutex guards this state: the public
 * entry points shown take it, while the record, bucket, classification and UUID helpers take no
 * lock and rely on their caller for it.
 */
#include "flowanalytics/CDFWFlowAggregator.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <new>

#include "core/NodeIdentity.h"
#include "dfw/FilterTable.h"
#include "flowanalytics/AppIdNames.h"
#include "flowanalytics/CDFWLumoConfigProfile.h"
#include "flowanalytics/CDFWLumoManager.h"
#include "flowanalytics/LumoClock.h"
#include "flowanalytics/LumoLog.h"
#include "platform/tarnfw/TarnUuidText.h"

namespace pyr::lumo {

namespace {

std::map<int, const char*> BuildAppIdNameMap() {
    std::map<int, const char*> map;
    for (size_t i = 0; i < kAppIdNameCount; ++i) {
        map.emplace(kAppIdNameTable[i].id, kAppIdNameTable[i].name);  // a repeated id keeps its first name
    }
    return map;
}

// The limit is tested before an insertion, so a cache can reach 8193 entries; the next call then
// empties it completely instead of evicting single entries.
constexpr size_t kUuidCacheLimit = 8192;
constexpr uint8_t kRecordActive = 1;
constexpr uint8_t kRecordDenied = 3;

// IP protocol numbers: TCP, UDP, ESP, GRE and SCTP.
bool TakenProtocol(uint8_t protocol) {
    return protocol == 6 || protocol == 17 || protocol == 50 || protocol == 47 || protocol == 132;
}

// strncpy writes no terminator when the source fills the space, hence the explicit one. At most 63
// characters are kept; a longer text is cut.
void CopyText(char (&to)[64], const std::string& from) {
    std::strncpy(to, from.c_str(), sizeof to - 1);
    to[sizeof to - 1] = '\0';
}

}  // namespace

// Built during static initialisation, so static initialisers in other source files must not depend
// on it.
const std::map<int, const char*> AppIdNameMap = BuildAppIdNameMap();

// An id without a table entry gives "UNKNOWN". The offset presumes that each name in the table
// starts with a four-character prefix.
std::string GetAppIdName(int id) {
    auto it = AppIdNameMap.find(id);
    if (it == AppIdNameMap.end()) {
        return "UNKNOWN";
    }
    return it->second + 4;  // past "APP_"
}

// Compares what the pointers refer to, so two objects with the same address count as duplicates in
// an ordered container; a null pointer is not allowed. ntohl makes the order numeric: on a
// little-endian host the raw words would sort by their last octet first.
bool AddressValueLess::operator()(const std::shared_ptr<TarnFirewall::CTarnFWAddressIPv4>& a,
                                  const std::shared_ptr<TarnFirewall::CTarnFWAddressIPv4>& b) const {
    return ntohl(a->getAddress()) < ntohl(b->getAddress());
}

// Orders by address and then by prefix length, so the same network with lengths 8 and 16 gives two
// distinct entries, the 8 first.
bool AddressValueLess::operator()(const std::shared_ptr<TarnFirewall::CTarnFWAddressIPv4CIDR>& a,
                                  const std::shared_ptr<TarnFirewall::CTarnFWAddressIPv4CIDR>& b) const {
    const uint32_t x = ntohl(a->getAddress()), y = ntohl(b->getAddress());
    return x != y ? x < y : a->getPrefixLength() < b->getPrefixLength();
}

bool AddressValueLess::operator()(const std::shared_ptr<TarnFirewall::CTarnFWAddressIPv6>& a,
                                  const std::shared_ptr<TarnFirewall::CTarnFWAddressIPv6>& b) const {
    // The 16 bytes are compared from the first one on, which for addresses in network byte order
    // is also their numeric order.
    return std::memcmp(a->getAddress(), b->getAddress(), 16) < 0;
}

bool AddressValueLess::operator()(const std::shared_ptr<TarnFirewall::CTarnFWAddressIPv6CIDR>& a,
                                  const std::shared_ptr<TarnFirewall::CTarnFWAddressIPv6CIDR>& b) const {
    const int order = std::memcmp(a->getAddress(), b->getAddress(), 16);
    return order != 0 ? order < 0 : a->getPrefixLength() < b->getPrefixLength();
}

CDFWFlowAggregator::CDFWFlowAggregator() = default;
CDFWFlowAggregator::~CDFWFlowAggregator() = default;

// ---- Data path ---------------------------------------------------------------------------------------------------

bool CDFWFlowAggregator::AddRecords(const dfw::TarnFlowRecord* records, size_t length, uint32_t count,
                                    const dfw::TarnFilterRecord& filter) {
    // Held for the whole batch. TakeRecord and the helpers below it change the tables, counters
    // and caches without locking, so they may be called only from here or under the same lock.
    Locks::ScopedLock lock(mutex_);
    // With metrics, collection and dump all off, the batch is ignored. The result is true here as
    // well as at the end, so it does not tell the caller whether records were taken.
    if (!metricsMode_ && !lorixEnabledFlag_ && !dumpPending_) {
        return true;
    }
    // One timestamp serves the whole batch: the age of each active flow is measured against it,
    // not against the moment its record is reached.
    const uint64_t start = LumoNow();
    const std::string vifId(filter.VifId());
    auto entry = lspMetrics_.find(vifId);
    // The segment and VM texts are read from the filter only when the interface gets its entry.
    // Later batches work from the texts stored there, cut to 63 characters by CopyText.
    if (entry == lspMetrics_.end()) {
        LspFlowMetrics metrics;
        CopyText(metrics.lsp_uuid, std::string(filter.LspId()));
        CopyText(metrics.vm_uuid, NormalizeVmUuid(std::string(filter.VmUuid())));
        entry = lspMetrics_.emplace(vifId, metrics).first;
        LUMO_LOG(5).put("pyrlorix:Added filter VIF %s to LSP metrics map.", vifId.c_str());
    }
    LspFlowMetrics& vifMetrics = entry->second;
    const quorin::pyr::UuidMsg lsp = GetLspUuid(vifMetrics.lsp_uuid);
    const std::string vmUuid = NormalizeVmUuid(vifMetrics.vm_uuid);

    if (count != 0) {
        LUMO_LOG(5).put("pyrlorix:%s: flow count: %u, filter id: %s", "AddRecords", count, vifId.c_str());
        // These counts and flags last for one batch. The flags let each "limit reached" message
        // appear once per batch instead of once per refused record.
        RecordCounts skipped;
        bool activeLimitLogged = false;
        bool aggregatedLimitLogged = false;
        // An exception ends the batch but does not undo it: records taken before it stay in the
        // tables, the rest are not read, and the skip counts are still logged.
        try {
            dfw::FlowRecordCursor cursor(records, length, count);
            for (; !cursor.Done(); cursor.Next()) {
                TakeRecord(&cursor.Record(), cursor.Length(), vifId.c_str(), vmUuid, lsp, vifMetrics, skipped,
                           activeLimitLogged, aggregatedLimitLogged, start);
            }
            // Records before the broken one have already been taken; the walk cannot go on because
            // the position of the next record depends on the length of this one.
            if (cursor.Broken()) {
                LUMO_LOG(3).put("pyrlorix:Flow record #%u of VIF %s does not fit its buffer. Ignored the rest.",
                                cursor.Index(), vifId.c_str());
            }
        } catch (const std::exception& e) {
            LUMO_LOG(4).put("pyrlorix:Add records Caught std exception %s", e.what());
        } catch (...) {
            LUMO_LOG(3).put("pyrlorix:Add records Caught unknown exception");
        }
        if (skipped.zeroRule != 0) {
            LUMO_LOG(5).put("pyrlorix:Skipped count for zero rule ID flows: %u", skipped.zeroRule);
        }
        if (skipped.validatorBlocked != 0) {
            LUMO_LOG(5).put("pyrlorix:Skipped count for validator blocked flows: %u", skipped.validatorBlocked);
        }
        if (skipped.allowRuleDrop != 0) {
            LUMO_LOG(5).put("pyrlorix:Skipped count for allow-rule drop flows: %u", skipped.allowRuleDrop);
        }
    }
    const uint64_t end = LumoNow();
    // The clock counts in seconds, so a batch that starts and ends within the same second logs
    // nothing.
    if (end != start) {
        LUMO_LOG(5).put("pyrlorix:AddRecords of %u to VIF %s took %u seconds.", count, vifId.c_str(),
                        static_cast<unsigned>(end - start));
    }
    return true;
}

// Sends one record down one of three paths. The checks at the top discard it whatever the mode; an
// active record then goes to activeTable_, keyed by flow id; any other goes to the buckets or to
// aggregatedTable_, both keyed by hash. Each descriptor that gets stored is detached from the
// record first or right afterwards, because the record lies in the caller's buffer.
void CDFWFlowAggregator::TakeRecord(const dfw::TarnFlowRecord* record, uint32_t length, const char* vifId,
                                    const std::string& vmUuid, const quorin::pyr::UuidMsg& lsp,
                                    LspFlowMetrics& vifMetrics, RecordCounts& skipped, bool& activeLimitLogged,
                                    bool& aggregatedLimitLogged, uint64_t now) {
    const dfw::TarnFlowRecord& view = *record;
    // The checks run in a fixed order and each one returns, so a record is added to at most one
    // skip count: an active record with rule 0 and the blocked flag counts as a zero rule only.
    if (view.RuleId() == 0) {
        ++skipped.zeroRule;
        LUMO_LOG(5).put("pyrlorix:Zero ruleId in flow(id = %lu). Skipped.", view.FlowId());
        return;
    }
    const uint8_t type = view.State();
    if (type == kRecordActive && (view.Flags() & 0x01) != 0) {
        ++skipped.validatorBlocked;
        LUMO_LOG(5).put("pyrlorix:Validator-blocked in flow(id = %lu). Skipped.", view.FlowId());
        return;
    }
    // A denied record is kept only when the top bit of its rule action is set: 0x81 passes, 0x01
    // is skipped.
    if (type == kRecordDenied && (view.RuleAction() & 0x80) == 0) {
        ++skipped.allowRuleDrop;
        LUMO_LOG(5).put("pyrlorix:allow-rule drop for flow(id = %lu). Skipped.", view.FlowId());
        return;
    }
    // Logged only; this case has no counter in `skipped`.
    if (!TakenProtocol(view.Protocol())) {
        LUMO_LOG(5).put("pyrlorix:Unsupported protocol (%d) in flow(id = %lu). Skipped.", view.Protocol(),
                        view.FlowId());
        return;
    }

    if (type == kRecordActive) {
        // Active records are wanted only during an export round, between MarkExportRound and
        // ClearExportRound. Outside it they are dropped without a count.
        if (!collectActiveFlag_) {
            return;
        }
        // Both times are in seconds and the interval is in minutes. With an interval of 5 the
        // limit is 300: a flow aged 300 seconds is skipped, one aged 301 is taken.
        const uint32_t age = static_cast<uint32_t>(now) - view.StartTime();
        if (age <= 60u * longLivedInterval_) {
            LUMO_LOG(5).put("pyrlorix:Active flow (id = %lu) non-long-lived. Skipped.", view.FlowId());
            return;
        }
        // Tested before the descriptor is built, so a full table costs little per record. The drop
        // is counted for the node and for the interface alike.
        if (activeTable_.size() >= maxActiveFlows_) {
            ++nodeCounters_.active_overflow_drop;
            ++vifMetrics.active_overflow_drop;
            if (!activeLimitLogged) {
                activeLimitLogged = true;
                LUMO_LOG(5).put("pyrlorix:Max active flows (%u) reached. Skipped.", maxActiveFlows_);
            }
            return;
        }
        auto flow = std::make_shared<CDFWFlowDescriptor>(vifId, vmUuid, lsp, record, length);
        // LspFilteredOut is asked only after a successful Preprocess. A flow refused by either one
        // appears in no counter.
        if (!flow->Preprocess(*this) || LspFilteredOut(lsp)) {
            return;
        }
        if (!activeTable_.emplace(flow->flow_id, flow).second) {
            LUMO_LOG(5).put("pyrlorix:Active flow (id = %lu) already exists. Skipped.", flow->flow_id);
        }
        flow->DetachRecord();
        ++nodeCounters_.active_flows;
        ++vifMetrics.active_flows;
        return;
    }

    // Mode 2 is the only one that uses the buckets; every other value means the single aggregated
    // table.
    const bool bucketed = prioritizationMode_ == 2;
    // Most terminated records merge into a kept flow: their key is worked out from the record, and only a record
    // whose key is new, or that needs the whole preprocessing, gets a descriptor.
    // A key looked up here and not found is inserted where the lookup ended, without a second walk of the table.
    bool looked = false;
    uint64_t lookedHash = 0;
    FlowTable::iterator lookedAt;
    // A full table skips this shortcut, and the record then runs on to RefuseOverflow at the end.
    // HashOfRecord returning false means that the key needs the whole preprocessing below.
    if (!bucketed && aggregatedTable_.size() < maxAggregatedFlows_ &&
        CDFWFlowDescriptor::HashOfRecord(*this, view, vifId, &lookedHash)) {
        // lower_bound gives the first key not less than the hash. That is either the flow itself
        // or the place where it belongs, so one walk serves both the merge and a later insertion.
        // Nothing may erase from the table while lookedAt is still to be used.
        lookedAt = aggregatedTable_.lower_bound(lookedHash);
        if (lookedAt != aggregatedTable_.end() && lookedAt->first == lookedHash) {
            lookedAt->second->MergeRecord(view);
            return;
        }
        looked = true;
    }
    // A record merged into a kept flow is never stored, so it is built in place without its VM and segment texts,
    // which neither the key nor the merge reads.
    CDFWFlowDescriptor probe(vifId, bucketed ? vmUuid : std::string(), bucketed ? lsp : quorin::pyr::UuidMsg(), record,
                             length);
    // A failed Preprocess drops the record without an overflow count, because it was not refused
    // for lack of room.
    if (!probe.Preprocess(*this)) {
        LUMO_LOG(5).put("pyrlorix:Preprocess failed for flow (id = %lu)", probe.flow_id);
        return;
    }
    if (bucketed) {
        auto flow = std::make_shared<CDFWFlowDescriptor>(std::move(probe));
        // True means that the flow was stored or merged into one already held; in both cases the
        // record is finished with. False means that there was no room for it.
        if (Bucketize(flow)) {
            flow->DetachRecord();
            return;
        }
        LUMO_LOG(5).put("pyrlorix:Failed to bucketize flow with hash %lu.", flow->hash);
        RefuseOverflow(flow->hash, flow->dest_ip_mask, vifMetrics, aggregatedLimitLogged);
        return;
    }
    if (aggregatedTable_.size() < maxAggregatedFlows_) {
        // The earlier position is reused only when the full preprocessing arrived at the same
        // hash; otherwise the table is searched again for the new one.
        auto kept = looked && lookedHash == probe.hash ? lookedAt : aggregatedTable_.lower_bound(probe.hash);
        if (kept != aggregatedTable_.end() && kept->first == probe.hash) {
            kept->second->Merge(probe);
            return;
        }
        auto flow = std::make_shared<CDFWFlowDescriptor>(std::move(probe));
        // The probe was built with an empty VM text and segment UUID. They are filled in only now
        // that the flow is to be stored.
        flow->vm_uuid = vmUuid;
        flow->lsp_uuid.CopyFrom(lsp);
        flow->DetachRecord();
        aggregatedTable_.emplace_hint(kept, flow->hash, flow);
        // Only a new key is counted, not a merge, so these counters give the number of flows kept
        // and not of records taken. A dest_ip_mask of 1 counts as external, every other value as
        // internal.
        if (flow->dest_ip_mask == 1) {
            ++nodeCounters_.terminated_external_flows;
            ++vifMetrics.terminated_external_flows;
        } else {
            ++nodeCounters_.terminated_internal_flows;
            ++vifMetrics.terminated_internal_flows;
        }
        return;
    }
    RefuseOverflow(probe.hash, probe.dest_ip_mask, vifMetrics, aggregatedLimitLogged);
}

// Counts a refused flow once per hash for as long as droppedFilter_ remembers it. Ten refused
// records with the same hash add 1 to the overflow counters: the first inserts the hash and the
// other nine return early. A false positive of the filter leaves a drop uncounted, and without a
// filter each refusal counts.
void CDFWFlowAggregator::RefuseOverflow(uint64_t hash, uint32_t destIpMask, LspFlowMetrics& vifMetrics,
                                        bool& aggregatedLimitLogged) {
    // A full table refuses even a flow whose key it already holds.
    if (!aggregatedLimitLogged) {
        aggregatedLimitLogged = true;
        LUMO_LOG(5).put("pyrlorix:Max aggregated flows (%u) reached. Skipped.", maxAggregatedFlows_);
    }
    if (droppedFilter_ && droppedFilter_->contains(&hash, sizeof hash)) {
        LUMO_LOG(5).put("pyrlorix:Drop flow was seen before with hash: %lu)", hash);
        return;
    }
    CountOverflow(destIpMask, vifMetrics);
    if (droppedFilter_) {
        droppedFilter_->insert(&hash, sizeof hash);
    }
}

// Moves the node counter and the interface counter together, with the same external and internal
// split that TakeRecord uses for kept flows.
void CDFWFlowAggregator::CountOverflow(uint32_t destIpMask, LspFlowMetrics& vifMetrics) {
    if (destIpMask == 1) {
        ++nodeCounters_.terminated_external_overflow_drop;
        ++vifMetrics.terminated_external_overflow_drop;
    } else {
        ++nodeCounters_.terminated_internal_overflow_drop;
        ++vifMetrics.terminated_internal_overflow_drop;
    }
}

CDFWFlowAggregator::LspState CDFWFlowAggregator::GetLspState(const quorin::pyr::UuidMsg& lsp) {
    LspState state;
    // The profile is looked up anew for each flow, so a changed configuration takes effect at the
    // next record. Without a profile the state keeps its defaults.
    std::shared_ptr<CDFWLumoConfigProfile> profile = CDFWLumoManager::GetInstance()->GetLumoProfile();
    if (profile) {
        state.transportNodeProfile = profile->appliedToTNConfigured;
        state.granularProfiles = profile->appliedToLSPConfigured;
        // The segment lookup is made only when segment profiles are configured, so `enabled` is
        // false when there are none. Callers must therefore test granularProfiles along with it.
        state.enabled = state.granularProfiles && profile->IsLspEnabled(lsp.hi(), lsp.lo());
    }
    return state;
}

// A segment is filtered out only when profiles are applied to segments, none of them enables this
// one, and no profile covers the whole transport node.
bool CDFWFlowAggregator::LspFilteredOut(const quorin::pyr::UuidMsg& lsp) {
    const LspState state = GetLspState(lsp);
    return !state.transportNodeProfile && state.granularProfiles && !state.enabled;
}

// Picks a bucket from 0 to 7, where a lower number is kept longer: okToAddFlow makes room by
// evicting from bucket 7 downwards. The conditions are tried in order and the first match decides.
bool CDFWFlowAggregator::Bucketize(const std::shared_ptr<CDFWFlowDescriptor>& flow) {
    if (prioritizationMode_ != 2) {
        return false;
    }
    const LspState state = GetLspState(flow->lsp_uuid);
    uint32_t bucket;
    // The same condition as in LspFilteredOut. An active flow is dropped for it, while a
    // terminated one is kept in the bucket that is evicted first.
    if (!state.transportNodeProfile && state.granularProfiles && !state.enabled) {
        bucket = 7;
    } else if (flow->dest_ip_type == 2 || flow->dest_ip_type == 3) {
        bucket = 6;
        flow->priority_type = 5;
    } else if (state.granularProfiles && !state.enabled) {
        // Bucket 7 has already taken the segments without any cover, so a flow gets here only when
        // a transport node profile covers it although its own segment is not enabled.
        bucket = 5;
        flow->priority_type = 5;
    } else if (!(aggregatedFilter_ && aggregatedFilter_->contains(&flow->hash, sizeof flow->hash))) {
        // The hash was not seen before, or there is no filter to ask. A default-rule hit goes to
        // bucket 0, an external destination to 2 and the remaining flows to 1, giving priority
        // types 1, 3 and 2.
        bucket = flow->default_rule_hit == 1 ? 0 : flow->dest_ip_mask == 1 ? 2 : 1;
        flow->priority_type = bucket + 1;
    } else {
        // The filter reports the hash as seen before, which can rarely be a false positive. Such
        // flows rank below new ones: bucket 3 with attributes, 4 without, both with priority type
        // 4.
        bucket = flow->attributes_present ? 3 : 4;
        flow->priority_type = 4;
    }
    LUMO_LOG(5).put("pyrlorix:Flow with hash %lu is in bucket %d", flow->hash, static_cast<int>(bucket));
    // The merge is tried before the room check, so a flow already held is updated even when the
    // buckets are full. Only the chosen bucket is searched: if the profiles change between two
    // records, the same hash can end up in two buckets.
    auto existing = bucketTable_.find(bucket);
    if (existing != bucketTable_.end()) {
        auto kept = existing->second->find(flow->hash);
        if (kept != existing->second->end()) {
            kept->second->Merge(*flow);
            return true;
        }
    }
    if (!okToAddFlow(bucket)) {
        LUMO_LOG(5).put("pyrlorix:dropping flow with hash %lu.", flow->hash);
        return false;
    }
    std::shared_ptr<FlowTable>& flows = bucketTable_[bucket];
    // The subscript creates a null entry for a bucket used for the first time. It is filled here,
    // so that the entry has a table before the lock is released.
    if (!flows) {
        flows = std::make_shared<FlowTable>();
    }
    flows->emplace(flow->hash, flow);
    return true;
}

bool CDFWFlowAggregator::okToAddFlow(uint32_t bucket) {
    if (prioritizationMode_ != 2) {
        LUMO_LOG(5).put("pyrlorix:%s: Invalid flow prioritization mode: %d", "okToAddFlow",
                        static_cast<int>(prioritizationMode_));
        return false;
    }
    // The limit applies to all buckets together, not to each one.
    size_t total = 0;
    for (const auto& [number, flows] : bucketTable_) {
        total += flows ? flows->size() : 0;
    }
    if (total < maxAggregatedFlows_) {
        return true;
    }
    // A limit of up to 200 frees just enough for one more flow: limit 200 with 200 held purges 1.
    // A larger limit purges 100 at once: with 5000 of 5000 held, this leaves room for the new flow
    // and 99 more before the next purge. The total is at least the limit here, so the subtraction
    // cannot wrap.
    uint32_t purge = maxAggregatedFlows_ <= 200 ? static_cast<uint32_t>(total - maxAggregatedFlows_ + 1) : 100;
    LUMO_LOG(5).put("pyrlorix:trying to purge %u flows due to overflow.", purge);
    // Stops above the new flow's own bucket, so a flow never displaces one of equal or better
    // rank. For bucket 7 the loop does not run at all.
    for (uint32_t b = 7; b > bucket && purge > 0; --b) {
        auto found = bucketTable_.find(b);
        if (found == bucketTable_.end() || !found->second || found->second->empty()) {
            continue;
        }
        FlowTable& flows = *found->second;
        // Lowest hashes first: the map's own order.
        while (!flows.empty() && purge > 0) {
            auto victim = flows.begin();
            const CDFWFlowDescriptor& gone = *victim->second;
            // The eviction is charged to the interface of the evicted flow, not to that of the
            // flow being added. Both uses of `gone` must come before the erase, which may destroy
            // the descriptor.
            CountOverflow(gone.dest_ip_mask, VifMetrics(gone.vif_id));
            RememberDropped(gone.hash);
            flows.erase(victim);
            --purge;
        }
    }
    if (purge == 0) {
        return true;
    }
    LUMO_LOG(5).put("pyrlorix:Unable to purge %u flows due to same priority.", purge);
    return false;
}

// Marks an evicted hash without counting it, since okToAddFlow has already done so. If the same
// flow is refused later, RefuseOverflow finds the hash and does not count it again.
void CDFWFlowAggregator::RememberDropped(uint64_t hash) {
    if (!droppedFilter_) {
        return;
    }
    if (droppedFilter_->contains(&hash, sizeof hash)) {
        LUMO_LOG(5).put("pyrlorix:Drop flow was seen before with hash: %lu)", hash);
        return;
    }
    droppedFilter_->insert(&hash, sizeof hash);
}

LspFlowMetrics& CDFWFlowAggregator::VifMetrics(const std::string& vifId) {
    return lspMetrics_[vifId];  // a new entry has empty UUID texts
}

// Opens the window in which TakeRecord accepts active flows, under the same condition that lets
// AddRecords work at all. The result is true even when nothing was opened.
bool CDFWFlowAggregator::MarkExportRound() {
    Locks::ScopedLock lock(mutex_);
    if (metricsMode_ || lorixEnabledFlag_ || dumpPending_) {
        collectActiveFlag_ = true;
    }
    return true;
}

bool CDFWFlowAggregator::ClearExportRound() {
    Locks::ScopedLock lock(mutex_);
    collectActiveFlag_ = false;
    return true;
}

// Takes no lock, so the caller must hold the mutex while the filter is read.
void CDFWFlowAggregator::FillStats(const bloom_filter& filter, BloomFilterStats& out) {
    out.effective_fpp = filter.effective_fpp();
    out.size = filter.size();
    out.element_count = filter.element_count();
}

// False means that there is no filter at present, and `out` is then left untouched.
bool CDFWFlowAggregator::GetAggregatedBloomFilterStats(BloomFilterStats& out) {
    Locks::ScopedLock lock(mutex_);
    if (!aggregatedFilter_) {
        return false;
    }
    FillStats(*aggregatedFilter_, out);
    return true;
}

bool CDFWFlowAggregator::GetDroppedBloomFilterStats(BloomFilterStats& out) {
    Locks::ScopedLock lock(mutex_);
    if (!droppedFilter_) {
        return false;
    }
    FillStats(*droppedFilter_, out);
    return true;
}

// ---- Settings ----------------------------------------------------------------------------------------------------

void CDFWFlowAggregator::SetEnabled(bool enabled) {
    // Only the flag changes. Flows already held stay in their tables, and AddRecords goes on
    // taking records while metrics mode or a dump needs them.
    Locks::ScopedLock lock(mutex_);
    lorixEnabledFlag_ = enabled;
    LUMO_LOG(4).put("pyrlorix:LUMO collection is %s", enabled ? "enabled" : "disabled");
}

bool CDFWFlowAggregator::IsEnabled() {
    Locks::ScopedLock lock(mutex_);
    return lorixEnabledFlag_;
}

uint32_t CDFWFlowAggregator::GetAggregationConfig() {
    Locks::ScopedLock lock(mutex_);
    return aggregationMask_;
}

void CDFWFlowAggregator::SetAggregationConfig(uint32_t mask) {
    {
        Locks::ScopedLock lock(mutex_);
        // An unchanged mask returns before the export, so setting the same value again does not
        // empty the tables. The inner block ends the lock before Export is called.
        if (mask == aggregationMask_) {
            return;
        }
        LUMO_LOG(4).put("pyrlorix:aggregation config changed from 0x%x to 0x%x.", aggregationMask_, mask);
    }
    // The tables go out under the old mask; what this export hands over is not kept.
    NodeFlowMetrics counters;
    LspMetricsMap lspMetrics;
    Export(counters, lspMetrics);
    Locks::ScopedLock lock(mutex_);
    aggregationMask_ = mask;
}

// Flows held at this moment are discarded, not exported, even if the limit stays the same.
// `flushed` is declared outside the locked block on purpose: the swap is quick, and the
// descriptors are released after the lock, without holding up AddRecords.
void CDFWFlowAggregator::SetActiveMax(uint32_t limit) {
    FlowTable flushed;
    {
        Locks::ScopedLock lock(mutex_);
        maxActiveFlows_ = limit;
        flushed.swap(activeTable_);
    }
    LUMO_LOG(4).put("pyrlorix: Set new active max: %u; Flushed active table with %u flows.", limit,
                    static_cast<unsigned>(flushed.size()));
}

// Works like SetActiveMax on the aggregated table. The buckets are not flushed; okToAddFlow
// measures them against the new limit when the next new flow arrives.
void CDFWFlowAggregator::SetTermMax(uint32_t limit) {
    FlowTable flushed;
    {
        Locks::ScopedLock lock(mutex_);
        maxAggregatedFlows_ = limit;
        flushed.swap(aggregatedTable_);
    }
    LUMO_LOG(4).put("pyrlorix: Set new term max: %u; Flushed term table with %u flows.", limit,
                    static_cast<unsigned>(flushed.size()));
}

// Flows already held are not moved between the aggregated table and the buckets; the new mode
// decides only where later records go.
void CDFWFlowAggregator::SetPrioritizationMode(uint32_t mode) {
    Locks::ScopedLock lock(mutex_);
    if (mode == prioritizationMode_) {
        return;
    }
    prioritizationMode_ = mode;
    LUMO_LOG(4).put("pyrlorix: Set new prioritization mode: %u.", mode);
}

void CDFWFlowAggregator::SetLastSeenTimeout(uint32_t minutes) {
    Locks::ScopedLock lock(mutex_);
    if (minutes == lastSeenTimeout_) {
        return;
    }
    lastSeenTimeout_ = minutes;
    LUMO_LOG(4).put("pyrlorix: Set new last seen timeout: %u.", minutes);
}

void CDFWFlowAggregator::SetL7CopyMode(uint8_t mode) {
    {
        // The block ends the lock before RefreshL7CopyMode, which takes it again itself.
        Locks::ScopedLock lock(mutex_);
        l7CopyMode_ = mode;
    }
    RefreshL7CopyMode();
}

void CDFWFlowAggregator::SetL7AttributeExport(uint8_t on) {
    Locks::ScopedLock lock(mutex_);
    l7AttributeExport_ = on;
}

void CDFWFlowAggregator::RefreshL7CopyMode() {
    uint8_t mode;
    {
        Locks::ScopedLock lock(mutex_);
        mode = l7CopyMode_;
    }
    // The filter table is called without the aggregator's lock: its poll path holds its own lock into AddRecords.
    LUMO_LOG(5).put("pyrlorix:Refreshing L7 copy mode: %d", mode);
    // The poll path locks the filter table first and the aggregator second. Calling the table with
    // mutex_ held would take the two in the opposite order and could deadlock. With no table
    // present, the mode just stays in l7CopyMode_ for a later refresh.
    if (dfw::FilterTable* table = dfw::FilterTable::GetInstance(false)) {
        table->SetSamplingMode(mode);
    }
}

// Clearing dumpPending_ also stops AddRecords from taking records when the dump was the only thing
// that needed them.
bool CDFWFlowAggregator::ResetDumpOptions() {
    Locks::ScopedLock lock(mutex_);
    dumpRemaining_ = 0;
    dumpPending_ = false;
    dumpJson_ = false;
    dumpPath_.clear();
    return true;
}

// Leaves both filters empty, in one of two ways. With `recreate` they are dropped and built again
// from the current limits; without it, existing filters are cleared in place and keep their size,
// and only a missing one is created.
void CDFWFlowAggregator::CreateBloomFilters(bool recreate) {
    Locks::ScopedLock lock(mutex_);
    const uint64_t now = LumoNow();
    if (recreate) {
        aggregatedFilter_.reset();
        droppedFilter_.reset();
        aggregatedFilterResetTime_ = now;
        LUMO_LOG(4).put("pyrlorix:Cleared aggregated flow last seen BF and dropped flow last seen BF.");
    }
    // With metrics and collection both off, no filter is built. Filters dropped by `recreate` then
    // stay absent, and Bucketize treats each hash as new.
    if (!metricsMode_ && !lorixEnabledFlag_) {
        return;
    }
    auto create = [](uint64_t count, uint64_t seed) -> std::shared_ptr<bloom_filter> {
        bloom_parameters parameters;
        parameters.projected_element_count = count;
        parameters.false_positive_probability = 0.0001;
        parameters.random_seed = seed;
        parameters.compute_optimal_parameters();  // invalid parameters leave a filter that answers true
        try {
            return std::make_shared<bloom_filter>(parameters);
        } catch (const std::bad_alloc&) {
            // A limit far beyond the host's memory: the filter stays absent and counts as empty.
            LUMO_LOG(2).put("pyrlorix:Unable to allocate a BF of %llu bits for %llu elements.",
                            static_cast<unsigned long long>(parameters.optimal_parameters.table_size),
                            static_cast<unsigned long long>(count));
            return nullptr;
        }
    };
    if (!aggregatedFilter_) {
        // Sized for ten times the table limit, since the filter remembers hashes over a longer
        // time than the table holds flows: a limit of 10000 gives 100000 elements.
        const uint32_t count = maxAggregatedFlows_ * 10u;
        aggregatedFilter_ = create(count, 0xA5A5A5A5);
        aggregatedFilterResetTime_ = now;
        LUMO_LOG(4).put("pyrlorix:Create aggregated flow last seen BF with %llu elements.",
                        static_cast<unsigned long long>(count));
    } else {
        aggregatedFilter_->clear();
        // The reset time moves with each clearing as well as each creation, so it tells since when
        // the filter has been collecting hashes.
        aggregatedFilterResetTime_ = now;
    }
    if (!droppedFilter_) {
        // A fixed element count, independent of the configured flow limits.
        droppedFilter_ = create(100000, 0xB6B6B6B6);
        LUMO_LOG(4).put("pyrlorix:Create dropped flow last seen BF with %llu elements.", 100000ULL);
    } else {
        droppedFilter_->clear();
    }
}

// ---- Reads -------------------------------------------------------------------------------------------------------

FlowTable CDFWFlowAggregator::Snapshot(const FlowTable& table) {
    // Copies each descriptor and not just its pointer, so the caller can read the result after the
    // lock is gone while AddRecords goes on merging into the originals.
    FlowTable copy;
    for (const auto& [key, flow] : table) {
        auto duplicate = std::make_shared<CDFWFlowDescriptor>(*flow);
        duplicate->exportMessage.reset();  // the export's cache stays with the kept flow
        // The source is walked in key order, so the end is the right hint each time and no
        // insertion needs a search.
        copy.emplace_hint(copy.end(), key, std::move(duplicate));
    }
    return copy;
}

FlowTable CDFWFlowAggregator::GetAggregatedFlows() {
    Locks::ScopedLock lock(mutex_);
    return Snapshot(aggregatedTable_);
}

FlowTable CDFWFlowAggregator::GetActiveFlows() {
    Locks::ScopedLock lock(mutex_);
    return Snapshot(activeTable_);
}

AppIdPortMap CDFWFlowAggregator::GetAppIdPortMap() {
    Locks::ScopedLock lock(mutex_);
    return appIdPortMap_;
}

std::map<uint32_t, FlowTable> CDFWFlowAggregator::GetBucketsForTest() {
    Locks::ScopedLock lock(mutex_);
    std::map<uint32_t, FlowTable> copy;
    for (const auto& [bucket, flows] : bucketTable_) {
        copy.emplace(bucket, Snapshot(*flows));
    }
    return copy;
}

bool CDFWFlowAggregator::DroppedFilterContainsForTest(uint64_t hash) {
    Locks::ScopedLock lock(mutex_);
    // The filter key is the raw bytes of the 64-bit hash, as in RefuseOverflow. Hashes passed in
    // another form would not be found.
    return droppedFilter_ && droppedFilter_->contains(&hash, sizeof hash);
}

void CDFWFlowAggregator::InsertAggregatedFilterForTest(uint64_t hash) {
    Locks::ScopedLock lock(mutex_);
    if (aggregatedFilter_) {
        aggregatedFilter_->insert(&hash, sizeof hash);
    }
}

std::shared_ptr<CDFWFlowDescriptor> CDFWFlowAggregator::GetAggregatedFlowForTest(uint64_t hash) {
    Locks::ScopedLock lock(mutex_);
    auto kept = aggregatedTable_.find(hash);
    // Returns the kept descriptor itself, unlike GetAggregatedFlows: later merges show through it,
    // and reading it is no longer covered by the lock.
    return kept == aggregatedTable_.end() ? nullptr : kept->second;
}

void CDFWFlowAggregator::SetDumpPendingForTest(bool pending) {
    Locks::ScopedLock lock(mutex_);
    dumpPending_ = pending;
}

CDFWFlowAggregator::Settings CDFWFlowAggregator::GetSettings() {
    // All values are read under one lock, so sizes, counters and flags belong to the same moment.
    Locks::ScopedLock lock(mutex_);
    Settings s;
    s.maxAggregatedFlows = maxAggregatedFlows_;
    s.maxActiveFlows = maxActiveFlows_;
    s.exportInterval = exportInterval_;
    s.longLivedInterval = longLivedInterval_;
    s.aggregationMask = aggregationMask_;
    s.collectActiveFlag = collectActiveFlag_;
    s.lorixEnabledFlag = lorixEnabledFlag_;
    s.disableAggrAny = disableAggrAny_;
    s.metricsMode = metricsMode_;
    s.l7AttributeExport = l7AttributeExport_;
    s.l7CopyMode = l7CopyMode_;
    s.lastSeenTimeout = lastSeenTimeout_;
    s.prioritizationMode = prioritizationMode_;
    s.excludedFlowCount = excludedFlowCount_;
    s.vmUuidCacheSize = vmUuidCache_.size();
    s.lspUuidCacheSize = lspUuidCache_.size();
    s.exclusions = exclusions_;
    // In both lists the prefixes come first and the single addresses after them.
    for (const auto& a : privateIPv4Prefixes_) s.privateIPv4.push_back(a->toString());
    for (const auto& a : privateIPv4Addresses_) s.privateIPv4.push_back(a->toString());
    for (const auto& a : privateIPv6Prefixes_) s.privateIPv6.push_back(a->toString());
    for (const auto& a : privateIPv6Addresses_) s.privateIPv6.push_back(a->toString());
    s.aggregatedFilter = aggregatedFilter_ != nullptr;
    s.droppedFilter = droppedFilter_ != nullptr;
    s.nodeCounters = nodeCounters_;
    s.lspMetrics = lspMetrics_;
    for (const auto& [bucket, flows] : bucketTable_) s.bucketSizes[bucket] = flows ? flows->size() : 0;
    s.activeFlows = activeTable_.size();
    s.aggregatedFlows = aggregatedTable_.size();
    s.firstPublicPairSeen = firstPublicPairSeen_;
    s.firstPublicSrc = firstPublicSrc_;
    s.firstPublicDest = firstPublicDest_;
    s.granularProfFeatureEnabled = granularProfFeatureEnabled_;
    s.aggregatedFilterResetTime = aggregatedFilterResetTime_;
    return s;
}

// ---- Classification ----------------------------------------------------------------------------------------------

bool CDFWFlowAggregator::IsExcluded(const CDFWFlowDescriptor& flow) {
    // An exclusion matches when its port and its type both match, and port 0 stands for all ports.
    // Types 1 to 3 are compared with the destination type and 4 and 5 with the address family;
    // other types match on the port alone. With type 0, port 53 excludes each flow to destination
    // port 53, and port 0 excludes every flow.
    for (const FlowExclusion& exclusion : exclusions_) {
        if (exclusion.port != 0 && exclusion.port != flow.dest_port) {
            continue;
        }
        bool matches;
        switch (exclusion.type) {
            case 1:
            case 2:
            case 3:
                matches = flow.dest_ip_type == exclusion.type;
                break;
            case 4:
                matches = flow.af == 1;
                break;
            case 5:
                matches = flow.af == 2;
                break;
            default:
                matches = true;
                break;
        }
        if (matches) {
            // The first match ends the search, so a flow that fits several exclusions is counted
            // once.
            ++excludedFlowCount_;
            return true;
        }
    }
    return false;
}

// Works on addresses as they are stored, in network byte order; the masking needs no conversion
// because address, prefix and netmask share that order. Zero and all ones count as private
// whatever prefixes are configured.
bool CDFWFlowAggregator::IsPrivateIPv4(uint32_t address, bool& hostPartAllOnes) const {
    hostPartAllOnes = false;
    if (address == 0 || address == 0xFFFFFFFFu) {
        return true;
    }
    for (const auto& prefix : privateIPv4Prefixes_) {
        const uint32_t netmask = prefix->getNetmask();
        if (((address ^ prefix->getAddress()) & netmask) == 0) {
            // Tells whether every bit outside the netmask is set: with a prefix length of 24, when
            // the last octet is 255. If prefixes overlap, the first one that contains the address
            // decides.
            hostPartAllOnes = (address & ~netmask) == ~netmask;
            return true;
        }
    }
    for (const auto& single : privateIPv4Addresses_) {
        if (single->getAddress() == address) {
            return true;
        }
    }
    return false;
}

bool CDFWFlowAggregator::IsPrivateIPv6(const uint8_t* address) const {
    for (const auto& prefix : privateIPv6Prefixes_) {
        const uint8_t* network = prefix->getAddress();
        const uint8_t* netmask = prefix->getNetmask();
        bool matches = true;
        for (int i = 0; i < 16 && matches; ++i) {
            // Compares only the bits that the netmask covers. With length 7 the first mask byte is
            // 0xFE, so 0xFD against a network byte of 0xFC differs only in an ignored bit and
            // matches.
            matches = ((address[i] ^ network[i]) & netmask[i]) == 0;
        }
        if (matches) {
            return true;
        }
    }
    for (const auto& single : privateIPv6Addresses_) {
        if (std::memcmp(single->getAddress(), address, 16) == 0) {
            return true;
        }
    }
    return false;
}

// Gives every address the same value, so that flows can no longer be told apart by it.
// IsPrivateIPv4 answers true for this value, so an address must be classified before it is masked.
void CDFWFlowAggregator::MaskPublicIPv4(uint8_t* address) { std::memset(address, 0xFF, 4); }

// The IPv6 counterpart uses one fixed value too: 0xFF followed by fifteen zero bytes.
void CDFWFlowAggregator::MaskPublicIPv6(uint8_t* address) {
    std::memset(address, 0, 16);
    address[0] = 0xFF;
}

// Answers true only when a port list exists and lacks the port; an unknown application, a missing
// list or an empty list is no mismatch. Suppose an application has only list 3, holding port 53:
// UDP to 5353 is a mismatch, UDP to 53 is not, and neither is TCP, for which no list is found.
bool CDFWFlowAggregator::IsAppIdPortMismatch(uint32_t appId, uint8_t ipProtocol, uint16_t destPort) const {
    const int key = ipProtocol == 6 ? 2 : ipProtocol == 17 ? 3 : ipProtocol == 132 ? 4 : 0;
    auto application = appIdPortMap_.find(appId);
    if (application == appIdPortMap_.end()) {
        return false;
    }
    auto ports = application->second.find(key);
    // List 1 is the fallback when the protocol has no list of its own. A list that exists but is
    // empty does not fall back.
    if (ports == application->second.end()) {
        ports = application->second.find(1);
        if (ports == application->second.end()) {
            return false;
        }
    }
    if (ports->second.empty()) {
        return false;
    }
    return std::find(ports->second.begin(), ports->second.end(), static_cast<uint32_t>(destPort)) ==
           ports->second.end();
}

// ---- UUID caches -------------------------------------------------------------------------------------------------

std::string CDFWFlowAggregator::NormalizeVmUuid(const std::string& text) {
    // Returns a copy, since the next call may clear the cache. The key is the text as received, so
    // different spellings of one UUID have separate entries with the same normal form.
    if (vmUuidCache_.size() > kUuidCacheLimit) {
        vmUuidCache_.clear();
    }
    auto cached = vmUuidCache_.find(text);
    if (cached != vmUuidCache_.end()) {
        return cached->second;
    }
    std::string normal;
    unsigned char uuid[16];
    if (kvfstr2uuid(text.c_str(), uuid) == 1) {
        char canonical[kTarnUuidTextSize];
        normal = uuid2normalstr(uuid, canonical);
    } else {
        LUMO_LOG(5).put("Failed to normalize VM UUID: %s", text.c_str());
        // A text that cannot be parsed is used unchanged and cached as well, so the failure is
        // logged once and not for each batch, until the cache is emptied.
        normal = text;
    }
    vmUuidCache_.emplace(text, normal);
    return normal;
}

quorin::pyr::UuidMsg CDFWFlowAggregator::GetLspUuid(const std::string& text) {
    if (lspUuidCache_.size() > kUuidCacheLimit) {
        lspUuidCache_.clear();
    }
    auto cached = lspUuidCache_.find(text);
    if (cached != lspUuidCache_.end()) {
        return cached->second;
    }
    uint64_t high = 0, low = 0;
    if (!StringToUuid(high, low, text.c_str())) {
        LUMO_LOG(3).put("Failed to normalize LSP UUID: %s", text.c_str());
        // Both halves are set back to zero, so a failed parse cannot leave half a UUID behind. The
        // zero UUID is cached like a valid one, which keeps the message from being repeated for
        // each batch.
        high = low = 0;
    }
    quorin::pyr::UuidMsg uuid;
    uuid.set_hi(high);
    uuid.set_lo(low);
    lspUuidCache_.emplace(text, uuid);
    return uuid;
}

}  // namespace pyr::lumo
