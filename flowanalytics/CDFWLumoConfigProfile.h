#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "core/Locks.h"
#include "dfw/CDFWKPRService.h"

namespace quorin::pyr::keeldb {
class LumoHostConfigMsg;
}

namespace pyr::lumo {

// A UUID as the profile tables key it: the high half then the low half, each in the machine's byte order, compared
// as sixteen bytes (memcmp order, which std::array's lexicographic order of uint8_t is).
using LumoUuidKey = std::array<uint8_t, 16>;
LumoUuidKey MakeLumoUuidKey(uint64_t high, uint64_t low);
// The key's halves back (high, low).
std::pair<uint64_t, uint64_t> LumoUuidHalves(const LumoUuidKey& key);

// The flow-analytics host-configuration profile (profile type 8, for logical switch ports and the transport node):
// which Lumo profile applies to this host, which ports its granular profiles enable, and the built-in
// configuration the operator can apply instead.
//
// Lock order: the flow aggregator's mutex may be held while profileLock_ is taken, never the reverse; profileLock_
// is never held while the Kafka client or the aggregator is called.
class CDFWLumoConfigProfile : public dfw::IDFWKPRServiceClient {
public:
    static constexpr int kProfileId = 8;

    CDFWLumoConfigProfile();
    ~CDFWLumoConfigProfile() override;

    void MonitorCallback(const std::list<pyr::kpr::ProfileUpdate>& updates, bool is_fullsync) override;
    // The built-in configuration (enable) or the empty one, to the Kafka client and the aggregator. The broker
    // text is not used: the Common Agent configuration names the brokers.
    void ApplyDefaultConfig(bool enable, const std::string& broker, uint32_t prioritizationMode);
    // The built-in Lumo host configuration.
    static quorin::pyr::keeldb::LumoHostConfigMsg DefaultConfig(uint32_t prioritizationMode);

    // Whether a granular profile enables the port; takes the profile lock.
    bool IsLspEnabled(const LumoUuidKey& lsp) const;
    bool IsLspEnabled(uint64_t high, uint64_t low) const { return IsLspEnabled(MakeLumoUuidKey(high, low)); }
    std::set<LumoUuidKey> GetAppliedLspUuids() const;
    // The transport node the applied profile names (high, low); 0 when none.
    std::pair<uint64_t, uint64_t> GetLorixTNProfId() const;

    // Read without the profile lock by the aggregator, the export and the command socket.
    std::atomic<bool> appliedToTNConfigured{false};
    std::atomic<bool> appliedToLSPConfigured{false};

    // The enabled ports and the LSP flag as a granular-profile callback would leave them.
    void SetAppliedLspsForTest(const std::set<LumoUuidKey>& lsps);

private:
    using ProfileMap = std::map<LumoUuidKey, std::shared_ptr<quorin::pyr::keeldb::LumoHostConfigMsg>>;

    mutable Locks::Mutex profileLock_;
    std::pair<uint64_t, uint64_t> lorixTNProfId_{0, 0};  // guarded by profileLock_, as are the three below
    std::set<LumoUuidKey> appliedToLSPUuid_;
    ProfileMap tnProfiles_;   // at most one entry
    ProfileMap lspProfiles_;  // the enabled ports' profiles
};

}  // namespace pyr::lumo
