#pragma once

// A floor's placement answer, asked as the verticals ask it on a SmartNIC (persona 2): the node persona, the
// entity's SmartNIC list from the demultiplexer and this SmartNIC's own id, each call answering by value.
#include <algorithm>
#include <list>
#include <string>

#include "platform/host/SNDemuxUtil.h"
#include "platform/host/SNUtil.h"

namespace pyr::bench {

inline bool ActiveOnThisSmartNic(pyr::smartnic::demux::SNDemuxUtil& demux, int entityType, const std::string& id) {
    if (SNUtil::GetNodePersona() != 2) return false;
    const std::list<std::string> smartNics = demux.QueryActiveSmartNICID(entityType, id);
    const std::string own = SNUtil::GetSNUUIDOnSN();
    return std::find(smartNics.begin(), smartNics.end(), own) != smartNics.end();
}

}  // namespace pyr::bench
