#pragma once

#include <sys/types.h>

namespace pyr {

// Runs the program at `path` (absolute) with `argv` (ending with a null entry) as a child with piped standard
// input, output and error. `input` (inputLength bytes), when given, is written whole and then closed. Up to
// *outputLength bytes of the child's standard output are stored in `output` (no NUL added) and *outputLength is
// set to the count; likewise standard error into `error`/*errorLength. Whatever does not fit is read and dropped,
// so the child never blocks on a full pipe. With timeoutSeconds > 0, a child silent for that many one-second
// polls is ended with its group (EndChild). Returns 1 once the child was started and reaped, whatever its exit
// status; 0 when a pipe or the child could not be created (then "OOM" in `output` for an out-of-memory failure).
int RunCommandWithTimeoutPYR(const char* path, char** argv, char* output, int* outputLength, char* error,
                             int* errorLength, const char* input, int inputLength, int timeoutSeconds);
// The same without a time-out.
int RunCommandWithTimeout(const char* path, char** argv, char* output, int* outputLength, char* error, int* errorLength,
                          const char* input, int inputLength);

// Every outside command the daemon starts is tracked from its start until its owner reaps it, so that the end of
// the process can end the ones still running (EndRunningCommands). Each leads a process group of its own, and
// ending it ends the group. The owner is the one thread that reaps its child; nobody signals a child once it is no
// longer tracked, so no reused pid (nor group id) is ever signalled.
//
// The scope of one start: made before the child is forked, told its pid once it runs.
class TrackedChildStart {
public:
    TrackedChildStart();
    ~TrackedChildStart();
    TrackedChildStart(const TrackedChildStart&) = delete;
    TrackedChildStart& operator=(const TrackedChildStart&) = delete;

    // Tracks the child under `name` (for records). Once the process is ending, the child is ended at once.
    void Started(pid_t pid, const char* name);

private:
    bool started_ = false;
};

// Waits until the tracked child has exited, without reaping it, and stops tracking it: the owner reaps it next.
void ForgetChildOnceExited(pid_t pid);

// True once the caller's own child, not yet reaped, has exited within `milliseconds`; it is not reaped.
bool WaitForChildExit(pid_t pid, int milliseconds);

// Ends the caller's own child, not yet reaped, with the process group it leads: SIGTERM to the group, and SIGKILL
// when the child has not exited within the grace. Returns once it has exited or a second grace has passed, and
// what is left of its group then is killed; the caller still reaps it.
void EndChild(const char* name, pid_t pid);

// The end of the process, and of the daemon's orderly stop: the group of every tracked child gets SIGTERM, and
// SIGKILL after the grace when the child is still running; returns once they have exited (or a second grace has
// passed), what is left of their groups killed. A child started from then on is ended at once. Their owners see
// them as killed.
void EndRunningCommands();

// Test hooks: how long a child being ended may take to exit on SIGTERM before SIGKILL (default 2000 ms); and
// commands started normally again after EndRunningCommands.
void SetChildKillGraceForTest(int milliseconds);
void ResumeCommandsForTest();

}  // namespace pyr
