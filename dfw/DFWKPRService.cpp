/*
 * Fans profile batches from one KPR service out to the registered clients. Registration fills two
 * tables: clients by profile id, and the wanted profile types by entity type. SetKeeldbClient
 * turns the second table into monitors on a new service and starts it; batches then come back
 * through monitorCallback to the clients in the first. Monitors are installed only in
 * SetKeeldbClient, so clients have to register before it runs.
 */
#include "dfw/DFWKPRService.h"

#include <mutex>

#include "dfw/DfwLog.h"
#include "keeldb/KeelDbClientExporter.h"

namespace pyr::dfw {
namespace {

Locks::Mutex creationMutex;
CDFWKPRService* instance = nullptr;

std::mutex factoryMutex;
// Callers hold factoryMutex, because the reference leads to shared state. The object is never
// destroyed, so it stays usable during process exit.
CDFWKPRService::ServiceFactory& Factory() {
    static auto* factory = new CDFWKPRService::ServiceFactory();
    return *factory;
}

}  // namespace

CDFWKPRService* CDFWKPRService::GetInstance() {
    Locks::ScopedLock lock(creationMutex);
    if (instance == nullptr) instance = new CDFWKPRService();
    return instance;
}

void CDFWKPRService::SetServiceFactoryForTest(ServiceFactory factory) {
    std::lock_guard<std::mutex> lock(factoryMutex);
    Factory() = std::move(factory);
}

void CDFWKPRService::ResetForTest() {
    std::shared_ptr<pyr::kpr::KPRService> service;
    {
        Locks::ScopedLock lock(mutex_);
        service.swap(service_);
        holder_.reset();
        monitors_.clear();
        clients_.clear();
    }
    // Its delivery thread may be inside monitorCallback, waiting for the mutex.
    service.reset();
}

bool CDFWKPRService::RegisterProfile(int32_t profileId, std::shared_ptr<IDFWKPRServiceClient> client) {
    Locks::ScopedLock lock(mutex_);
    if (clients_.count(profileId) != 0) {
        DFW_LOG(dfw_log::kWarning).put("Duplicate registration for profileId (%d). Ignored.", profileId);
        return false;
    }
    // Types accumulate per entity: clients with profile types 1 and 2 that both list entity 5
    // leave {1, 2} under key 5. The client must not be null, as it is dereferenced here.
    for (int32_t entityType : client->entityTypes) monitors_[entityType].push_back(client->profileType);
    // Counted before the move below, which leaves client empty.
    unsigned entities = static_cast<unsigned>(client->entityTypes.size());
    clients_[profileId] = std::move(client);
    DFW_LOG(dfw_log::kInfo).put("Registered profileId (%d) for client with %u entities.", profileId, entities);
    return true;
}

bool CDFWKPRService::DeregisterProfile(int32_t profileId) {
    Locks::ScopedLock lock(mutex_);
    if (clients_.erase(profileId) == 0) {
        DFW_LOG(dfw_log::kWarning).put("Profile ID (%d) for deregistration.", profileId);
        return false;
    }
    DFW_LOG(dfw_log::kInfo).put("Deregistered profileId (%d) for client.", profileId);
    return true;
}

void CDFWKPRService::SetKeeldbClient(const boost::shared_ptr<pyr::keeldb::KeelDbClientExporter>& holder) {
    if (!holder) {
        DFW_LOG(dfw_log::kWarning).put("%s invalid keeldb client.", "SetKeeldbClient");
        return;
    }
    ServiceFactory factory;
    {
        std::lock_guard<std::mutex> lock(factoryMutex);
        // Copied so that the factory runs without factoryMutex held.
        factory = Factory();
    }
    std::shared_ptr<pyr::kpr::KPRService> service =
        factory ? factory(holder) : std::make_shared<pyr::kpr::KPRService>(holder->client_);
    DFW_LOG(dfw_log::kInfo).put("Created KPR Service instance");
    // Both locals start as the new values. The swaps below install those and leave the old service
    // and holder here, to be released after mutex_ is unlocked.
    std::shared_ptr<pyr::kpr::KPRService> previous = service;
    boost::shared_ptr<pyr::keeldb::KeelDbClientExporter> previousHolder = holder;
    {
        Locks::ScopedLock lock(mutex_);
        holder_.swap(previousHolder);
        service_.swap(previous);
        for (const auto& entry : monitors_) {
            service->AddMonitor(
                [this](const pyr::kpr::ProfileUpdates& updates, bool fullSync) { monitorCallback(updates, fullSync); },
                entry.first, entry.second, true);
            DFW_LOG(dfw_log::kInfo).put("Added KPR Service monitor for entity type %d.", entry.first);
        }
        DFW_LOG(dfw_log::kInfo).put("Registered %d profiles with KPR service.", static_cast<int>(clients_.size()));
    }
    // The previous service joins its delivery thread, which may be waiting for the mutex in monitorCallback.
    previous.reset();
    // Released after the old service, so this reference outlasts the service that was created from
    // that holder.
    previousHolder.reset();
    // Started last, with every monitor in place and mutex_ free for the callbacks.
    service->Start();
    DFW_LOG(dfw_log::kInfo).put("Started KPR Service instance");
}

void CDFWKPRService::monitorCallback(const pyr::kpr::ProfileUpdates& updates, bool is_fullsync) {
    DFW_LOG(dfw_log::kVerbose)
        .put("DFWKPRService %s: updates size = %d, is_fullsync = %d.", "monitorCallback",
             static_cast<int>(updates.size()), is_fullsync ? 1 : 0);
    Locks::ScopedLock lock(mutex_);
    for (const auto& entry : clients_) entry.second->MonitorCallback(updates, is_fullsync);
}

}  // namespace pyr::dfw
