/*
 * Delivers profile updates to monitors on one background thread per service. Monitors must be
 * added before Start, which queues the full samples and launches the thread; Queue then appends a
 * batch for each monitor of the entity type. The queue and the flags are guarded by mutex_, and
 * the set of started services that the test functions walk by registryMutex. Where both are held,
 * registryMutex is taken first.
 */
#include "platform/kpr/KPRService.h"

#include <algorithm>
#include <set>

#include "platform/sim/SimHost.h"

namespace pyr::kpr {
namespace {

std::mutex registryMutex;
std::set<KPRService*>& Started() {
    // Never deleted, so the set still exists for a service destroyed while the program exits.
    static auto* services = new std::set<KPRService*>();
    return *services;
}

}  // namespace

KPRService::KPRService(boost::shared_ptr<pyr::keeldb::KeelDbClientInterface> client) : client_(std::move(client)) {}

KPRService::~KPRService() {
    {
        // Leaving the set comes first, so the test functions can no longer reach a service that is
        // shutting down.
        std::lock_guard<std::mutex> lock(registryMutex);
        Started().erase(this);
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    // Waits for a callback in progress; batches still queued are dropped.
    if (thread_.joinable()) thread_.join();
}

bool KPRService::AddMonitor(const MonitorCallback& callback, int32_t entityType,
                            const std::vector<int32_t>& profileTypes, bool fullSync) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (started_ || !callback) return false;
    monitors_.push_back({callback, entityType, profileTypes, fullSync});
    return true;
}

bool KPRService::Start() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (started_) return false;
        started_ = true;
        // Queued under the lock before the thread exists, so full samples come ahead of later
        // updates.
        for (const Monitor& monitor : monitors_) {
            if (monitor.fullSync) queue_.push_back({monitor.callback, SampleHostProfiles(monitor.entityType), true});
        }
        thread_ = std::thread([this] { Deliver(); });
    }
    std::lock_guard<std::mutex> lock(registryMutex);
    Started().insert(this);
    return true;
}

void KPRService::Queue(int32_t entityType, const ProfileUpdates& updates, bool isFullSync) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const Monitor& monitor : monitors_) {
            if (monitor.entityType == entityType) queue_.push_back({monitor.callback, updates, isFullSync});
        }
    }
    changed_.notify_all();
}

void KPRService::WaitIdle() {
    std::unique_lock<std::mutex> lock(mutex_);
    // An empty queue is not enough, since a batch is taken off before its callback runs. Stopping
    // also releases the waiter.
    changed_.wait(lock, [this] { return stopping_ || (queue_.empty() && !delivering_); });
}

void KPRService::Deliver() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (stopping_) return;
        Batch batch = std::move(queue_.front());
        queue_.pop_front();
        delivering_ = true;
        // The callback runs unlocked, so it may call Queue without blocking on itself.
        lock.unlock();
        batch.callback(batch.updates, batch.isFullSync);
        lock.lock();
        delivering_ = false;
        changed_.notify_all();
    }
}

void KPRService::DeliverForTest(int32_t entityType, const ProfileUpdates& updates, bool isFullSync) {
    std::lock_guard<std::mutex> lock(registryMutex);
    for (KPRService* service : Started()) service->Queue(entityType, updates, isFullSync);
}

void KPRService::WaitIdleForTest() {
    std::lock_guard<std::mutex> lock(registryMutex);
    for (KPRService* service : Started()) service->WaitIdle();
}

ProfileUpdates SampleHostProfiles(int32_t entityType) {
    ProfileUpdates updates;
    for (const sim::SimProfileEntity& entity : sim::SimHost::Instance().Profiles().entities) {
        if (entity.entityType != entityType) continue;
        ProfileUpdate update;
        update.entity_type = entity.entityType;
        update.entity_id = entity.entityId;
        for (const sim::SimProfile& profile : entity.profiles) {
            quorin::pyr::keeldb::ProfileMsg message;
            message.set_profile_type(profile.profileType);
            if (profile.hasThresholds) {
                // Asking for the mutable field marks it as present, so a profile with empty
                // thresholds differs from one without any.
                auto* thresholds = message.mutable_thresholds();
                for (const auto& entry : profile.thresholds) {
                    auto* item = thresholds->add_entries();
                    item->set_key(entry.first);
                    item->set_value(entry.second);
                }
            }
            update.new_profile.push_back(std::move(message));
        }
        updates.push_back(std::move(update));
    }
    return updates;
}

}  // namespace pyr::kpr
