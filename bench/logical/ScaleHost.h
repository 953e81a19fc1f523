#pragma once

// What the scale benchmarks of the logical verticals share: one simulated host per size, put in place for each
// benchmark (the simulated host is one per process).
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "core/Logger.h"
#include "platform/sim/SimHost.h"

namespace pyr::bench {

// A uuid text of the item `i` of a kind of entity, distinct for every pair.
inline std::string Uuid(uint32_t kind, uint32_t i) {
    char text[37];
    std::snprintf(text, sizeof text, "%08x-%04x-4%03x-8%03x-%012x", (i + 1) * 2654435761u, kind, i & 0xfff,
                  (i >> 12) & 0xfff, i);
    return text;
}

// The host of `size` items, built once and put in place (with its SmartNIC table) on every call.
template <typename Host>
const Host& InstalledHost(int size) {
    static std::map<int, std::unique_ptr<Host>> hosts;
    std::unique_ptr<Host>& host = hosts[size];
    if (!host) host = std::make_unique<Host>(size);
    pyr::Logger::logLevel = 3;
    pyr::sim::SimHost::Instance().SetSmartNic(host->smartNic);
    host->Install();
    return *host;
}

}  // namespace pyr::bench
