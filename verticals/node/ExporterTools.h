#pragma once

#include <cstddef>
#include <functional>
#include <string>

// Running host commands and splitting their output into lines.
namespace ExporterTools {

// The most of a tool's output that is read as lines: what one reply frame can carry, so that a status built from
// more could never be sent.
constexpr size_t kMaxLinesOutputBytes = 64u * 1024u * 1024u;

// How long a host tool may take from its start to its exit. The tools answer in well under a second; one still
// running after this is taken as hung: it is ended with its process group, answered as failed, and recorded at a
// limited rate. It bounds a pull, and keeps the vertical's thread well within the 30 s the stop waits for it
// (the stop ends the tools still running before it waits).
constexpr int kToolDeadlineSeconds = 10;

enum class LinesResult {
    kNotStarted,  // the command could not be started
    kRead,        // every line was handed over
    kRefused,     // the output ran past kMaxLinesOutputBytes: reading stopped, what was handed over is to be dropped
    kTimedOut,    // the tool ran past its deadline: it was ended, what was handed over is to be dropped
};

// Runs `command` through the shell and reads up to `size` bytes of its output into `buffer` (not terminated);
// whatever follows is not read. Returns the number of bytes read, or -1 when the command could not be started or
// read, or ran past its deadline.
int Exec(const char* command, char* buffer, int size);

// Runs `command` and hands each line of its output (without its newline) to `onLine`, after discarding
// `headerLines` lines; an output shorter than its header gives no line. Failures, a refused output among them,
// are logged under the "[HyvHostNodeStatusVertical][<operation>]" prefix, and "Doing popen()" at verbose level
// when `logStart`.
LinesResult ReadLines(const char* operation, const std::string& command, int headerLines, bool logStart,
                      const std::function<void(const std::string&)>& onLine);

// Test hooks: the deadline of the tools started from then on (kToolDeadlineSeconds unless set), and the interval of
// the records of tools past it (10 s unless set; the count of those held back starts afresh).
void SetToolDeadlineForTest(int milliseconds);
void SetOverdueRecordIntervalForTest(int milliseconds);

}  // namespace ExporterTools

// The position just after the first newline of the NUL-terminated `text`, or its terminating NUL.
const char* GetNextLine(const char* text);
char* GetNextLine(char* text);
// Copies `source` up to its first newline or NUL into `buffer` and terminates it; returns the number of
// characters copied, or -1 (buffer unterminated) when `size` is not positive or the line does not fit.
int CopyLine(const char* source, char* buffer, int size);
