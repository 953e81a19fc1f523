#pragma once

#include <cstdint>
#include <string>

#include "core/Locks.h"

namespace pyr::dfw {

// A device of the firewall module: its path, its descriptor and one reusable transfer buffer, guarded by the
// object's mutex. Records handed out of the buffer stay valid until the next operation on the same object.
class TarnIoctl {
public:
    TarnIoctl();
    virtual ~TarnIoctl();
    TarnIoctl(const TarnIoctl&) = delete;
    TarnIoctl& operator=(const TarnIoctl&) = delete;

    virtual bool Open() = 0;
    virtual bool Close() = 0;

    // Makes the buffer usable for `size` bytes: it is reallocated (zeroed) when smaller than that or at least
    // twice as large; otherwise kept as it is. False, with no buffer left, when the allocation fails.
    bool CreateBuffer(uint32_t size);
    bool ReleaseBuffer();
    void Dump();

    // The next allocations fail (tests of the out-of-memory paths).
    static void FailAllocationsForTest(int count);

protected:
    // CreateBuffer for a size worked out in 64 bits: one beyond 32 bits cannot be made.
    bool CreateBuffer64(uint64_t size);
    // CreateBuffer64, then the whole buffer cleared (a new one already is).
    bool CreateClearedBuffer(uint64_t size);
    void FreeBuffer();

    std::string path_;
    int fd_ = -1;
    unsigned char* buffer_ = nullptr;
    uint32_t bufferSize_ = 0;
    // Guards the descriptor and the buffer; the derived operations hold it for their whole duration.
    Locks::Mutex mutex_;
};

// The hypervisor's firewall device "/dev/pyr-tarn" with the firewall library's handle.
class CTarnIoctlHYV : public TarnIoctl {
public:
    static constexpr const char* kDevicePath = "/dev/pyr-tarn";

    CTarnIoctlHYV() = default;
    ~CTarnIoctlHYV() override;

    bool Open() override;
    bool Close() override;

    // The library handle, taken on first use (true also when the library gave none).
    bool GetLibHandle(void** handle);
    // A cleared TARN request of `payloadLength` bytes of payload in the transfer buffer; `payload` points at it.
    bool PrepareRequest(unsigned char** payload, uint32_t payloadLength);

protected:
    // Opens the device when it is closed; false when that fails.
    bool EnsureOpen();
    // One device command through the 20-byte request header, its status word preset; the kernel's status is
    // written to `status`.
    int Command(uint32_t command, void* data, uint32_t length, uint32_t* status, uint32_t presetStatus = 0);

    void* libHandle_ = nullptr;
};

}  // namespace pyr::dfw
