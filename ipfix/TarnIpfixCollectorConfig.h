#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/Locks.h"
#include "ipfix/DfwUuid.h"
#include "ipfix/TarnIpfixCollector.h"

namespace quorin::pyr::firewall {
class LcpFirewallMsg;
}

namespace pyr::ipfix {

// One collector configuration: its collectors in configuration order, and the sending of finished messages to
// all of them. The mutex guards the collector list, the template counters, the forced domains, the last template
// message of each domain and every use of a collector's socket, so a socket is never closed while a send uses it.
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
    // goes to every collector for a new observation domain, every 300 s worth of requests and once per domain
    // after the collectors changed; otherwise only to the collectors it has not reached yet. A data message is
    // preceded, for a collector the domain's templates have not reached, by the domain's last template message;
    // a data message that fails to reach a collector counts its templates as missed.
    // Template messages advance no sequence number. 0, or 3 without a buffer.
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
    // Turns the unsent header into the final one in place; the data-record count it held (0 for templates).
    static uint32_t CompleteHeader(unsigned char* message, bool isTemplate);
    // One message to one collector: its sequence number into the completed header, the send, the record.
    bool SendTo(CTarnIpfixCollector& collector, unsigned char* message, int length, uint32_t domain, uint32_t records);
    void SendTemplateTo(CTarnIpfixCollector& collector, unsigned char* message, int length, uint32_t domain);

    std::unique_ptr<quorin::pyr::firewall::LcpFirewallMsg> message_;
    dfw::uuid_ uuid_;
    std::string uuidText_;
    CollectorList collectors_;
    Locks::Mutex mutex_;
    std::map<uint32_t, uint64_t> templateCounters_;
    // Domains whose next template request goes to every collector, set when the collector list grew.
    std::set<uint32_t> forcedDomains_;
    // The last template message of each domain in its unsent form, for a collector that missed it.
    std::map<uint32_t, std::vector<unsigned char>> templateMessages_;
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
