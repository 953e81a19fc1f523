#pragma once

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "proto/keeldb.pb.h"

namespace pyr::keeldb {
class KeelDbClientInterface;
}

namespace pyr::kpr {

// One entity's profiles as the profile manager reports them.
struct ProfileUpdate {
    int32_t entity_type = 0;
    std::string entity_id;
    std::vector<quorin::pyr::keeldb::ProfileMsg> old_profile;  // what applied before; not read by the daemon
    std::vector<quorin::pyr::keeldb::ProfileMsg> new_profile;  // what applies now
};

using ProfileUpdates = std::list<ProfileUpdate>;
using MonitorCallback = boost::function<void(const ProfileUpdates& updates, bool isFullSync)>;

// The profile manager's service over the configuration-database client: monitors added before Start receive
// their batches on the service's own delivery thread, one batch at a time, in the order they were made. After
// Start each monitor gets one full synchronisation of the simulated host's profiles of its entity type.
class KPRService {
public:
    explicit KPRService(boost::shared_ptr<pyr::keeldb::KeelDbClientInterface> client);
    virtual ~KPRService();
    KPRService(const KPRService&) = delete;
    KPRService& operator=(const KPRService&) = delete;

    // profileTypes: the profile types the monitor wants; fullSync: start with a full synchronisation.
    virtual bool AddMonitor(const MonitorCallback& callback, int32_t entityType,
                            const std::vector<int32_t>& profileTypes, bool fullSync);
    virtual bool Start();

    // Test API: queues a batch for every monitor of the entity type of every started service, as the profile
    // manager would send it.
    static void DeliverForTest(int32_t entityType, const ProfileUpdates& updates, bool isFullSync);
    // Waits until every started service has delivered everything queued so far.
    static void WaitIdleForTest();

private:
    struct Monitor {
        MonitorCallback callback;
        int32_t entityType;
        std::vector<int32_t> profileTypes;
        bool fullSync;
    };
    struct Batch {
        MonitorCallback callback;
        ProfileUpdates updates;
        bool isFullSync;
    };

    void Queue(int32_t entityType, const ProfileUpdates& updates, bool isFullSync);
    void WaitIdle();
    void Deliver();

    boost::shared_ptr<pyr::keeldb::KeelDbClientInterface> client_;
    std::mutex mutex_;  // guards everything below
    std::condition_variable changed_;
    std::vector<Monitor> monitors_;
    std::deque<Batch> queue_;
    bool started_ = false;
    bool delivering_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

// The simulated host's profiles of one entity type, as the full synchronisation reports them.
ProfileUpdates SampleHostProfiles(int32_t entityType);

}  // namespace pyr::kpr
