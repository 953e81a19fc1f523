// The overlay library's BFD session table as the module could hand it over: the input's bytes are the entries,
// 86 bytes each (a cut last one is dropped). Every entry gives one tunnel, the summary counts each entry once,
// and the names stay within their forms.
#include <boost/make_shared.hpp>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/support/Check.h"
#include "platform/sim/SimHost.h"
#include "verticals/node/TransportNodeStatusReporter.h"

namespace {

// Used both as the SmartNIC's own id and as the only active one, so the simulated host sees itself
// as active.
const char* const kSelf = "5f3c2a10-8e4b-4d71-9a26-0c7e1b94d3a8";

// Hands out a pointer to its own table instead of an allocated one, which is why the release does
// nothing. The table is valid until the next Reset.
class InputTables : public TunnelReporter {
public:
    void GetTunnelsBFDInfo(const char*, BfdSessionTable** out, uint32_t) override { *out = &table_; }
    void ReleaseTunnelsBFDInfo(BfdSessionTable*) override {}

    void Reset(const uint8_t* data, size_t size) {
        // Rounds down to whole entries: 200 bytes leave a remainder of 28, so 172 bytes, or two
        // entries, are kept.
        entries_.assign(data, data + size - size % OVL2QRK_BFD_ENTRY_SIZE);
        table_.numSessions = static_cast<uint32_t>(entries_.size() / OVL2QRK_BFD_ENTRY_SIZE);
        // Taken after the assign, which may move the vector's storage.
        table_.sessions = entries_.data();
    }

private:
    std::vector<uint8_t> entries_;
    BfdSessionTable table_{};
};

// The member initializers run before the constructor body, so the reporter is built before the
// simulated state is set. The tables member must stay declared ahead of the reporter, whose
// initializer uses it.
struct Setup {
    Setup() {
        pyr::sim::SmartNicState smartNic;
        smartNic.persona = 2;
        smartNic.smartNicUuid = kSelf;
        smartNic.activeSmartNics[{1, "id"}] = {kSelf};
        pyr::sim::SimHost::Instance().SetSmartNic(smartNic);
        pyr::sim::SwitchingState state;
        pyr::sim::DistributedSwitch dvs;
        dvs.alias = "dvs";
        dvs.id = "id";
        // The explicit length 4 keeps the zero byte inside the key. The name has 16 characters,
        // one more than the egress interface check below accepts.
        dvs.qrknics[std::string("\xc0\x00\x02\x0b", 4)] = "qrk-sixteen-char";
        state.switches.push_back(dvs);
        pyr::sim::SimHost::Instance().SetSwitching(state);
    }
    boost::shared_ptr<InputTables> tables = boost::make_shared<InputTables>();
    TransportNodeStatusReporter reporter{nullptr, boost::make_shared<PnicBondReporter>(), tables,
                                         boost::make_shared<pyr::smartnic::demux::SNDemuxUtil>()};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Built once per process; later inputs replace only the table.
    static Setup setup;
    setup.tables->Reset(data, size);
    const int sessions = static_cast<int>(size / OVL2QRK_BFD_ENTRY_SIZE);

    std::vector<boost::shared_ptr<quorin::pyr::agg_service::TunnelsMsg>> tunnels;
    setup.reporter.GetTunnelsStatus({}, tunnels);
    PYR_FUZZ_CHECK(tunnels.size() == 1 && tunnels[0]->tunnel_size() == sessions);
    // Eight groups of four digits with seven separators make 39 characters, so the name limit is 6
    // + 78 + 1 = 85.
    for (const auto& tunnel : tunnels[0]->tunnel()) {
        // "tunnel" or "evpn", two addresses of eight groups of at most four digits.
        PYR_FUZZ_CHECK(tunnel.name().size() <= 6 + 2 * 39 + 1);
        PYR_FUZZ_CHECK(tunnel.egress_interface().size() <= 15);
        // An absent state passes; a present one must be in range.
        PYR_FUZZ_CHECK(!tunnel.bfd().has_state() || (tunnel.bfd().state() >= 1 && tunnel.bfd().state() <= 4));
        PYR_FUZZ_CHECK(!tunnel.bfd().has_diagnostic() ||
                       (tunnel.bfd().diagnostic() >= 1 && tunnel.bfd().diagnostic() <= 9));
    }

    std::vector<boost::shared_ptr<quorin::pyr::agg_service::TunnelsSummaryMsg>> summaries;
    setup.reporter.GetTunnelsSummary({}, summaries);
    PYR_FUZZ_CHECK(summaries.size() == 1);
    const auto& groups = summaries[0]->tunnel_status_summary();
    int counted = 0;
    for (const auto* group : {&groups.overlay_status(), &groups.evpn_status()}) {
        counted += group->num_up() + group->num_down();
    }
    // With two entries a total of up to two passes and three fails.
    PYR_FUZZ_CHECK(counted <= sessions);
    PYR_FUZZ_CHECK(summaries[0]->remote_endpoints_size() <= sessions);
    return 0;
}
