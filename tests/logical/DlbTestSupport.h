#pragma once

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "platform/sim/SimHost.h"

// Fixtures of the simulated host's load balancer: services with ports, virtual servers, pools and members whose
// counters are all distinct, so that a counter read from the wrong place shows.
namespace dlbtest {

// "<kind>0000000-0000-4000-8000-<n>", lower case.
inline std::string Uuid(char kind, unsigned n) {
    char text[40];
    std::snprintf(text, sizeof text, "%c0000000-0000-4000-8000-%012x", kind, n);
    return text;
}
inline std::string Service(unsigned n) { return Uuid('a', n); }
inline std::string Port(unsigned n) { return Uuid('b', n); }
inline std::string VirtualServer(unsigned n) { return Uuid('c', n); }
inline std::string Pool(unsigned n) { return Uuid('d', n); }

// k_i = base + i.
inline pyr::sim::LbKernelCounters Block(uint64_t base) {
    pyr::sim::LbKernelCounters block{};
    for (size_t i = 0; i < block.size(); ++i) {
        block[i] = base + i;
    }
    return block;
}

// c0-c11 of a record whose block is Block(base): k10, k12, k11, k5, k4, k1, k0, k13, k7, k6, k3, k2.
inline std::vector<int64_t> Mapped(uint64_t base) {
    std::vector<int64_t> c;
    for (int k : {10, 12, 11, 5, 4, 1, 0, 13, 7, 6, 3, 2}) {
        c.push_back(static_cast<int64_t>(base + k));
    }
    return c;
}

// A service with the given port states (port ids Port(first), Port(first + 1), ...).
inline pyr::sim::LbService ServiceWithPorts(unsigned n, const std::vector<uint8_t>& states, unsigned first = 1) {
    pyr::sim::LbService service;
    service.id = Service(n);
    for (size_t i = 0; i < states.size(); ++i) {
        service.ports.push_back({Port(first + static_cast<unsigned>(i)), states[i]});
    }
    return service;
}

// Service 1: two ready ports, one not ready, one in conflict (state 7); service counters 101-104; virtual servers
// 1 (TCP) and 2 (UDP); pool 1 with members "m1"/"10.0.0.1:80" and "m2" (no long text), pool 2 with one member.
inline pyr::sim::LbService FullService() {
    pyr::sim::LbService service = ServiceWithPorts(1, {0, 0, 1, 7});
    service.counters = {101, 102, 103, 104};
    service.virtualServers.push_back({VirtualServer(1), "web", "web frontend", 6, Block(1000)});
    service.virtualServers.push_back({VirtualServer(2), "dns", "", 17, Block(2000)});
    pyr::sim::LbPool pool1{Pool(1), Block(3000), {}};
    pool1.members.push_back({"m1", "10.0.0.1:80", Block(4000)});
    pool1.members.push_back({"m2", "", Block(5000)});
    pyr::sim::LbPool pool2{Pool(2), Block(6000), {}};
    pool2.members.push_back({"m3", "10.0.0.3:53", Block(7000)});
    service.pools = {pool1, pool2};
    return service;
}

// The persona, with the ports listed placed on the SmartNICs given.
inline void SetPlacement(int persona, const std::map<std::string, std::list<std::string>>& placed = {}) {
    pyr::sim::SmartNicState state;
    state.persona = persona;
    state.smartNicUuid = "sn-self";
    for (const auto& [port, smartNics] : placed) {
        state.activeSmartNics[{3, port}] = smartNics;
    }
    pyr::sim::SimHost::Instance().SetSmartNic(state);
}

inline void SetServices(std::vector<pyr::sim::LbService> services, std::vector<pyr::sim::LbFault> faults = {}) {
    pyr::sim::LoadBalancerState state;
    state.services = std::move(services);
    state.faults = std::move(faults);
    pyr::sim::SimHost::Instance().SetLoadBalancer(state);
}

// The records that hold the text, with the error code's tag when one is given.
inline size_t Logged(const pyr::test::LogCapture& log, const std::string& text, const std::string& code = "") {
    size_t n = 0;
    for (const auto& entry : log.Entries()) {
        bool tagged = code.empty() || entry.line.find("errorCode=\"" + code + "\"") != std::string::npos;
        n += tagged && entry.line.find(text) != std::string::npos ? 1 : 0;
    }
    return n;
}

}  // namespace dlbtest
