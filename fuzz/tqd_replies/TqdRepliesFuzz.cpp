// The control-path and virtual-switch devices' replies as the kernel could write them: every count and record
// the bond report and the portset list read back comes from the input, written only within the buffers handed
// over. The reads must stay in bounds and the report must name only what the buffers held.
#include <boost/make_shared.hpp>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>

#include "fuzz/support/Check.h"
#include "platform/kdev/Kdev.h"
#include "platform/kdev/SwitchDevices.h"
#include "platform/sim/SimHost.h"
#include "verticals/node/TransportNodeStatusReporter.h"

namespace {

// Answers each command from the input: a failure now and then, else input bytes over the buffer (counts
// included), as far as its length goes.
class FuzzDevice : public pyr::kdev::Device {
public:
    void Reset(const uint8_t* data, size_t size) {
        data_ = data;
        left_ = size;
    }
    int Ioctl(unsigned long request, void* arg) override {
        if (left_ == 0 || Byte() == 0xff) {
            errno = EIO;
            return -1;
        }
        auto* block = static_cast<uint8_t*>(arg);
        if (request == 4111) {
            uint64_t output;
            std::memcpy(&output, block + 16, 8);
            *reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(output)) = Byte();
            return 0;
        }
        uint32_t length;
        uint64_t address;
        std::memcpy(&length, block + 4, 4);
        std::memcpy(&address, block + 8, 8);
        auto* buffer = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(address));
        // Counts first, up to 63 (a kernel claiming millions only costs the run time), then records; the
        // portset name of a team request stays.
        const bool team = request == 4 || request == 5;
        const size_t start = team ? 128 : 0;
        const size_t end = start + (team ? 8 : 4);
        for (size_t at = start; at < length && at < end; ++at) {
            buffer[at] = at % 4 == 0 ? Byte() & 0x3f : 0;
        }
        for (size_t at = end; at < length && left_ > 0; ++at) {
            buffer[at] = Byte();
        }
        return 0;
    }

private:
    uint8_t Byte() {
        if (left_ == 0) {
            return 0;
        }
        --left_;
        return *data_++;
    }
    const uint8_t* data_ = nullptr;
    size_t left_ = 0;
};

struct Setup {
    Setup() {
        pyr::kdev::RegisterDevice(pyr::kdev::TqdDevice::kPath, tqd);
        pyr::kdev::RegisterDevice(pyr::kdev::VswitchDevice::kPath, tqd);
        pyr::sim::SwitchingState state;
        pyr::sim::SwitchPortset portset;
        portset.name = "ps";
        portset.switchId = "id";
        state.portsets.push_back(portset);
        pyr::sim::DistributedSwitch dvs;
        dvs.alias = "ps";
        dvs.id = "id";
        dvs.activeUplinks = {"uplink-1", "lag0"};
        state.switches.push_back(dvs);
        pyr::sim::SimHost::Instance().SetSwitching(state);
    }
    std::shared_ptr<FuzzDevice> tqd = std::make_shared<FuzzDevice>();
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Setup setup;
    setup.tqd->Reset(data, size);
    TransportNodeStatusReporter reporter(nullptr, boost::make_shared<PnicBondReporter>(),
                                         boost::make_shared<TunnelReporter>(),
                                         boost::make_shared<pyr::smartnic::demux::SNDemuxUtil>());
    std::vector<std::string> portsets;
    reporter.GetPSList(portsets);
    for (const std::string& name : portsets) {
        PYR_FUZZ_CHECK(name.size() < 128);
    }
    std::vector<boost::shared_ptr<quorin::pyr::agg_service::PnicBondsMsg>> out;
    reporter.GetPnicBonds({}, out);
    PYR_FUZZ_CHECK(out.size() == 1);
    const auto& summary = out[0]->status_summary();
    // Every top-level bond is counted once; members (at most 32 of a LAG or a team) are not.
    PYR_FUZZ_CHECK(summary.num_up() + summary.num_down() + summary.num_degraded() == out[0]->pnic_bond_size());
    for (const auto& bond : out[0]->pnic_bond()) {
        PYR_FUZZ_CHECK(bond.members_size() <= 32);
        PYR_FUZZ_CHECK(bond.name().size() <= 128 + 5);
    }
    return 0;
}
