#pragma once

#include <list>
#include <map>
#include <memory>
#include <set>

#include "core/Locks.h"
#include "platform/kpr/KPRService.h"

namespace pyr::dfw {

// A client of the profile manager: the profile type it consumes and the entity types whose profiles it wants.
class IDFWKPRServiceClient {
public:
    IDFWKPRServiceClient(int profileType, std::set<int> entityTypes)
        : profileType(profileType), entityTypes(std::move(entityTypes)) {}
    virtual ~IDFWKPRServiceClient() = default;
    IDFWKPRServiceClient(const IDFWKPRServiceClient&) = delete;
    IDFWKPRServiceClient& operator=(const IDFWKPRServiceClient&) = delete;

    // One batch of updates, on the profile-manager service's thread.
    virtual void MonitorCallback(const std::list<pyr::kpr::ProfileUpdate>& updates, bool is_fullsync) = 0;

    const int profileType;
    const std::set<int> entityTypes;
    bool fullSync = false;  // set by a batch that carries is_fullsync
};

// The program's one wrapper of the profile manager: profile clients registered by profile id, each batch of
// updates handed to every client. mutex_ guards both tables and is held while the clients run.
class CDFWKPRService {
public:
    static CDFWKPRService* GetInstance();

    // False for a profile id already registered.
    bool RegisterProfile(int profileId, std::shared_ptr<IDFWKPRServiceClient> client);
    // False when the id was not registered.
    bool DeregisterProfile(int profileId);
    void monitorCallback(const std::list<pyr::kpr::ProfileUpdate>& updates, bool is_fullsync);

private:
    CDFWKPRService() = default;

    Locks::Mutex mutex_;
    std::map<int, std::list<int>> monitors_;  // entity type -> profile types, in registration order
    std::map<int, std::shared_ptr<IDFWKPRServiceClient>> clients_;
};

}  // namespace pyr::dfw
