#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "base/Logger.h"

namespace pyr::test {

// Installs itself as the logger's sink for its lifetime and keeps every (priority, line) it receives.
class LogCapture : public LogSink {
public:
    struct Entry {
        int priority;
        std::string line;
    };

    LogCapture();
    ~LogCapture() override;

    void Write(int priority, const std::string& line) override;

    std::vector<Entry> Entries() const;
    std::vector<std::string> Lines() const;
    // The text after the structured-data element of each line.
    std::vector<std::string> Texts() const;
    bool Contains(const std::string& fragment) const;
    size_t Count(const std::string& fragment) const;
    void Clear();

private:
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
};

}  // namespace pyr::test
