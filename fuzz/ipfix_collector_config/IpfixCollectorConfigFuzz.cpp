// Collector configurations as the configuration database delivers them: the serialised firewall message,
// applied twice. The second, identical application keeps every collector; no two kept collectors are the same.

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "ipfix/TarnIpfixCollectorConfig.h"
#include "proto/firewall.pb.h"

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto message = std::make_unique<quorin::pyr::firewall::LcpFirewallMsg>();
    if (!message->ParseFromArray(data, static_cast<int>(size))) return 0;
    if (message->has_ipfix_collector_config() && message->ipfix_collector_config().collectors_size() > 64) return 0;
    auto copy = std::make_unique<quorin::pyr::firewall::LcpFirewallMsg>(*message);
    bool content = message->has_ipfix_collector_config();
    pyr::ipfix::CTarnIpfixCollectorConfig config;
    Check(config.Apply(std::move(message)) == (content ? 0 : 3));
    auto first = config.GetCollectors();
    for (auto a = first.begin(); a != first.end(); ++a) {
        for (auto b = std::next(a); b != first.end(); ++b) Check(!(*a)->IsSameCollector(**b));
    }
    Check(config.Apply(std::move(copy)) == (content ? 0 : 3));
    Check(config.GetCollectors() == first);
    return 0;
}
