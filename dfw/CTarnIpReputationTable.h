#pragma once

#include <atomic>
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <map>
#include <string>
#include <tuple>

#include "dfw/TarnRecords.h"

namespace pyr::keeldb {
class KeelDbClientExporter;
}

namespace pyr::dfw {

// One malicious IPv4 address seen by one VM.
struct IpReputationKey {
    uint32_t address;  // as the flow record stores it (network byte order in the integer's bytes)
    std::string vm;    // canonical UUID text

    bool operator<(const IpReputationKey& other) const {
        return std::tie(address, vm) < std::tie(other.address, other.vm);
    }
    bool operator==(const IpReputationKey& other) const { return address == other.address && vm == other.vm; }
};

struct IpReputationFlowEntry {
    uint32_t address = 0;
    uint32_t threatMask = 0;
    uint64_t firstSeen = 0;  // milliseconds since the epoch
    uint64_t allowedPackets = 0;
    uint64_t blockedPackets = 0;
    uint8_t reported = 0;  // handed over to the RPC service
    uint8_t state = 0;
    uint8_t tcp = 0;
};

using IpReputationFlowMap = std::map<uint64_t, IpReputationFlowEntry>;  // by flow id
using IpReputationMap = std::map<IpReputationKey, IpReputationFlowMap>;

// The hypervisor's VM identifier ("42 1c ... 4c-5d 6e ... c4") as canonical UUID text. Throws
// std::out_of_range when the first group has fewer than 12 characters or the second fewer than 4.
std::string FormatVmUuid(const std::string& vmId);

// The flows of malicious IPv4 addresses per VM, fed by the flow collection and read by the IP-reputation RPC
// service. Every change of its entry count is published to the configuration database. One mutex guards the
// entries; the configuration-database client is called with it held (the client takes only its own locks, and
// its callbacks here never touch the table).
class CTarnIpReputationTable {
public:
    static constexpr uint32_t kObjectType = 222;
    static constexpr uint64_t kTcpActiveAgeMs = 43200;
    static constexpr uint64_t kActiveAgeMs = 120;

    static CTarnIpReputationTable* GetInstance();

    void SetKeeldbClient(const boost::shared_ptr<pyr::keeldb::KeelDbClientExporter>& holder);
    // At most `count` records of one filter; may throw (FormatVmUuid).
    void AddRecords(const TarnFlowRecord* records, int32_t count, const char* vmId);
    void GetRecords(IpReputationMap& out, uint32_t max);
    void Purge();
    void ClearIpReputationRecords();
    int32_t GetRecordCount(uint64_t* lastAdditionTime);
    // Milliseconds since the epoch of the last record taken; 0 before any and after a clear.
    uint64_t LastAdditionTime() const { return lastAdditionTime_.load(); }

    // The record id as text (empty until a client is set).
    std::string RecordId() const;

    // The clock of the first-seen and addition times (milliseconds since the epoch); null restores the real one.
    static void SetClockForTest(uint64_t (*nowMs)());
    static uint64_t NowMs();
    // Empties the table and forgets the client, without publishing.
    void ResetForTest();

private:
    CTarnIpReputationTable() = default;
    // Publishes the entry count; called with the table mutex held.
    void updateStats(uint32_t count);

    IpReputationMap entries_;
    std::atomic<uint64_t> lastAdditionTime_{0};
    boost::shared_ptr<pyr::keeldb::KeelDbClientExporter> holder_;
    std::string recordId_;
    uint64_t recordIdHalves_[2] = {0, 0};
    std::atomic<bool> channelUp_{false};
};

}  // namespace pyr::dfw
