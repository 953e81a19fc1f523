/*
 * Keeps the collector list of one configuration up to date and sends finished IPFIX messages to
 * the collectors in it. Apply takes over a new configuration message and reconciles the list with
 * it, while Send completes the message header once and then hands the message to each collector
 * with that collector's own sequence number. Template messages are counted and stored per
 * observation domain, so that a collector that missed one gets it ahead of its next data. Sockets
 * come and go through CreateMissingSockets and CloseSockets, independently of the list, and the
 * mutex keeps these paths apart.
 */
#include "ipfix/TarnIpfixCollectorConfig.h"

#include <arpa/inet.h>

#include <cstring>

#include "aggsvc/AggSvcLog.h"
#include "core/NodeIdentity.h"
#include "ipfix/IpfixClock.h"
#include "ipfix/IpfixElements.h"
#include "proto/firewall.pb.h"

namespace pyr::ipfix {
namespace {

using quorin::pyr::firewall::LcpFirewallMsg;

// Template messages are resent once per this many seconds worth of poll intervals.
constexpr unsigned kTemplateResendSeconds = 300;

// Writes in network byte order. The copy through memcpy allows an unaligned position: the value 1
// is stored as the bytes 00 00 00 01.
void PutU32(unsigned char* at, uint32_t value) {
    value = htonl(value);
    std::memcpy(at, &value, sizeof value);
}

// Reads without a byte swap, so it suits fields of the unsent header, which are in host order. On
// a little-endian host a field already written by PutU32 would come back reversed.
uint32_t GetU32(const unsigned char* at) {
    uint32_t value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

}  // namespace

CTarnIpfixCollectorConfig::CTarnIpfixCollectorConfig() {
    AGG_LOG(aggsvc_log::kVerbose).put("ipfix:>>> %s ctor", "CTarnIpfixCollectorConfig");
}

CTarnIpfixCollectorConfig::~CTarnIpfixCollectorConfig() {
    AGG_LOG(aggsvc_log::kVerbose).put("ipfix:<<< %s dtor", "~CTarnIpfixCollectorConfig");
}

// Mark and sweep: the present collectors are marked stale, those named again are unmarked, new
// ones are appended and the rest are erased. A rejected message returns before anything is
// changed, so the former configuration stays in force.
int CTarnIpfixCollectorConfig::Apply(std::unique_ptr<LcpFirewallMsg> message) {
    if (!message || !message->has_ipfix_collector_config()) {
        AGG_LOG(aggsvc_log::kWarning).put("ipfix:Ipfix collector config message has no content.");
        return 3;
    }
    Locks::ScopedLock lock(mutex_);
    // Stored first, because config below is a reference into the stored message.
    message_ = std::move(message);
    const auto& config = message_->ipfix_collector_config();
    uuid_.hi = config.uuid().hi();
    uuid_.lo = config.uuid().lo();
    uuidText_ = UuidToString(uuid_.hi, uuid_.lo);
    for (auto& collector : collectors_) collector->SetStale(true);
    for (const auto& entry : config.collectors()) {
        // Built to compare against the list. On a match it is dropped and the existing collector
        // stays, with its socket, sequence numbers and template state.
        auto candidate = std::make_shared<CTarnIpfixCollector>(entry.address(), entry.port());
        bool found = false;
        for (auto& existing : collectors_) {
            if (!existing->IsSameCollector(*candidate)) continue;
            AGG_LOG(aggsvc_log::kVerbose)
                .put("ipfix:Found existing collector with %s:%u", existing->GetAddressText().c_str(),
                     existing->GetPort());
            existing->SetStale(false);
            found = true;
            break;
        }
        if (!found) {
            // A new collector is not stale, so the sweep below keeps it. As it is in the list at
            // once, a second entry with the same address and port in this message matches it and
            // adds nothing.
            collectors_.push_back(std::move(candidate));
            // Every domain known, not only the next one asked for.
            for (const auto& counter : templateCounters_) forcedDomains_.insert(counter.first);
        }
    }
    for (auto it = collectors_.begin(); it != collectors_.end();) {
        if (!(*it)->IsStale()) {
            ++it;
            continue;
        }
        AGG_LOG(aggsvc_log::kInfo)
            .put("ipfix:Deleting staled collector with %s:%u", (*it)->GetAddressText().c_str(), (*it)->GetPort());
        // Drops this list's reference; a list obtained earlier from GetCollectors can keep the
        // collector alive for longer.
        it = collectors_.erase(it);
    }
    return 0;
}

// The buffer must hold at least the 16 header bytes in unsent form, and they are rewritten in
// place, so the same buffer can't be passed in again. A result of 0 does not mean delivery:
// failures show up in the collectors' template state.
int CTarnIpfixCollectorConfig::Send(unsigned char* message, int length, bool isTemplate, uint32_t observationDomainId) {
    // Tested before the lock is taken, since GetUuidText locks the mutex itself.
    if (message == nullptr) {
        AGG_LOG(aggsvc_log::kWarning).put("ipfix:Invalid/null buff for sending by %s.", GetUuidText().c_str());
        return 3;
    }
    Locks::ScopedLock lock(mutex_);
    bool toEveryCollector = true;
    if (isTemplate) {
        auto counter = templateCounters_.find(observationDomainId);
        // The first request of a domain leaves the counter at 0, and 0 is a multiple of any
        // interval, so that template goes to the whole list.
        if (counter == templateCounters_.end()) {
            counter = templateCounters_.emplace(observationDomainId, 0).first;
        } else {
            ++counter->second;
        }
        // With a poll interval of 60 s, every is 300 / 60 = 5, so requests 0, 5, 10 and so on go
        // to the whole list.
        uint8_t interval = IpfixPollInterval();
        // An interval of 0 would divide by zero; treat it like one of 300 s or more: every request is sent.
        uint64_t every = interval == 0 ? 1 : kTemplateResendSeconds / interval;
        if (every == 0) every = 1;
        // The erase stands on the left so that it runs for each request: a forced mark is used up
        // once, even when the counter alone would have sufficed.
        toEveryCollector = forcedDomains_.erase(observationDomainId) != 0 || counter->second % every == 0;
        // Has to be copied before CompleteHeader changes the buffer, because the stored form goes
        // through CompleteHeader again when it is resent.
        templateMessages_[observationDomainId].assign(message, message + length);
        bool anyMissing = false;
        for (const auto& collector : collectors_) {
            anyMissing = anyMissing || collector->NeedsTemplate(observationDomainId);
        }
        if (!toEveryCollector && !anyMissing) return 0;
    }
    // The header's own domain keys the sequence numbers, in host order as the unsent header holds it.
    uint32_t domain = GetU32(message + 12);
    // Comes after the domain was read, as it turns that field into network order.
    uint32_t records = CompleteHeader(message, isTemplate);
    for (auto& collector : collectors_) {
        if (isTemplate) {
            if (toEveryCollector || collector->NeedsTemplate(observationDomainId)) {
                SendTemplateTo(*collector, message, length, observationDomainId);
            }
            continue;
        }
        // Data the collector cannot decode without the templates it missed: they go first. Without a socket
        // the data fails alike, and the next template request after the socket opens catches up.
        auto missed = templateMessages_.find(domain);
        if (missed != templateMessages_.end() && collector->HasSocket() && collector->NeedsTemplate(domain)) {
            // CompleteHeader works in place, so it gets a copy and the stored message stays in
            // unsent form for the next collector. The copy also receives the current time.
            std::vector<unsigned char> copy = missed->second;
            CompleteHeader(copy.data(), true);
            SendTemplateTo(*collector, copy.data(), static_cast<int>(copy.size()), domain);
        }
        // A refused datagram fails a later send on the connected socket: the collector may have been down, or
        // restarted without the templates, so they go again before its next data.
        if (!SendTo(*collector, message, length, domain, records)) collector->SetTemplateDelivered(domain, false);
    }
    return 0;
}

// Must run exactly once per buffer, since a second run would swap version and length back. Bytes 8
// to 11 hold the record count until SendTo overwrites them with a sequence number, which is why
// the count is returned here.
uint32_t CTarnIpfixCollectorConfig::CompleteHeader(unsigned char* message, bool isTemplate) {
    uint16_t version;
    uint16_t messageLength;
    std::memcpy(&version, message, sizeof version);
    std::memcpy(&messageLength, message + 2, sizeof messageLength);
    version = htons(version);
    messageLength = htons(messageLength);
    std::memcpy(message, &version, sizeof version);
    std::memcpy(message + 2, &messageLength, sizeof messageLength);
    PutU32(message + 4, static_cast<uint32_t>(IpfixNow()));
    uint32_t records = isTemplate ? 0 : GetU32(message + 8);
    PutU32(message + 12, GetU32(message + 12));
    return records;
}

// Writes the collector's sequence number into the shared buffer, replacing the one of the
// collector before. With sequence 40 and 5 records the message carries 40 and the next one 45. The
// number advances after a failed send too, so the collector can see the loss as a gap.
bool CTarnIpfixCollectorConfig::SendTo(CTarnIpfixCollector& collector, unsigned char* message, int length,
                                       uint32_t domain, uint32_t records) {
    uint32_t sequence = collector.GetSequenceNumber(domain);
    PutU32(message + 8, sequence);
    bool sent = collector.Send(message, length) == 0;
    AGG_LOG(aggsvc_log::kVerbose)
        .put("ipfix:Sent to %s port %u len(%d) with begin seq#(%u).", collector.GetAddressText().c_str(),
             collector.GetPort(), length, sequence);
    collector.AdvanceSequenceNumber(domain, records);
    return sent;
}

// Passes 0 records, so the template carries the current sequence number and leaves it unchanged.
void CTarnIpfixCollectorConfig::SendTemplateTo(CTarnIpfixCollector& collector, unsigned char* message, int length,
                                               uint32_t domain) {
    bool sent = SendTo(collector, message, length, domain, 0);
    // A message that left before the host firewall opened the collector's port may not have reached it.
    collector.SetTemplateDelivered(domain, sent && collector.IsRulesetInstalled());
}

// The copied list can be walked without the mutex, but its elements are the live collectors.
CTarnIpfixCollectorConfig::CollectorList CTarnIpfixCollectorConfig::GetCollectors() {
    Locks::ScopedLock lock(mutex_);
    return collectors_;
}

dfw::uuid_ CTarnIpfixCollectorConfig::GetUuid() {
    Locks::ScopedLock lock(mutex_);
    return uuid_;
}

std::string CTarnIpfixCollectorConfig::GetUuidText() {
    Locks::ScopedLock lock(mutex_);
    return uuidText_;
}

std::map<uint32_t, uint64_t> CTarnIpfixCollectorConfig::GetTemplateCounters() {
    Locks::ScopedLock lock(mutex_);
    return templateCounters_;
}

uint64_t CTarnIpfixCollectorConfig::GetTemplateCounter() {
    Locks::ScopedLock lock(mutex_);
    return templateCounters_.empty() ? 0 : templateCounters_.begin()->second;
}

// A collector whose createSocket fails still has no socket and is tried again on the next call.
void CTarnIpfixCollectorConfig::CreateMissingSockets() {
    Locks::ScopedLock lock(mutex_);
    for (auto& collector : collectors_) {
        if (!collector->HasSocket()) collector->createSocket();
    }
}

// The mutex makes this wait for a Send in progress. The collectors stay in the list and can be
// given new sockets later.
void CTarnIpfixCollectorConfig::CloseSockets() {
    Locks::ScopedLock lock(mutex_);
    for (auto& collector : collectors_) {
        if (!collector->HasSocket()) continue;
        AGG_LOG(aggsvc_log::kInfo)
            .put("ipfix: Closing socket for %s:%d ", collector->GetAddressText().c_str(),
                 static_cast<int>(collector->GetPort()));
        collector->CloseSocket();
    }
}

}  // namespace pyr::ipfix
