#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <set>

#include "core/Locks.h"

namespace pyr::lumo {

// A UUID as the profile tables key it: the high half then the low half, each in the machine's byte order, compared
// as sixteen bytes (memcmp order, which std::array's lexicographic order of uint8_t is).
using LumoUuidKey = std::array<uint8_t, 16>;
LumoUuidKey MakeLumoUuidKey(uint64_t high, uint64_t low);

// The flow-analytics host-configuration profile: which profile applies to this host and which logical switch ports
// its granular profiles enable.
//
// Lock order: the flow aggregator's mutex may be held while profileLock_ is taken, never the reverse; profileLock_
// is never held while the Kafka client or the aggregator is called.
class CDFWLumoConfigProfile {
public:
    static constexpr int kProfileId = 8;

    CDFWLumoConfigProfile();
    virtual ~CDFWLumoConfigProfile();
    CDFWLumoConfigProfile(const CDFWLumoConfigProfile&) = delete;
    CDFWLumoConfigProfile& operator=(const CDFWLumoConfigProfile&) = delete;

    // Whether a granular profile enables the port; takes the profile lock.
    bool IsLspEnabled(const LumoUuidKey& lsp) const;
    bool IsLspEnabled(uint64_t high, uint64_t low) const { return IsLspEnabled(MakeLumoUuidKey(high, low)); }
    std::set<LumoUuidKey> GetAppliedLspUuids() const;

    // Read without the profile lock by the aggregator, the export and the command socket.
    std::atomic<bool> appliedToTNConfigured{false};
    std::atomic<bool> appliedToLSPConfigured{false};

    // The enabled ports and the LSP flag as a granular-profile callback would leave them.
    void SetAppliedLspsForTest(const std::set<LumoUuidKey>& lsps);

protected:
    mutable Locks::Mutex profileLock_;
    std::set<LumoUuidKey> appliedToLSPUuid_;  // guarded by profileLock_
};

}  // namespace pyr::lumo
