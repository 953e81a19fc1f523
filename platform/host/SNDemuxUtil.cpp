#include "platform/host/SNDemuxUtil.h"

#include "platform/sim/SimHost.h"

namespace pyr::smartnic::demux {

std::atomic<int> library_log_level{4};

int SNDemuxUtil::Init(boost::shared_ptr<pyr::keeldb::KeelDbClient> client) {
    client_ = std::move(client);
    return 0;
}

std::list<std::string> SNDemuxUtil::QueryActiveSmartNICID(int entityType, const std::string& id) {
    const std::shared_ptr<const sim::SmartNicState> state = sim::SimHost::Instance().SmartNicSnapshot();
    auto it = state->activeSmartNics.find({entityType, id});
    return it == state->activeSmartNics.end() ? std::list<std::string>() : it->second;
}

}  // namespace pyr::smartnic::demux
