#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>

#include "core/Locks.h"
#include "ipfix/DfwUuid.h"
#include "ipfix/TarnIpfixCollector.h"

namespace quorin::pyr::firewall {
class LcpFirewallMsg;
}

namespace pyr::ipfix {

// One collector configuration: its collectors in configuration order, and the sending of finished messages to
// all of them. The mutex guards the collector list, the template counters, the force-template flag and every
// use of a collector's socket, so a socket is never closed while a send uses it.
class CTarnIpfixCollectorConfig {
public:
    using CollectorList = std::list<std::shared_ptr<CTarnIpfixCollector>>;

    CTarnIpfixCollectorConfig();
    ~CTarnIpfixCollectorConfig();
    CTarnIpfixCollectorConfig(const CTarnIpfixCollectorConfig&) = delete;
    CTarnIpfixCollectorConfig& operator=(const CTarnIpfixCollectorConfig&) = delete;

    // 0, or 3 for a message without collector configuration.
    int Apply(std::unique_ptr<quorin::pyr::firewall::LcpFirewallMsg> message);
    // Completes the header of a finished message in place and sends it to every collector. A template message
    // goes out only for a new observation domain, every 300 s worth of requests, or after the collectors changed;
    // its sequence numbers do not advance. 0, or 3 without a buffer.
    int Send(unsigned char* message, int length, bool isTemplate, uint32_t observationDomainId);

    CollectorList GetCollectors();
    dfw::uuid_ GetUuid();
    std::string GetUuidText();
    std::map<uint32_t, uint64_t> GetTemplateCounters();
    // The counter of the lowest observation domain; 0 without any.
    uint64_t GetTemplateCounter();

    // For the network-stack poll thread, under the configuration mutex: a socket for every collector without
    // one, or every open socket closed.
    void CreateMissingSockets();
    void CloseSockets();

private:
    std::unique_ptr<quorin::pyr::firewall::LcpFirewallMsg> message_;
    dfw::uuid_ uuid_;
    std::string uuidText_;
    CollectorList collectors_;
    Locks::Mutex mutex_;
    std::map<uint32_t, uint64_t> templateCounters_;
    bool forceTemplate_ = false;
};

// Every collector configuration by uuid. The manager mutex guards only the table and is never held while a
// configuration's mutex is taken.
class CTarnIpfixCollectorManager {
public:
    using ConfigMap = std::map<dfw::uuid_, std::shared_ptr<CTarnIpfixCollectorConfig>, dfw::uuidTableLess>;

    // Removes the ruleset files of an earlier run.
    CTarnIpfixCollectorManager();
    CTarnIpfixCollectorManager(const CTarnIpfixCollectorManager&) = delete;
    CTarnIpfixCollectorManager& operator=(const CTarnIpfixCollectorManager&) = delete;

    void AddCollectorConfig(std::unique_ptr<quorin::pyr::firewall::LcpFirewallMsg> message);
    void RemoveCollectorConfig(std::unique_ptr<quorin::pyr::firewall::LcpFirewallMsg> message);
    std::shared_ptr<CTarnIpfixCollectorConfig> GetCollectorConfig(const dfw::uuid_& uuid);
    ConfigMap GetCollectorConfigs();

private:
    Locks::Mutex mutex_;
    ConfigMap configs_;
};

}  // namespace pyr::ipfix
