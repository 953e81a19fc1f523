#pragma once

namespace pyr {

// Runs the program at `path` (absolute) with `argv` (ending with a null entry) as a child with piped standard
// input, output and error. `input` (inputLength bytes), when given, is written whole and then closed. Up to
// *outputLength bytes of the child's standard output are stored in `output` (no NUL added) and *outputLength is
// set to the count; likewise standard error into `error`/*errorLength. Whatever does not fit is read and dropped,
// so the child never blocks on a full pipe. With timeoutSeconds > 0, a child silent for that many one-second
// polls gets SIGTERM, and SIGKILL after a short grace. Returns 1 once the child was started and reaped, whatever
// its exit status; 0 when a pipe or the child could not be created (then "OOM" in `output` for an out-of-memory
// failure).
int RunCommandWithTimeoutPYR(const char* path, char** argv, char* output, int* outputLength, char* error,
                             int* errorLength, const char* input, int inputLength, int timeoutSeconds);
// The same without a time-out.
int RunCommandWithTimeout(const char* path, char** argv, char* output, int* outputLength, char* error, int* errorLength,
                          const char* input, int inputLength);

// Test hook: how long a child killed for silence may take to exit on SIGTERM before SIGKILL (default 2000 ms).
void SetChildKillGraceForTest(int milliseconds);

}  // namespace pyr
