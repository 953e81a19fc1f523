/*
 * Answers activity queries from the simulated host's current SmartNIC model; the client given to
 * Init is only stored, and an entity the model does not hold yields an empty list, not an error.
 */
#include "platform/host/SNDemuxUtil.h"

#include "platform/sim/SimHost.h"

namespace pyr::smartnic::demux {

std::atomic<int> library_log_level{4};

int SNDemuxUtil::Init(boost::shared_ptr<pyr::keeldb::KeelDbClient> client) {
    client_ = std::move(client);
    return 0;
}

std::list<std::string> SNDemuxUtil::QueryActiveSmartNICID(int entityType, const std::string& id) {
    const std::list<std::string>* smartNics =
        sim::SimHost::Instance().CurrentSmartNic().activeSmartNics.Find(entityType, id);
    return smartNics == nullptr ? std::list<std::string>() : *smartNics;
}

}  // namespace pyr::smartnic::demux
