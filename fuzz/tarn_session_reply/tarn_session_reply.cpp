// The firewall device's session-statistics reply (command 37) as the kernel could fill it: the input is laid over
// the request's buffer from its start, so every heap and pool count, name and figure comes from it. The source
// reads the connection-state pool's figures within what the request held.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "dfw/TarnThresholds.h"
#include "dfw/ThresholdMonitor.h"
#include "fuzz/support/Check.h"
#include "platform/kdev/Kdev.h"

namespace {

class FuzzDevice : public pyr::kdev::Device {
public:
    void Reset(const uint8_t* data, size_t size) {
        data_ = data;
        size_ = size;
    }
    int Ioctl(unsigned long request, void* arg) override {
        auto* header = static_cast<unsigned char*>(arg);
        uint32_t length;
        uint64_t address;
        std::memcpy(&length, header + 8, 4);
        std::memcpy(&address, header + 12, 8);
        auto* buffer = reinterpret_cast<unsigned char*>(static_cast<uintptr_t>(address));
        if (request != 37) {
            errno = ENOTTY;
            return -1;
        }
        std::memcpy(buffer, data_, size_ < length ? size_ : length);
        return 0;
    }

private:
    const uint8_t* data_ = nullptr;
    size_t size_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static auto device = [] {
        auto created = std::make_shared<FuzzDevice>();
        pyr::kdev::RegisterDevice("/dev/pyr-tarn", created);
        return created;
    }();
    static auto manager = std::make_shared<pyr::dfw::ThresholdManager>();
    static auto* source = new pyr::dfw::CTarnThresholdsHYV(manager);
    device->Reset(data, size);
    source->CheckSessions();

    int32_t max = 0;
    uint64_t current = 0;
    pyr::dfw::SessionLookup found = pyr::dfw::FindSessionPool(data, size, max, current);
    PYR_FUZZ_CHECK(found != pyr::dfw::SessionLookup::kFound || max != 0);
    PYR_FUZZ_CHECK(found != pyr::dfw::SessionLookup::kZeroMax || max == 0);
    return 0;
}
