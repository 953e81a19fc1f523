#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/Locks.h"
#include "ipfix/DfwUuid.h"
#include "ipfix/TarnIpfixRecord.h"
#include "ipfix/TarnIpfixTemplate.h"
#include "proto/firewall.pb.h"

namespace pyr::dfw {
struct TarnFlowRecord;
}

namespace pyr::ipfix {

class CTarnIpfixCollectorConfig;
class CTarnIpfixConfigManager;
class CTarnIpfixConfigProfile;

// "No bound": records whose run the firewall engine has already checked against its reply.
constexpr size_t kUnboundedRecordBytes = SIZE_MAX;

// The flow tables of one profile. Runs on the poll thread, always under its profile's mutex.
class CTarnIpfixModule {
public:
    // template type -> flow id -> record
    using Table = std::map<int, std::map<uint64_t, CTarnIpfixRecord>>;

    struct SentEntry {
        time_t exported = 0;
        uint64_t packets[2] = {0, 0};
        uint64_t octets[2] = {0, 0};
        uint32_t retransmissions[2] = {0, 0};
        uint8_t age = 0;  // polls without the flow since the export that wrote the entry
    };

    explicit CTarnIpfixModule(CTarnIpfixConfigProfile& profile);
    ~CTarnIpfixModule();
    CTarnIpfixModule(const CTarnIpfixModule&) = delete;
    CTarnIpfixModule& operator=(const CTarnIpfixModule&) = delete;

    // At most `count` records within `bytes`; a malformed or truncated record ends the walk with a warning.
    void AddRecords(const dfw::TarnFlowRecord* records, uint32_t count, size_t bytes, const std::string& vif,
                    uint32_t timeoutSeconds);
    void Export(uint32_t observationDomainId);
    void Clear();
    void Dump() const;

    static int GetTemplateType(const dfw::TarnFlowRecord* record);

    // For tests and the command socket.
    const Table& UpdateTable() const { return updateTable_; }
    const Table& EventTable() const { return eventTable_; }
    size_t RememberedFlows() const { return previous_.size() + thisPoll_.size(); }
    uint32_t PollCounter() const { return pollCounter_; }

private:
    enum class Which { kUpdate, kEvent };

    void InsertRecord(Table& table, int type, uint64_t flowId, CTarnIpfixRecord record);
    void consolidateSentRecords();
    void ExportTable(CTarnIpfixCollectorConfig& config, Which which, uint32_t domain);
    int sendRecords(CTarnIpfixCollectorConfig& config, const Table& table, uint32_t domain);
    void SendTemplates(CTarnIpfixCollectorConfig& config, uint32_t domain);

    CTarnIpfixConfigProfile& profile_;
    Table updateTable_;
    Table eventTable_;
    std::unordered_map<uint64_t, SentEntry> previous_;
    std::unordered_map<uint64_t, SentEntry> thisPoll_;
    uint32_t pollCounter_ = 0;
};

// One DFW IPFIX profile.
//
// Lock order: the manager mutex, then a profile's mutex, then the collector manager's and a collector
// configuration's; a table mutex only without a profile mutex held. `Apply` releases the profile mutex before
// it calls into the manager (UpdateVifs, ApplyGlobalProfile), so whoever holds the manager mutex (Export, AddVif
// through CoversVif, the priority reads) may take a profile's mutex after it, never before.
class CTarnIpfixConfigProfile : public std::enable_shared_from_this<CTarnIpfixConfigProfile> {
public:
    CTarnIpfixConfigProfile(const dfw::uuid_& uuid, CTarnIpfixConfigManager& manager);
    ~CTarnIpfixConfigProfile();
    CTarnIpfixConfigProfile(const CTarnIpfixConfigProfile&) = delete;
    CTarnIpfixConfigProfile& operator=(const CTarnIpfixConfigProfile&) = delete;

    // 0 taken, 3 refused (no content, or another uuid).
    int Apply(const quorin::pyr::firewall::LcpFirewallMsg& message);
    int UpdateVifs();
    bool CoversVif(const std::string& vif);
    void AddRecords(const dfw::TarnFlowRecord* records, uint32_t count, size_t bytes, const std::string& vif);
    void Export();
    void Dump();

    const dfw::uuid_& GetUuid() const { return uuid_; }
    const std::string& GetUuidText() const { return uuidText_; }
    uint32_t GetPriority();
    uint32_t GetActiveTimeout();
    uint32_t GetObservationDomainId();
    dfw::uuid_ GetCollectorConfigUuid();
    bool IsApplyAll();
    quorin::pyr::firewall::LcpAppliedToMsg GetAppliedTo();
    std::map<int, bool> GetEnabledFieldsV4();
    bool IsInUse() const { return inUse_.load(std::memory_order_relaxed); }
    void SetInUse(bool inUse) { inUse_.store(inUse, std::memory_order_relaxed); }

    // Runs `body` with the module under the profile mutex (tests, the command socket).
    template <typename Body>
    void WithModule(Body body) {
        Locks::ScopedLock lock(mutex_);
        body(static_cast<const CTarnIpfixModule&>(module_));
    }

private:
    friend class CTarnIpfixModule;

    std::vector<std::string> ClaimedVifs(const quorin::pyr::firewall::LcpAppliedToMsg& appliedTo);
    std::shared_ptr<CTarnIpfixCollectorConfig> FindCollectorConfig();

    CTarnIpfixConfigManager& manager_;
    Locks::Mutex mutex_;
    quorin::pyr::firewall::LcpAppliedToMsg appliedTo_;
    const dfw::uuid_ uuid_;
    const std::string uuidText_;
    bool applyAll_ = false;
    uint32_t activeTimeout_ = 1;  // minutes
    uint32_t priority_ = 0;
    uint32_t observationDomainId_ = 0;
    dfw::uuid_ collectorConfigUuid_;
    std::unique_ptr<CTarnIpfixTemplateV4> templateV4_;
    std::unique_ptr<CTarnIpfixTemplateV6> templateV6_;
    CTarnIpfixModule module_;
    std::atomic<bool> inUse_{false};
};

}  // namespace pyr::ipfix
