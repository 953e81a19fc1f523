#pragma once

namespace pyr::test {

// The equivalent of `unshare -rn` and `ip link set lo up`. Call it while the process is still single-threaded,
// from a static initialiser of the test binary: its fixed loopback ports are then private to it.
bool EnterPrivateNetwork();

// librdkafka resolves brokers with AI_ADDRCONFIG, which takes no IPv4 address but 127.0.0.1 for one: in a network
// whose only address is that, no broker resolves in the "v4" family. A second loopback address (127.0.0.2, label
// "lo:1") lets it resolve them; adding it takes the right to change the network (a namespace of one's own).
bool AddLoopbackAddress();
bool RemoveLoopbackAddress();

}  // namespace pyr::test
