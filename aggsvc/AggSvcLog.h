#pragma once

#include "base/Logger.h"

// Record levels of the aggregation-service code by their operator names.
namespace aggsvc_log {
constexpr int kPanic = 1;
constexpr int kError = 2;
constexpr int kWarning = 3;
constexpr int kInfo = 4;
constexpr int kVerbose = 5;
constexpr int kTrivia = 6;
}  // namespace aggsvc_log

// A record of the aggregation-service sub-component, built only when the current level reaches it.
#define AGG_LOG(level) PYR_LOG(level).subcomp("agg-service")
