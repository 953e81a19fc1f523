/*
 * Collects log lines in memory for tests to search. Write appends under a mutex and the searches
 * work on the copy Entries makes, so other threads may go on logging meanwhile.
 */
#include "LogCapture.h"

namespace pyr::test {

LogCapture::LogCapture() { Logger::SetTestSink(this); }

// Clears the sink rather than restoring an earlier one, so captures must not overlap.
LogCapture::~LogCapture() { Logger::SetTestSink(nullptr); }

void LogCapture::Write(int priority, const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back({priority, line});
}

std::vector<LogCapture::Entry> LogCapture::Entries() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
}

std::vector<std::string> LogCapture::Lines() const {
    std::vector<std::string> lines;
    for (const Entry& e : Entries()) {
        lines.push_back(e.line);
    }
    return lines;
}

std::vector<std::string> LogCapture::Texts() const {
    std::vector<std::string> texts;
    for (const Entry& e : Entries()) {
        size_t end = e.line.find("\"] ");
        // The marker is three characters long: [x y="1"] up gives "up", and a line without it is
        // kept whole.
        texts.push_back(end == std::string::npos ? e.line : e.line.substr(end + 3));
    }
    return texts;
}

bool LogCapture::Contains(const std::string& fragment) const { return Count(fragment) > 0; }

size_t LogCapture::Count(const std::string& fragment) const {
    size_t n = 0;
    // Counts lines, not occurrences: a line holding the fragment twice adds one.
    for (const Entry& e : Entries()) {
        n += e.line.find(fragment) != std::string::npos ? 1 : 0;
    }
    return n;
}

void LogCapture::Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.clear();
}

}  // namespace pyr::test
