// Every fuzz program logs into nothing: a fuzzer makes millions of records, which must not reach the system log.
// Every level is built, so that each record's formatting sees the fuzzed values as well.

#include "fuzz/support/QuietLog.h"

#include <string>

namespace pyr::fuzz {
namespace {

class Discard : public LogSink {
public:
    Discard() {
        Logger::SetTestSink(this);
        Logger::logLevel = 6;
    }
    void Write(int, const std::string&) override {}
};

// Before every default-priority initialiser, the logging start-up's own notes among them.
Discard g_discard __attribute__((init_priority(101)));

}  // namespace

LogSink& DiscardSink() { return g_discard; }

}  // namespace pyr::fuzz
