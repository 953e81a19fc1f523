#pragma once

#include <atomic>
#include <boost/shared_ptr.hpp>
#include <list>
#include <string>

namespace pyr::keeldb {
class KeelDbClient;
}

namespace pyr::smartnic::demux {

// The demultiplexer's own log level, 0 "off" to 6 "trace"; the daemon only reads and writes it (the command
// socket's thread writes it while others read).
extern std::atomic<int> library_log_level;

// Answers on which SmartNICs an entity of the logical network is active. Values come from the simulated host.
class SNDemuxUtil {
public:
    // Entity types of QueryActiveSmartNICID.
    static constexpr int kHostSwitch = 1;
    static constexpr int kLogicalSwitch = 2;
    static constexpr int kLogicalPort = 3;
    static constexpr int kLogicalRouter = 4;
    static constexpr int kLogicalRouterPort = 5;

    // Keeps the configuration-database client (which may be empty); 0.
    int Init(boost::shared_ptr<pyr::keeldb::KeelDbClient> client);
    // The UUID texts of the SmartNICs on which the entity is active, in order; empty when it is active on none.
    std::list<std::string> QueryActiveSmartNICID(int entityType, const std::string& id);

private:
    boost::shared_ptr<pyr::keeldb::KeelDbClient> client_;
};

}  // namespace pyr::smartnic::demux
