#pragma once

#include <string>

#include "base/Logger.h"
#include "monitoring/StatusSource.h"

// Records of the status source, its poller, state machine, configuration monitor and provider link.
#define STATUS_LOG(level) PYR_LOG(level).subcomp("agg-service")

namespace pyr::StatusSource {

// The enumerator names the records print; empty for a value the enums do not hold.
inline const char* VerticalTypeName(VerticalType type) {
    return quorin::pyr::agg_service::status::AggServiceStatusVerticalType_Name(type).c_str();
}
inline const char* MsgTypeName(MsgType type) {
    return quorin::pyr::agg_service::status::AggServiceStatusMsgType_Name(type).c_str();
}

}  // namespace pyr::StatusSource
