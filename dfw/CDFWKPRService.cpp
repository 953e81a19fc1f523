/*
 * Fans profile updates out to clients registered by profile id. RegisterProfile stores a client
 * and notes its profile type under each entity type it names, DeregisterProfile drops the client,
 * and monitorCallback passes a batch to those registered at that moment. All three hold one mutex
 * throughout, so no other thread can change the set of clients during a delivery.
 */
#include "dfw/CDFWKPRService.h"

#include "dfw/DfwLog.h"

namespace pyr::dfw {
namespace {
Locks::Mutex creationMutex;
CDFWKPRService* instance = nullptr;
}  // namespace

CDFWKPRService* CDFWKPRService::GetInstance() {
    Locks::ScopedLock lock(creationMutex);
    if (instance == nullptr) {
        instance = new CDFWKPRService();
    }
    return instance;
}

bool CDFWKPRService::RegisterProfile(int profileId, std::shared_ptr<IDFWKPRServiceClient> client) {
    Locks::ScopedLock lock(mutex_);
    // A second client for the same id is turned away before either table changes, so the first
    // stays in place.
    if (clients_.count(profileId) != 0) {
        DFW_LOG(dfw_log::kWarning).put("Duplicate registration for profileId (%d). Ignored.", profileId);
        return false;
    }
    for (int entityType : client->entityTypes) {
        monitors_[entityType].push_back(client->profileType);
    }
    // Counted before the move on the next line, which leaves client null.
    const unsigned entities = static_cast<unsigned>(client->entityTypes.size());
    clients_.emplace(profileId, std::move(client));
    DFW_LOG(dfw_log::kInfo).put("Registered profileId (%d) for client with %u entities.", profileId, entities);
    return true;
}

bool CDFWKPRService::DeregisterProfile(int profileId) {
    Locks::ScopedLock lock(mutex_);
    if (clients_.erase(profileId) == 0) {
        DFW_LOG(dfw_log::kWarning).put("Profile ID (%d) for deregistration.", profileId);
        return false;
    }
    DFW_LOG(dfw_log::kInfo).put("Deregistered profileId (%d) for client.", profileId);
    return true;
}

void CDFWKPRService::monitorCallback(const std::list<pyr::kpr::ProfileUpdate>& updates, bool is_fullsync) {
    DFW_LOG(dfw_log::kVerbose)
        .put("DFWKPRService %s: updates size = %d, is_fullsync = %d.", "monitorCallback",
             static_cast<int>(updates.size()), is_fullsync ? 1 : 0);
    Locks::ScopedLock lock(mutex_);
    // Clients run in ascending order of profile id, and each gets the whole batch, not just its
    // own entity types.
    for (const auto& [profileId, client] : clients_) {
        client->MonitorCallback(updates, is_fullsync);
    }
}

}  // namespace pyr::dfw
