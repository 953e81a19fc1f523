#pragma once

#include <cstdint>
#include <string>

// A character device of the hypervisor kept open by path and descriptor. No lock of its own: the owner
// serialises its calls.
class CharDevReporter {
public:
    explicit CharDevReporter(const std::string& path) : path_(path) {}
    virtual ~CharDevReporter() { Close(); }
    CharDevReporter(const CharDevReporter&) = delete;
    CharDevReporter& operator=(const CharDevReporter&) = delete;

    // Opens the device read-only unless it is open already; false (and logged) when it cannot be opened, the
    // next call trying again.
    bool ConnectCharDev();
    // An ioctl on the descriptor; false (and logged) when it fails.
    bool DoIOCTL(uint32_t request, void* argument);

    const std::string& GetPath() const { return path_; }
    int GetFd() const { return fd_; }

protected:
    void Close();

private:
    std::string path_;
    int fd_ = -1;
};
