#pragma once

#include "aggsvc/AggSvcLog.h"

// A record of the layer-2 exporter at a level of aggsvc_log, with its error code ("QEN12003" becomes the tag
// "errorCode:QEN12003") or none (nullptr).
#define L2_LOG(level, code) AGG_LOG(aggsvc_log::level).tag(::l2log::ErrorTag(code))

namespace l2log {
inline std::string ErrorTag(const char* code) {
    return code == nullptr ? std::string() : std::string("errorCode:") + code;
}
}  // namespace l2log
