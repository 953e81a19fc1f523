#include "verticals/node/ExporterTools.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "aggsvc/AggSvcLog.h"
#include "core/CommandRunner.h"
#include "platform/host/QrkuserPOpen.h"

namespace {

constexpr const char* kReadTag = "errorCode:QEN12105";

// Lines of a descriptor read to its end, as a stream would give them: a last line without newline counts. Past
// `limit` bytes it gives no more lines, so that an endless output is never held.
class LineReader {
public:
    LineReader(int fd, size_t limit) : fd_(fd), limit_(limit) {}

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
            ssize_t n = read(fd_, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                ended_ = true;
                continue;
            }
            total_ += static_cast<size_t>(n);
            if (total_ > limit_) {
                refused_ = true;
                ended_ = true;
                pending_.clear();
                scanned_ = 0;
                return false;
            }
            pending_.append(chunk, static_cast<size_t>(n));
        }
    }
    bool refused() const { return refused_; }

private:
    int fd_;
    size_t limit_;
    size_t total_ = 0;
    std::string pending_;
    size_t scanned_ = 0;
    bool ended_ = false;
    bool refused_ = false;
};

// A tool is tracked from its start until it is reaped, so that the end of the process can end it.
int OpenTool(const char* command, QrkuserCompat_POpenHandle& handle) {
    pyr::TrackedChildStart start;
    int result = QrkuserCompat_POpen(command, "r", &handle);
    if (result == 0) {
        start.Started(handle.pid, command);
    }
    return result;
}

int CloseTool(QrkuserCompat_POpenHandle& handle, int* status) {
    if (handle.fd >= 0) {
        close(handle.fd);
        handle.fd = -1;
    }
    if (handle.pid > 0) {
        pyr::ForgetChildOnceExited(handle.pid);
    }
    return QrkuserCompat_PClose(&handle, status);
}

// Whether the tool still writes after its reader's buffer is full: one byte more, or the end of its output.
bool HasMoreOutput(int fd) {
    char byte;
    ssize_t n;
    do {
        n = read(fd, &byte, 1);
    } while (n < 0 && errno == EINTR);
    return n > 0;
}

}  // namespace

namespace ExporterTools {

int Exec(const char* command, char* buffer, int size) {
    AGG_LOG(aggsvc_log::kVerbose).put("[ExporterTools][%s] Doing QrkuserCompat_POpen() of %s", "Exec", command);
    QrkuserCompat_POpenHandle handle;
    int result = OpenTool(command, handle);
    if (result != 0) {
        AGG_LOG(aggsvc_log::kError)
            .tag(kReadTag)
            .put("[ExporterTools][%s] Pipe open failed with error %u", "Exec", static_cast<unsigned>(result));
        return -1;
    }
    int total = 0;
    bool failed = false;
    for (;;) {
        ssize_t n = read(handle.fd, buffer + total, static_cast<size_t>(size > total ? size - total : 0));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            AGG_LOG(aggsvc_log::kError)
                .tag(kReadTag)
                .put("[ExporterTools][%s] Could not read from command: %s", "Exec", std::strerror(errno));
            failed = true;
            break;
        }
        if (n == 0) {
            break;
        }
        total += static_cast<int>(n);
    }
    // The rest is not read: a tool with more to say that does not end on its broken pipe would be waited for
    // forever.
    if (!failed && total >= size && HasMoreOutput(handle.fd)) {
        pyr::EndChild(command, handle.pid);
    }
    int status = 0;
    result = CloseTool(handle, &status);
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
    QrkuserCompat_POpenHandle handle;
    int result = OpenTool(command.c_str(), handle);
    if (result != 0) {
        AGG_LOG(aggsvc_log::kError)
            .tag(kReadTag)
            .put("[HyvHostNodeStatusVertical][%s] Pipe open failed with error %u", operation,
                 static_cast<unsigned>(result));
        return LinesResult::kNotStarted;
    }
    LineReader reader(handle.fd, kMaxLinesOutputBytes);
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
        pyr::EndChild(command.c_str(), handle.pid);
    }
    int status = 0;
    result = CloseTool(handle, &status);
    if (result != 0) {
        AGG_LOG(aggsvc_log::kError)
            .tag(kReadTag)
            .put("[HyvHostNodeStatusVertical][%s] unable to close fd of %s: %u, %u", operation, command.c_str(),
                 static_cast<unsigned>(result), static_cast<unsigned>(status));
    }
    return reader.refused() ? LinesResult::kRefused : LinesResult::kRead;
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
