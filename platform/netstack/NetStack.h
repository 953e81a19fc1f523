#pragma once

#include <sys/socket.h>

namespace pyr::netstack {

// The platform's stack-selection socket option: set with the stack's name (no terminator), read back as the
// terminated name of the stack the socket is on. Linux has no such option, so these calls answer it from the
// simulated host's network stacks: selecting a stack the host has succeeds, any other fails with ENOPROTOOPT;
// a socket that was put on a stack the host still has reads back its name, any other kDefaultStack.
constexpr int kStackOptionLevel = SOL_SOCKET;
constexpr int kStackOption = 4122;
constexpr const char kDefaultStack[] = "defaultTcpipStack";

// setsockopt/getsockopt with the stack option answered as above; every other option goes to the system call.
int SetSockOpt(int fd, int level, int option, const void* value, socklen_t length);
int GetSockOpt(int fd, int level, int option, void* value, socklen_t* length);
// socket(2), unless a test made it fail.
int Socket(int domain, int type, int protocol);

// Test hooks: make Socket fail with EMFILE, or reading the stack option back fail with ENOBUFS.
struct FaultsForTest {
    bool failSocket = false;
    bool failReadBack = false;
};
void SetFaultsForTest(const FaultsForTest& faults);

}  // namespace pyr::netstack
