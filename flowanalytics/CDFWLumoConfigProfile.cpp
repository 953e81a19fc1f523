#include "flowanalytics/CDFWLumoConfigProfile.h"

#include <cstring>

namespace pyr::lumo {

LumoUuidKey MakeLumoUuidKey(uint64_t high, uint64_t low) {
    LumoUuidKey key;
    std::memcpy(key.data(), &high, sizeof high);
    std::memcpy(key.data() + sizeof high, &low, sizeof low);
    return key;
}

CDFWLumoConfigProfile::CDFWLumoConfigProfile() = default;
CDFWLumoConfigProfile::~CDFWLumoConfigProfile() = default;

bool CDFWLumoConfigProfile::IsLspEnabled(const LumoUuidKey& lsp) const {
    Locks::ScopedLock lock(profileLock_);
    return appliedToLSPUuid_.count(lsp) != 0;
}

std::set<LumoUuidKey> CDFWLumoConfigProfile::GetAppliedLspUuids() const {
    Locks::ScopedLock lock(profileLock_);
    return appliedToLSPUuid_;
}

void CDFWLumoConfigProfile::SetAppliedLspsForTest(const std::set<LumoUuidKey>& lsps) {
    Locks::ScopedLock lock(profileLock_);
    appliedToLSPUuid_ = lsps;
    appliedToLSPConfigured = !lsps.empty();
}

}  // namespace pyr::lumo
