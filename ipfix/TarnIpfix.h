#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "dfw/DfwPeers.h"
#include "ipfix/TarnIpfixConfigProfile.h"

namespace pyr::ipfix {

class CTarnIpfixConfigManager;

// The IPFIX exporter as the firewall poll thread drives it: once per poll the current vifs, each filter's flow
// records and the export. It owns the poll interval that paces the event exports and template resends.
class CTarnIpfix : public dfw::IpfixPeer {
public:
    static CTarnIpfix* GetInstance();
    // Makes the facade the firewall engine's IPFIX peer.
    static void RegisterWithFirewall();

    void UpdateFilters(const std::vector<std::string>& vifs) override;
    // Records checked by the firewall engine against its reply.
    void AddRecords(const dfw::TarnFlowRecord* records, uint32_t count, const std::string& vif) override;
    // At most `count` records within `bytes`.
    void AddRecords(const dfw::TarnFlowRecord* records, uint32_t count, size_t bytes, const std::string& vif);
    // Never throws: what a profile's export throws is logged and ends this poll's export.
    void Export() override;
    void SetPollInterval(uint8_t seconds) override;
    uint8_t GetPollInterval() const;
    void SetKeeldbClient(const boost::shared_ptr<pyr::keeldb::KeelDbClientExporter>& holder) override;
    void StackPollThread() override;

    CTarnIpfixConfigManager& Manager() { return manager_; }

private:
    explicit CTarnIpfix(CTarnIpfixConfigManager& manager);

    CTarnIpfixConfigManager& manager_;
};

}  // namespace pyr::ipfix
