#pragma once

#include <cstdint>
#include <string>

#include "proto/agg_stats.pb.h"

// Wall-clock time in whole milliseconds since the epoch.
uint64_t GetCurrentTimeMs();

// The string member of the id, or the empty string.
std::string GetStringId(const quorin::pyr::agg_service::messaging::UuidOrStringIdMsg& id);

// Sets the string member; a null id or an empty value is logged and changes nothing.
void SetStringId(const std::string& value, quorin::pyr::agg_service::messaging::UuidOrStringIdMsg* id);
