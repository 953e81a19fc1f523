#pragma once

#include <cstdio>
#include <mutex>
#include <string>

#include "base/Logger.h"

namespace pyr {

// Writes every log line to an open file, flushed at once, so that a test or a demo can read a program's lines
// while it runs.
class FileLogSink : public LogSink {
public:
    explicit FileLogSink(FILE* file) : file_(file) {}
    void Write(int /*priority*/, const std::string& line) override {
        std::lock_guard<std::mutex> lock(mutex_);
        std::fprintf(file_, "%s\n", line.c_str());
        std::fflush(file_);
    }

private:
    std::mutex mutex_;
    FILE* file_;
};

}  // namespace pyr
