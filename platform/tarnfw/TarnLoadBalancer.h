#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/tarnfw/LoadBalancerLayout.h"

// Command 44 of the firewall user library: the load balancer's status and statistics, over the load-balancer
// section of the simulated host (platform/sim/SimLoadBalancer.h).
//
// The request header is the 20-byte {u32 command, u32 status, u32 length, u64 buffer}; the buffer starts with
// {u32 sub-command, u32 length} and its payload follows at offset 8.
// - Sub-command 12 (payload 25,605 bytes): flags at 0 (bit 0: a service UUID text at 5), the entries already
//   received at 1. The reply writes flags (bit 2 bad UUID, bit 3 not found, bit 4 no further entries) and a count
//   at 1; a summary (no UUID) holds up to 200 entries of 128 bytes from 5, each the service's UUID as four host-order
//   words; a detail up to 518 port entries of 49 bytes from 217, a state byte and the port's text.
// - Sub-commands 6 and 7 (payload 30,141 bytes, and for 7 the variable part behind it; payload offset 0 holds the
//   payload length in step 2): service text at 12, object text at 76, flags at 140 (bit 0 service given, bit 1
//   object given, bit 2 virtual servers, bit 3 pools). The reply keeps the flags (bit 6: no such service, bit 7: no
//   such object; the call then fails with ENOENT), the record counts at 157, 161 and 165 and the service counters
//   at 169-200; step 2 writes the virtual-server (488 bytes) or pool (225) and member (359) records from 30,141.
// Results: 0, or -1 with errno (EINVAL for a malformed request).
namespace pyr::tarnfw {

constexpr int kLoadBalancerCommand = lb::kCommand;

int LoadBalancerIoctl(void* header);

// The newest command-44 requests since the last clear, at most kLbRequestsKept, in call order, for tests.
struct LbRequest {
    uint32_t subCommand = 0;
    int query = 0;          // as pyr::sim::LbFault::query
    std::string service;    // the service text sent (empty for a summary)
    std::string object;     // the object text sent, when its flag is set
    uint32_t received = 0;  // status requests: the entries received before
};
constexpr size_t kLbRequestsKept = 4096;
std::vector<LbRequest> LbRequests();
void ClearLbRequests();

}  // namespace pyr::tarnfw
