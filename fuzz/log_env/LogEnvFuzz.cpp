// The logging start-up's environment: PYR_LOG_LEVEL (the bytes before the input's first NUL) and
// PYR_SYSLOG_METHOD (the bytes after it, when there is a NUL). Whatever they hold, the level ends between 1 and
// 6, every note goes out at LOG_ERR or LOG_INFO, and the last one is "Use default syslog".

#include <syslog.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/Logger.h"
#include "fuzz/support/Check.h"
#include "fuzz/support/HostRoot.h"
#include "fuzz/support/QuietLog.h"

namespace {

class Notes : public pyr::LogSink {
public:
    void Write(int priority, const std::string& line) override { notes_.push_back({priority, line}); }
    struct Note {
        int priority;
        std::string line;
    };
    std::vector<Note> notes_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // No files below the host root: only the environment varies.
    pyr::fuzz::HostRoot();
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t split = input.find('\0');
    const std::string level = input.substr(0, split);
    setenv("PYR_LOG_LEVEL", level.c_str(), 1);
    if (split == std::string::npos) {
        unsetenv("PYR_SYSLOG_METHOD");
    } else {
        setenv("PYR_SYSLOG_METHOD", input.c_str() + split + 1, 1);
    }

    Notes notes;
    {
        pyr::fuzz::ScopedLogSink capture(notes);
        pyr::InitLogging();
    }
    PYR_FUZZ_CHECK(pyr::Logger::logLevel >= 1 && pyr::Logger::logLevel <= 6);
    PYR_FUZZ_CHECK(!notes.notes_.empty() && notes.notes_.back().line == "Use default syslog");
    bool setLevel = false;
    for (const Notes::Note& note : notes.notes_) {
        PYR_FUZZ_CHECK(note.priority == LOG_ERR || note.priority == LOG_INFO);
        setLevel = setLevel || (note.priority == LOG_INFO && note.line.rfind("Set log level to ", 0) == 0);
    }
    PYR_FUZZ_CHECK(setLevel);
    // Every record is built again for the next input.
    pyr::Logger::logLevel = 6;
    return 0;
}
