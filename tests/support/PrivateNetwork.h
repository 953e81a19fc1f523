#pragma once

namespace pyr::test {

// The equivalent of `unshare -rn` and `ip link set lo up`. Call it while the process is still single-threaded,
// from a static initialiser of the test binary: its fixed loopback ports are then private to it.
bool EnterPrivateNetwork();

}  // namespace pyr::test
