#pragma once

#include <string>

namespace pyr::test {

// True once this process has a mount namespace of its own with a private tmpfs over /dev, entered before main
// (while the process is still single-threaded): syslog(3) then reaches the tests' own socket at /dev/log, and
// nothing else sees it. A child that a test starts with PYR_TEST_IN_PRIVATE_DEV=1 stays in its parent's.
bool InPrivateDev();

// A datagram socket bound at /dev/log, as a system logger's; -1 on failure (errno says why).
int BindDevLog();

// One datagram as syslog(3) sends it: "<PRI>Mmm dd hh:mm:ss IDENT: MESSAGE".
struct Datagram {
    int priority;
    std::string message;  // after the timestamp and the program's tag
};
// The datagram of `ident`'s syslog(3); priority -1 (and the whole text as the message) when it has another form.
Datagram ParseDatagram(const std::string& raw, const std::string& ident);

}  // namespace pyr::test
