#pragma once

namespace pyr::ipfix {

class CTarnIpfixCollectorManager;

// Whether a socket can be put on the host's "ops" network stack: 1 yes, 2 it stays on the default stack,
// 0 the probe failed.
int ProbeOpsNetstack();

// One pass of the network-stack poll thread: per configuration with collectors, one probe; with the "ops" stack
// every collector without a socket gets one, on the default stack every open socket is closed.
void OpsNetstackPollPass(CTarnIpfixCollectorManager& manager);

// The body of the network-stack poll thread (`collectorManager` is the CTarnIpfixCollectorManager): a pass every
// 10 seconds, for ever.
void* snicStackPollThreadCBHandler(void* collectorManager);

}  // namespace pyr::ipfix
