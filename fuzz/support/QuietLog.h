#pragma once

// Fuzz programs log into a sink that discards every record (support/QuietLog.cpp). A target that checks records
// installs its own sink for a while with ScopedLogSink, which puts the discarding one back.

#include "base/Logger.h"

namespace pyr::fuzz {

LogSink& DiscardSink();

class ScopedLogSink {
public:
    explicit ScopedLogSink(LogSink& sink) { Logger::SetTestSink(&sink); }
    ~ScopedLogSink() { Logger::SetTestSink(&DiscardSink()); }
    ScopedLogSink(const ScopedLogSink&) = delete;
    ScopedLogSink& operator=(const ScopedLogSink&) = delete;
};

}  // namespace pyr::fuzz
