#pragma once

#include <cstddef>
#include <functional>
#include <string>

// Running host commands and splitting their output into lines.
namespace ExporterTools {

// The most of a tool's output that is read as lines: what one reply frame can carry, so that a status built from
// more could never be sent.
constexpr size_t kMaxLinesOutputBytes = 64u * 1024u * 1024u;

enum class LinesResult {
    kNotStarted,  // the command could not be started
    kRead,        // every line was handed over
    kRefused,     // the output ran past kMaxLinesOutputBytes: reading stopped, what was handed over is to be dropped
};

// Runs `command` through the shell and reads up to `size` bytes of its output into `buffer` (not terminated);
// whatever follows is not read. Returns the number of bytes read, or -1 when the command could not be started or
// read.
int Exec(const char* command, char* buffer, int size);

// Runs `command` and hands each line of its output (without its newline) to `onLine`, after discarding
// `headerLines` lines; an output shorter than its header gives no line. Failures, a refused output among them,
// are logged under the "[HyvHostNodeStatusVertical][<operation>]" prefix, and "Doing popen()" at verbose level
// when `logStart`.
LinesResult ReadLines(const char* operation, const std::string& command, int headerLines, bool logStart,
                      const std::function<void(const std::string&)>& onLine);

}  // namespace ExporterTools

// The position just after the first newline of the NUL-terminated `text`, or its terminating NUL.
const char* GetNextLine(const char* text);
char* GetNextLine(char* text);
// Copies `source` up to its first newline or NUL into `buffer` and terminates it; returns the number of
// characters copied, or -1 (buffer unterminated) when `size` is not positive or the line does not fit.
int CopyLine(const char* source, char* buffer, int size);
