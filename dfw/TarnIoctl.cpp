/*
 * Manages the transfer buffer, device descriptor and library handle that the firewall operations
 * share. A request is normally built by opening the device if needed, preparing the cleared buffer
 * and passing a block to Command, which wraps it in the header the device expects. The buffer is
 * reused between requests of similar size, so a pointer into it lasts only until the next request.
 * Apart from ReleaseBuffer and Dump, the methods take no lock and leave that to the calling
 * operation.
 */
#include "dfw/TarnIoctl.h"

#include <fcntl.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "dfw/DfwLog.h"
#include "platform/kdev/Kdev.h"
#include "platform/tarnfw/TarnFW.h"

namespace pyr::dfw {
namespace {

std::atomic<int> failAllocations{0};

unsigned char* Allocate(uint32_t size) {
    int left = failAllocations.load();
    while (left > 0) {
        // A failed exchange reloads the remaining count, so concurrent callers each use up one
        // forced failure and the count never drops below zero.
        if (failAllocations.compare_exchange_weak(left, left - 1)) {
            return nullptr;
        }
    }
    // Zeroed by the allocator: a large block comes as fresh zero pages, so it is not written twice.
    return static_cast<unsigned char*>(calloc(size == 0 ? 1 : size, 1));
}

}  // namespace

TarnIoctl::TarnIoctl() = default;

TarnIoctl::~TarnIoctl() { FreeBuffer(); }

void TarnIoctl::FailAllocationsForTest(int count) { failAllocations = count; }

void TarnIoctl::FreeBuffer() {
    free(buffer_);
    buffer_ = nullptr;
    bufferSize_ = 0;
}

bool TarnIoctl::CreateBuffer(uint32_t size) { return CreateBuffer64(size); }

bool TarnIoctl::CreateBuffer64(uint64_t size) {
    // A buffer of 1000 bytes serves requests of 501 to 1000; one of 500 replaces it, so a single
    // large reply does not hold its memory for good.
    if (buffer_ != nullptr && bufferSize_ >= size && 2 * size > bufferSize_) {
        return true;
    }
    // The old buffer goes first, so records handed out from it are invalid even if the allocation
    // fails.
    FreeBuffer();
    unsigned char* buffer = size > UINT32_MAX ? nullptr : Allocate(static_cast<uint32_t>(size));
    if (buffer == nullptr) {
        DFW_LOG_ERROR("QEN11008").put("Create buffer: out of memory\n");
        return false;
    }
    buffer_ = buffer;
    bufferSize_ = static_cast<uint32_t>(size);
    return true;
}

bool TarnIoctl::CreateClearedBuffer(uint64_t size) {
    unsigned char* before = buffer_;
    if (!CreateBuffer64(size)) {
        return false;
    }
    // An unchanged address means old contents may remain; a new block is already zero.
    if (buffer_ == before) {
        std::memset(buffer_, 0, bufferSize_);
    }
    return true;
}

bool TarnIoctl::ReleaseBuffer() {
    Locks::ScopedLock lock(mutex_);
    FreeBuffer();
    return true;
}

void TarnIoctl::Dump() {
    Locks::ScopedLock lock(mutex_);
    DFW_LOG(dfw_log::kInfo).put("TarnIoctl::Dump(): dev name(%s), buffer size(%u)", path_.c_str(), bufferSize_);
}

CTarnIoctlHYV::~CTarnIoctlHYV() {
    if (libHandle_ != nullptr) {
        FW_Exit(libHandle_);
        libHandle_ = nullptr;
    }
    // The program keeps its device open for its life; an object that goes away gives its descriptor back.
    Close();
}

bool CTarnIoctlHYV::Open() {
    path_ = kDevicePath;
    fd_ = pyr::kdev::Open(path_.c_str(), O_RDWR);
    if (fd_ < 0) {
        DFW_LOG(dfw_log::kWarning).put("Device open failed: m_fd = %d.\n", fd_);
        fd_ = -1;
        return false;
    }
    DFW_LOG(dfw_log::kInfo).put("Device open ok: m_fd = %d.\n", fd_);
    return true;
}

bool CTarnIoctlHYV::Close() {
    if (fd_ > 0) {
        pyr::kdev::Close(fd_);
        fd_ = -1;
        return true;
    }
    return false;
}

bool CTarnIoctlHYV::EnsureOpen() { return fd_ >= 0 || Open(); }

bool CTarnIoctlHYV::GetLibHandle(void** handle) {
    if (handle == nullptr) {
        return false;
    }
    // A null handle is not remembered as a result, so the next call asks the library again.
    if (libHandle_ == nullptr) {
        libHandle_ = FW_GetDefaultLibHandle();
    }
    *handle = libHandle_;
    return true;
}

bool CTarnIoctlHYV::PrepareRequest(unsigned char** payload, uint32_t payloadLength) {
    if (payload == nullptr || !CreateClearedBuffer(static_cast<uint64_t>(payloadLength) + 20)) {
        return false;
    }
    std::memcpy(buffer_, "TARN", 4);
    uint32_t one = 1;
    std::memcpy(buffer_ + 4, &payloadLength, 4);
    std::memcpy(buffer_ + 8, &one, 4);
    const unsigned char version[4] = {0x01, 0x01, 0x00, 0x01};
    std::memcpy(buffer_ + 12, version, 4);
    uint16_t kind = 1;
    std::memcpy(buffer_ + 16, &kind, 2);
    *payload = buffer_ + 20;
    return true;
}

int CTarnIoctlHYV::Command(uint32_t command, void* data, uint32_t length, uint32_t* status, uint32_t presetStatus) {
    unsigned char header[20] = {};
    uint64_t address = reinterpret_cast<uintptr_t>(data);
    std::memcpy(header, &command, 4);
    std::memcpy(header + 4, &presetStatus, 4);
    std::memcpy(header + 8, &length, 4);
    std::memcpy(header + 12, &address, 8);
    int result = pyr::kdev::Ioctl(fd_, command, header);
    // Copied on failure too. Nothing here may disturb errno after the ioctl, because callers read
    // it once this returns.
    std::memcpy(status, header + 4, 4);
    return result;
}

}  // namespace pyr::dfw
