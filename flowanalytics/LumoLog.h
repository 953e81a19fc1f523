#pragma once

#include "base/Logger.h"

// A flow-analytics log statement at `level`, sub-component "agg-service"; built only when the level is on.
#define LUMO_LOG(level) PYR_LOG(level).subcomp("agg-service")
