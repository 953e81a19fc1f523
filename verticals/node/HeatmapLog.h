#pragma once

#include "aggsvc/AggSvcLog.h"

// Records of the transport node's bond and tunnel readers: "[Heatmap][<operation>] ...".
#define HEATMAP_LOG(level) AGG_LOG(level)
#define HEATMAP_ERROR(code) AGG_LOG(aggsvc_log::kError).tag("errorCode:" code)
