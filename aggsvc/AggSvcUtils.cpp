/*
 * Small helpers for wall-clock time and for protobuf ids, where reading tolerates an id without a
 * string and writing refuses an empty one.
 */
#include "aggsvc/AggSvcUtils.h"

#include <sys/time.h>

#include "aggsvc/AggSvcLog.h"

using namespace aggsvc_log;

uint64_t GetCurrentTimeMs() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    // Widening comes before multiplying, and the division truncates: 5 s and 250999 us give 5250.
    return static_cast<uint64_t>(tv.tv_sec) * 1000 + static_cast<uint64_t>(tv.tv_usec) / 1000;
}

std::string GetStringId(const quorin::pyr::agg_service::messaging::UuidOrStringIdMsg& id) {
    return id.has_string_id() ? id.string_id() : std::string();
}

void SetStringId(const std::string& value, quorin::pyr::agg_service::messaging::UuidOrStringIdMsg* id) {
    if (id == nullptr) {
        AGG_LOG(kError).tag("errorCode:QEN10044").put("Null UuidOrStringIdMsg ptr");
        return;
    }
    if (value.empty()) {
        AGG_LOG(kError).tag("errorCode:QEN10044").put("Empty string id");
        return;
    }
    id->set_string_id(value);
}
