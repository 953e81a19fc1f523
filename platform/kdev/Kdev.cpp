/*
 * Routes open, ioctl and close either to simulated devices or to the system calls. Opening looks
 * the path up among the registered devices and files the chosen one under a real descriptor;
 * ioctls then find it by that number until the close removes it. One mutex guards both maps, and
 * device code runs with it released.
 */
#include "platform/kdev/Kdev.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>

#include "platform/kdev/SwitchDevices.h"
#include "platform/kdev/TarnDevice.h"

namespace pyr::kdev {
namespace {

struct Registry {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<Device>> devices;  // by path
    std::map<int, std::shared_ptr<Device>> open;             // by descriptor
};

Registry& GetRegistry() {
    // Never destroyed: detached threads may still close descriptors while the process exits.
    static Registry* registry = [] {
        auto* r = new Registry();
        r->devices[TarnDevice::kPath] = std::make_shared<TarnDevice>();
        r->devices[TqdDevice::kPath] = std::make_shared<TqdDevice>();
        r->devices[VswitchDevice::kPath] = std::make_shared<VswitchDevice>();
        return r;
    }();
    return *registry;
}

// The returned pointer shares ownership, so the device outlives an ioctl in progress even if
// another thread closes the descriptor or removes the path meanwhile.
std::shared_ptr<Device> DeviceOf(int fd) {
    Registry& registry = GetRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    auto it = registry.open.find(fd);
    return it == registry.open.end() ? nullptr : it->second;
}

}  // namespace

int Open(const char* path, int flags) {
    if (path == nullptr) {
        errno = EFAULT;
        return -1;
    }
    Registry& registry = GetRegistry();
    std::shared_ptr<Device> device;
    {
        std::lock_guard<std::mutex> lock(registry.mutex);
        auto it = registry.devices.find(path);
        if (it == registry.devices.end()) {
            return ::open(path, flags);
        }
        device = it->second;
    }
    // Asked before a descriptor exists, so a refusal leaves nothing to undo.
    if (int error = device->OpenError()) {
        errno = error;
        return -1;
    }
    // A real descriptor, so that numbers never collide with the process's own files.
    int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    std::lock_guard<std::mutex> lock(registry.mutex);
    registry.open[fd] = std::move(device);
    return fd;
}

int Ioctl(int fd, unsigned long request, void* arg) {
    if (std::shared_ptr<Device> device = DeviceOf(fd)) {
        return device->Ioctl(request, arg);
    }
    // Descriptors without an entry, such as those of unregistered paths, go to the kernel.
    return ::ioctl(fd, request, arg);
}

int Close(int fd) {
    Registry& registry = GetRegistry();
    {
        std::lock_guard<std::mutex> lock(registry.mutex);
        // Erased before the close: once the number is free, another thread's Open may receive it,
        // and a later erase would drop that new entry.
        registry.open.erase(fd);
    }
    return ::close(fd);
}

void RegisterDevice(const std::string& path, std::shared_ptr<Device> device) {
    Registry& registry = GetRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    if (device) {
        registry.devices[path] = std::move(device);
    } else {
        registry.devices.erase(path);
    }
}

}  // namespace pyr::kdev
