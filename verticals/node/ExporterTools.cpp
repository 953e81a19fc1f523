#include "verticals/node/ExporterTools.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>

#include "aggsvc/AggSvcLog.h"
#include "core/CommandRunner.h"
#include "core/RecordRateLimit.h"
#include "platform/host/QrkuserPOpen.h"

namespace {

constexpr const char* kReadTag = "errorCode:QEN12105";
constexpr ssize_t kOverdue = -2;

std::atomic<int> g_deadlineMs{ExporterTools::kToolDeadlineSeconds * 1000};

// Hung tools are recorded once an interval, however many there are.
struct OverdueRecords {
    std::mutex mutex;
    std::unique_ptr<pyr::RecordRateLimit> limit =  // under mutex
        std::make_unique<pyr::RecordRateLimit>(std::chrono::seconds(10));
};

OverdueRecords& Overdue() {
    static auto* records = new OverdueRecords;
    return *records;
}

// One run of a host tool: tracked from its start until it is reaped, so that the end of the process can end it, and
// bounded by the deadline from its start to its exit.
class ToolRun {
public:
    explicit ToolRun(const char* command)
        : command_(command),
          deadlineMs_(g_deadlineMs.load()),
          until_(Clock::now() + std::chrono::milliseconds(deadlineMs_)) {}
    // A run an exception left open is ended and reaped, so that nothing waits for it at the end of the process.
    ~ToolRun() {
        if (handle_.pid > 0) {
            End();
            Close(nullptr);
        }
    }
    ToolRun(const ToolRun&) = delete;
    ToolRun& operator=(const ToolRun&) = delete;

    // 0 once the tool runs, otherwise the status of QrkuserCompat_POpen.
    int Open() {
        pyr::TrackedChildStart start;
        int result = QrkuserCompat_POpen(command_, "r", &handle_);
        if (result == 0) {
            start.Started(handle_.pid, command_);
        }
        return result;
    }

    // Up to `size` bytes of the tool's output: their count, 0 at its end, -1 when reading failed (errno), kOverdue
    // once the deadline has passed.
    ssize_t Read(char* buffer, size_t size) {
        for (;;) {
            int left = MillisecondsLeft();
            struct pollfd output = {handle_.fd, POLLIN, 0};
            int ready = left > 0 ? ::poll(&output, 1, left) : 0;
            if (ready < 0 && errno == EINTR) {
                continue;
            }
            if (ready == 0) {
                overdue_ = true;
                return kOverdue;
            }
            ssize_t n = ready < 0 ? -1 : ::read(handle_.fd, buffer, size);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            return n;
        }
    }

    // Whether the tool still writes after its reader's buffer is full: one byte more, or the end of its output.
    bool HasMoreOutput() {
        char byte;
        return Read(&byte, 1) > 0;
    }

    // Waits for the tool to exit within its deadline, once it has nothing more to say.
    void AwaitExit() {
        if (!overdue_ && !pyr::WaitForChildExit(handle_.pid, std::max(0, MillisecondsLeft()))) {
            overdue_ = true;
        }
    }

    // Ends the tool with whatever it started.
    void End() { pyr::EndChild(command_, handle_.pid); }

    int Close(int* status) {
        if (handle_.fd >= 0) {
            close(handle_.fd);
            handle_.fd = -1;
        }
        pyr::ForgetChildOnceExited(handle_.pid);
        return QrkuserCompat_PClose(&handle_, status);
    }

    bool overdue() const { return overdue_; }

    // Ends an overdue tool and records it, under the prefix "[<component>][<operation>]".
    void EndOverdue(const char* component, const char* operation) {
        End();
        uint64_t suppressed = 0;
        bool allowed;
        {
            std::lock_guard<std::mutex> lock(Overdue().mutex);
            allowed = Overdue().limit->Allow(suppressed);
        }
        if (allowed) {
            AGG_LOG(aggsvc_log::kError)
                .tag(kReadTag)
                .put(
                    "[%s][%s] %s did not end within %d ms; ended with its process group (%llu more since the last "
                    "record)",
                    component, operation, command_, deadlineMs_, static_cast<unsigned long long>(suppressed));
        }
    }

private:
    using Clock = std::chrono::steady_clock;

    int MillisecondsLeft() const {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(until_ - Clock::now()).count();
        return static_cast<int>(std::max<decltype(left)>(0, left));
    }

    const char* const command_;
    const int deadlineMs_;
    const Clock::time_point until_;
    QrkuserCompat_POpenHandle handle_;
    bool overdue_ = false;
};

// Lines of a tool's output read to its end, as a stream would give them: a last line without newline counts. Past
// `limit` bytes it gives no more lines, so that an endless output is never held; past the tool's deadline neither.
class LineReader {
public:
    LineReader(ToolRun& tool, size_t limit) : tool_(tool), limit_(limit) {}

    bool Next(std::string& line) {
        line.clear();
        for (;;) {
            size_t newline = pending_.find('\n', scanned_);
            if (newline != std::string::npos) {
                line.assign(pending_, 0, newline);
                pending_.erase(0, newline + 1);
                scanned_ = 0;
                return true;
            }
            scanned_ = pending_.size();
            if (ended_) {
                if (pending_.empty()) {
                    return false;
                }
                line.swap(pending_);
                pending_.clear();
                scanned_ = 0;
                return true;
            }
            char chunk[4096];
            ssize_t n = tool_.Read(chunk, sizeof chunk);
            if (n == kOverdue) {
                return Stop();
            }
            if (n <= 0) {
                ended_ = true;
                continue;
            }
            total_ += static_cast<size_t>(n);
            if (total_ > limit_) {
                refused_ = true;
                return Stop();
            }
            pending_.append(chunk, static_cast<size_t>(n));
        }
    }
    bool refused() const { return refused_; }

private:
    bool Stop() {
        ended_ = true;
        pending_.clear();
        scanned_ = 0;
        return false;
    }

    ToolRun& tool_;
    size_t limit_;
    size_t total_ = 0;
    std::string pending_;
    size_t scanned_ = 0;
    bool ended_ = false;
    bool refused_ = false;
};

}  // namespace

namespace ExporterTools {

int Exec(const char* command, char* buffer, int size) {
    AGG_LOG(aggsvc_log::kVerbose).put("[ExporterTools][%s] Doing QrkuserCompat_POpen() of %s", "Exec", command);
    ToolRun tool(command);
    int result = tool.Open();
    if (result != 0) {
        AGG_LOG(aggsvc_log::kError)
            .tag(kReadTag)
            .put("[ExporterTools][%s] Pipe open failed with error %u", "Exec", static_cast<unsigned>(result));
        return -1;
    }
    int total = 0;
    bool failed = false;
    while (total < size) {
        ssize_t n = tool.Read(buffer + total, static_cast<size_t>(size - total));
        if (n == 0 || n == kOverdue) {
            break;
        }
        if (n < 0) {
            AGG_LOG(aggsvc_log::kError)
                .tag(kReadTag)
                .put("[ExporterTools][%s] Could not read from command: %s", "Exec", std::strerror(errno));
            failed = true;
            break;
        }
        total += static_cast<int>(n);
    }
    // The rest is not read: a tool with more to say that does not end on its broken pipe would be waited for
    // forever.
    if (!failed && !tool.overdue() && total >= size && tool.HasMoreOutput()) {
        tool.End();
    } else {
        tool.AwaitExit();
    }
    if (tool.overdue()) {
        tool.EndOverdue("ExporterTools", "Exec");
        failed = true;
    }
    int status = 0;
    result = tool.Close(&status);
    if (result != 0) {
        AGG_LOG(aggsvc_log::kError)
            .tag(kReadTag)
            .put("[ExporterTools][%s] unable to close fd of %s: %u, %u", "Exec", command, static_cast<unsigned>(result),
                 static_cast<unsigned>(status));
    }
    return failed ? -1 : total;
}

LinesResult ReadLines(const char* operation, const std::string& command, int headerLines, bool logStart,
                      const std::function<void(const std::string&)>& onLine) {
    if (logStart) {
        AGG_LOG(aggsvc_log::kVerbose)
            .put("[HyvHostNodeStatusVertical][%s] Doing popen() of %s", operation, command.c_str());
    }
    ToolRun tool(command.c_str());
    int result = tool.Open();
    if (result != 0) {
        AGG_LOG(aggsvc_log::kError)
            .tag(kReadTag)
            .put("[HyvHostNodeStatusVertical][%s] Pipe open failed with error %u", operation,
                 static_cast<unsigned>(result));
        return LinesResult::kNotStarted;
    }
    LineReader reader(tool, kMaxLinesOutputBytes);
    std::string line;
    bool more = true;
    for (int i = 0; i < headerLines && more; ++i) {
        more = reader.Next(line);
    }
    while (more && reader.Next(line)) {
        onLine(line);
    }
    if (reader.refused()) {
        AGG_LOG(aggsvc_log::kError)
            .tag(kReadTag)
            .put("[HyvHostNodeStatusVertical][%s] Output of %s exceeds %zu bytes, refused", operation, command.c_str(),
                 kMaxLinesOutputBytes);
        // Nothing reads the rest: a tool that does not end on a broken pipe would be waited for forever.
        tool.End();
    } else {
        tool.AwaitExit();
    }
    if (tool.overdue()) {
        tool.EndOverdue("HyvHostNodeStatusVertical", operation);
    }
    int status = 0;
    result = tool.Close(&status);
    if (result != 0) {
        AGG_LOG(aggsvc_log::kError)
            .tag(kReadTag)
            .put("[HyvHostNodeStatusVertical][%s] unable to close fd of %s: %u, %u", operation, command.c_str(),
                 static_cast<unsigned>(result), static_cast<unsigned>(status));
    }
    if (reader.refused()) {
        return LinesResult::kRefused;
    }
    return tool.overdue() ? LinesResult::kTimedOut : LinesResult::kRead;
}

void SetToolDeadlineForTest(int milliseconds) { g_deadlineMs.store(milliseconds); }

void SetOverdueRecordIntervalForTest(int milliseconds) {
    std::lock_guard<std::mutex> lock(Overdue().mutex);
    Overdue().limit = std::make_unique<pyr::RecordRateLimit>(std::chrono::milliseconds(milliseconds));
}

}  // namespace ExporterTools

const char* GetNextLine(const char* text) {
    const char* newline = std::strchr(text, '\n');
    return newline != nullptr ? newline + 1 : text + std::strlen(text);
}

char* GetNextLine(char* text) { return const_cast<char*>(GetNextLine(static_cast<const char*>(text))); }

int CopyLine(const char* source, char* buffer, int size) {
    if (size <= 0) {
        return -1;
    }
    int length = 0;
    while (source[length] != '\0' && source[length] != '\n') {
        if (length + 1 >= size) {
            return -1;
        }
        buffer[length] = source[length];
        ++length;
    }
    buffer[length] = '\0';
    return length;
}
