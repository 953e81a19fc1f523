// The firewall device's replies as the kernel could write them: every count, group, length, rule chunk and
// record the daemon reads back comes from the input. The device layer reads filters, each filter's flows (which
// are walked as readers walk them) and its rule statistics.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "dfw/TarnFlowIoctl.h"
#include "platform/kdev/Kdev.h"

namespace {

// Answers each command from the input: the fields the daemon reads, then the bytes of the buffers it hands.
class FuzzDevice : public pyr::kdev::Device {
public:
    void Reset(const uint8_t* data, size_t size) {
        data_ = data;
        left_ = size;
    }

    int Ioctl(unsigned long request, void* arg) override {
        auto* header = static_cast<unsigned char*>(arg);
        uint64_t address;
        std::memcpy(&address, header + 12, 8);
        auto* block = reinterpret_cast<unsigned char*>(static_cast<uintptr_t>(address));
        if (left_ == 0 || Byte() == 0xff) {
            errno = EIO;
            return -1;
        }
        Fill(header + 4, 4, 1);  // a status, now and then non-zero
        switch (request) {
            case 20:
                Put16(block + 100);
                std::memcpy(&counted, block + 100, 4);
                break;
            case 21: {
                Put16(block + 100);
                uint32_t size;
                std::memcpy(&size, block + 104, 4);
                Fill(Pointer(block + 112), size, 8);
                break;
            }
            case 22: {
                for (int g = 0; g < 3; ++g) {
                    Put16(block + 217 + 16 * g);
                    Put16(block + 217 + 16 * g + 8);
                    Put16(block + 217 + 16 * g + 12);
                }
                if (block[200] == 2) {
                    uint32_t size;
                    std::memcpy(&size, block + 205, 4);
                    Fill(Pointer(block + 209), size, 1);
                }
                break;
            }
            case 15: {
                uint32_t length;
                std::memcpy(&length, block + 100, 4);
                unsigned char* payload = Pointer(block + 104) + 20;
                uint32_t payloadLength = length - 20;
                Fill(payload + 8, 4, 1);  // the sub-operation's status
                if (payloadLength >= 16) {
                    Put8(payload + 12);
                }
                if (payloadLength >= 84) {
                    Put16(payload + 80);
                    Fill(payload + 24, 60, 1);
                }
                if (payloadLength >= 108) {
                    Put16(payload + 76);
                    Put16(payload + 88);
                    Fill(payload + 92, payloadLength - 92, 1);
                }
                break;
            }
            default:
                errno = ENOTTY;
                return -1;
        }
        return 0;
    }

private:
    static unsigned char* Pointer(const unsigned char* field) {
        uint64_t address;
        std::memcpy(&address, field, 8);
        return reinterpret_cast<unsigned char*>(static_cast<uintptr_t>(address));
    }
    uint8_t Byte() {
        if (left_ == 0) {
            return 0;
        }
        --left_;
        return *data_++;
    }
    // Copies input bytes over the field (those left; the rest stays), in runs of `stride` bytes.
    void Fill(unsigned char* at, size_t size, size_t stride) {
        size_t n = std::min(size, left_) / stride * stride;
        std::memcpy(at, data_, n);
        data_ += n;
        left_ -= n;
    }
    void Put8(unsigned char* at) {
        uint32_t value = Byte();
        std::memcpy(at, &value, 4);
    }
    void Put16(unsigned char* at) {
        uint32_t value = Byte() | (Byte() << 8);
        std::memcpy(at, &value, 4);
    }

    const uint8_t* data_ = nullptr;
    size_t left_ = 0;

public:
    uint32_t counted = 0;  // what the last filter count said
};

}  // namespace

// Keeps the reads above from being optimised away.
uint64_t readSink = 0;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static auto device = [] {
        auto d = std::make_shared<FuzzDevice>();
        pyr::kdev::RegisterDevice("/dev/pyr-tarn", d);
        return d;
    }();
    device->Reset(data, size);
    device->counted = 0;
    pyr::dfw::CTarnFlowIoctlHYV ioctl;
    pyr::dfw::TarnFilterRecord* filters = nullptr;
    uint32_t count = 0;
    if (ioctl.GetFilters(&filters, &count) != 0 || count == 0) {
        return 0;
    }
    if (count > device->counted) {
        std::abort();  // the list may not claim more filters than its buffer was sized for
    }
    // The records live in the buffer the next call reuses: keep copies.
    uint32_t kept = std::min<uint32_t>(count, 4);
    std::unique_ptr<pyr::dfw::TarnFilterRecord[]> copies(new pyr::dfw::TarnFilterRecord[kept]);
    std::memcpy(copies.get(), filters, kept * sizeof(pyr::dfw::TarnFilterRecord));
    uint64_t sink = 0;
    for (uint32_t f = 0; f < kept; ++f) {
        pyr::dfw::TarnFlowRecord* records = nullptr;
        uint32_t flows = 0;
        if (ioctl.GetFlows(&copies[f], 150000, &records, &flows) == 0) {
            if (flows > 0 && records == nullptr) {
                std::abort();
            }
            for (pyr::dfw::FlowRecordCursor cursor(records, flows); !cursor.Done(); cursor.Next()) {
                sink += cursor.Record().FlowId() + cursor.Length();
                pyr::dfw::L7AttributeWalk walk = cursor.Attributes();
                pyr::dfw::L7AttributeView view;
                while (walk.Next(&view)) {
                    sink += view.data[0];
                }
            }
        }
        pyr::dfw::RuleStatsMap stats;
        ioctl.GetRuleStats(&copies[f], stats);
        sink += stats.size();
    }
    readSink = sink;
    return 0;
}
