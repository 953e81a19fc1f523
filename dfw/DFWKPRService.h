#pragma once

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "core/Locks.h"
#include "platform/kpr/KPRService.h"

namespace pyr::keeldb {
class KeelDbClientExporter;
}

namespace pyr::dfw {

// A consumer of profile-manager profiles: one profile type, for a set of entity types.
class IDFWKPRServiceClient {
public:
    virtual ~IDFWKPRServiceClient() = default;
    // One batch; every client sees every batch and skips the entity types that are not its own.
    virtual void MonitorCallback(const pyr::kpr::ProfileUpdates& updates, bool is_fullsync) = 0;

    int32_t profileType = 0;
    std::set<int32_t> entityTypes;
};

// The program's one wrapper around the profile-manager service. Components register before SetKeeldbClient,
// which creates the service with one monitor per registered entity type and starts it. The mutex guards both
// tables and is held while the clients' callbacks run, so a callback must not (de)register.
class CDFWKPRService {
public:
    static CDFWKPRService* GetInstance();

    bool RegisterProfile(int32_t profileId, std::shared_ptr<IDFWKPRServiceClient> client);
    bool DeregisterProfile(int32_t profileId);
    void SetKeeldbClient(const boost::shared_ptr<pyr::keeldb::KeelDbClientExporter>& holder);
    void monitorCallback(const pyr::kpr::ProfileUpdates& updates, bool is_fullsync);

    // The service's factory (tests record the calls); null puts the real one back.
    using ServiceFactory = std::function<std::shared_ptr<pyr::kpr::KPRService>(
        const boost::shared_ptr<pyr::keeldb::KeelDbClientExporter>& holder)>;
    static void SetServiceFactoryForTest(ServiceFactory factory);
    // Drops the service and both tables.
    void ResetForTest();

private:
    CDFWKPRService() = default;

    boost::shared_ptr<pyr::keeldb::KeelDbClientExporter> holder_;
    std::shared_ptr<pyr::kpr::KPRService> service_;
    std::map<int32_t, std::vector<int32_t>> monitors_;  // entity type -> profile types, in registration order
    std::map<int32_t, std::shared_ptr<IDFWKPRServiceClient>> clients_;  // by profile id
    Locks::Mutex mutex_;
};

}  // namespace pyr::dfw
