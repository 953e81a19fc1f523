#pragma once

#include "base/Logger.h"

// Record levels of the firewall statistics code.
namespace dfw_log {
constexpr int kError = 2;
constexpr int kWarning = 3;
constexpr int kInfo = 4;
constexpr int kVerbose = 5;
}  // namespace dfw_log

// A record of the firewall statistics code (sub-component "agg-service"), built only when the level admits it.
#define DFW_LOG(level) PYR_LOG(level).subcomp("agg-service")
#define DFW_LOG_ERROR(code) DFW_LOG(dfw_log::kError).tag("errorCode:" code)
