#pragma once

#include "base/Logger.h"

// Records of the message-agent client layer and of its proxies.
#define QEN_LOG(level) PYR_LOG(level).subcomp("qen-client")
#define TNPROXY_LOG(level) PYR_LOG(level).subcomp("tnproxy-client")
#define SNPROXY_LOG(level) PYR_LOG(level).subcomp("snproxy-client")
