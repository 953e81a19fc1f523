#pragma once

#include <sys/types.h>

// A shell command with its standard output on a pipe, over QrkuserCompat_ForkExec.
struct QrkuserCompat_POpenHandle {
    pid_t pid = -1;
    int fd = -1;  // the read end of the command's standard output
};

// Runs `command` as "/bin/sh -c <command>" with standard input and error on /dev/null and a fixed environment
// whose PATH starts with the host root's sbin and bin directories. A leading absolute program path goes through
// HostPath, quoted for the shell. Only mode "r" is supported. Returns 0 and fills *handle, or a non-zero
// status (those of QrkuserCompat_ForkExec) and leaves it unchanged.
int QrkuserCompat_POpen(const char* command, const char* mode, QrkuserCompat_POpenHandle* handle);
// Closes the read end and reaps the child; *status gets its wait status. Returns 0, or a non-zero status when
// the handle is not open or the child cannot be reaped.
int QrkuserCompat_PClose(QrkuserCompat_POpenHandle* handle, int* status);

// Test hook: while `status` is non-zero, every command line that contains `fragment` fails to start with it.
void QrkuserCompat_SetPOpenFailureForTest(const char* fragment, int status);
