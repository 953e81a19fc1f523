// Every fuzz program logs into nothing: a fuzzer makes millions of records, which must not reach the system log.
// Every level is built, so that each record's formatting sees the fuzzed values as well.

#include <string>

#include "core/Logger.h"

namespace {

class DiscardSink : public pyr::LogSink {
public:
    DiscardSink() {
        pyr::Logger::SetTestSink(this);
        pyr::Logger::logLevel = 6;
    }
    void Write(int, const std::string&) override {}
};

// Before every default-priority initialiser, the logging start-up's own notes among them.
DiscardSink g_discard __attribute__((init_priority(101)));

}  // namespace
