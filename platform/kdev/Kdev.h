#pragma once

#include <memory>
#include <string>

namespace pyr::kdev {

// The host's character devices. Daemon code opens, drives and closes them only through Open, Ioctl and Close,
// which behave as open(2), ioctl(2) and close(2) do (results and errno). A path registered as a simulated device
// gets a real descriptor whose ioctls the device answers; every other path reaches the system calls.

// A simulated device. Ioctl returns what ioctl(2) would: -1 with errno set on failure.
class Device {
public:
    virtual ~Device() = default;
    // 0, or the errno with which open(2) fails.
    virtual int OpenError() { return 0; }
    virtual int Ioctl(unsigned long request, void* arg) = 0;
};

int Open(const char* path, int flags);
int Ioctl(int fd, unsigned long request, void* arg);
int Close(int fd);

// Registers (or, with null, removes) the simulated device of a literal path. The built-in devices are registered
// on first use: "/dev/pyr-tarn", the firewall module; "/tqfs/devices/char/qrkdriver/tqd" and
// ".../vswitch", the control-path and virtual-switch devices. Descriptors already open keep their device.
void RegisterDevice(const std::string& path, std::shared_ptr<Device> device);

}  // namespace pyr::kdev
