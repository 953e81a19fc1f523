#include "flowanalytics/CDFWLumoManager.h"

#include "flowanalytics/CDFWFlowAggregator.h"
#include "flowanalytics/CDFWLumoConfigProfile.h"
#include "flowanalytics/LumoLog.h"

namespace pyr::lumo {

namespace {
// Built before main by this file's static initialisation and never destroyed, like the manager itself.
Locks::Mutex& CreationMutex() {
    static Locks::Mutex* mutex = new Locks::Mutex();
    return *mutex;
}
Locks::Mutex& creationMutexAtStart = CreationMutex();
CDFWLumoManager* instance = nullptr;
}  // namespace

CDFWLumoManager::CDFWLumoManager() = default;

CDFWLumoManager* CDFWLumoManager::GetInstance() {
    Locks::ScopedLock lock(CreationMutex());
    if (instance == nullptr) {
        instance = new CDFWLumoManager();
    }
    return instance;
}

std::shared_ptr<CDFWFlowAggregator> CDFWLumoManager::GetAggregator() const {
    Locks::ScopedLock lock(stateLock_);
    return aggregator_;
}

void CDFWLumoManager::SetAggregator(std::shared_ptr<CDFWFlowAggregator> aggregator) {
    Locks::ScopedLock lock(stateLock_);
    aggregator_.swap(aggregator);
    // The old aggregator, if this was the last reference, goes when `aggregator` leaves scope, outside the lock.
}

std::shared_ptr<CDFWLumoConfigProfile> CDFWLumoManager::GetLumoProfile() const {
    Locks::ScopedLock lock(stateLock_);
    return lumoProfile_;
}

void CDFWLumoManager::SetLumoProfile(std::shared_ptr<CDFWLumoConfigProfile> profile) {
    Locks::ScopedLock lock(stateLock_);
    lumoProfile_.swap(profile);
}

std::string CDFWLumoManager::GetHostUuid() const {
    Locks::ScopedLock lock(stateLock_);
    return hostUuid_;
}

void CDFWLumoManager::SetHostUuid(const std::string& uuid) {
    Locks::ScopedLock lock(stateLock_);
    hostUuid_ = uuid;
}

std::string CDFWLumoManager::GetHostTypeName() const {
    Locks::ScopedLock lock(stateLock_);
    return hostTypeName_;
}

void CDFWLumoManager::SetHostType(LumoHostType type, const std::string& name) {
    Locks::ScopedLock lock(stateLock_);
    hostTypeName_ = name;
    hostType_.store(type, std::memory_order_relaxed);
}

void CDFWLumoManager::ForceExport() {
    std::shared_ptr<CDFWFlowAggregator> aggregator = GetAggregator();
    if (!aggregator) {
        return;
    }
    LUMO_LOG(4).put("pyrlorix:Do force export.");
    NodeFlowMetrics counters;
    LspMetricsMap lspMetrics;
    aggregator->Export(counters, lspMetrics);
}

}  // namespace pyr::lumo
