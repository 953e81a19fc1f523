#pragma once

#include <list>
#include <string>

#include "proto/keeldb.pb.h"

namespace pyr::kpr {

// One update of the profile manager's client library: the profiles that applied to one entity before and the ones
// that apply now.
struct ProfileUpdate {
    int entity_type = 0;    // 1 logical switch port, 2 transport node
    std::string entity_id;  // a serialised quorin.pyr.UuidMsg
    std::list<quorin::pyr::keeldb::ProfileMsg> old_profile;
    std::list<quorin::pyr::keeldb::ProfileMsg> new_profile;
};

}  // namespace pyr::kpr
