#include "verticals/node/CharDevReporter.h"

#include <fcntl.h>

#include <cerrno>

#include "platform/kdev/Kdev.h"
#include "verticals/node/HeatmapLog.h"

bool CharDevReporter::ConnectCharDev() {
    static const char* const kName = "ConnectCharDev";
    if (fd_ != -1) {
        HEATMAP_LOG(aggsvc_log::kVerbose).put("[Heatmap][%s] Already connected to char dev %s\n", kName, path_.c_str());
        return true;
    }
    fd_ = pyr::kdev::Open(path_.c_str(), O_RDONLY);
    if (fd_ < 0) {
        fd_ = -1;
        HEATMAP_ERROR("QEN12104").put("[Heatmap][%s] Cannot connect to char dev %s\n", kName, path_.c_str());
        return false;
    }
    HEATMAP_LOG(aggsvc_log::kInfo).put("[Heatmap][%s] Connected to char dev %s\n", kName, path_.c_str());
    return true;
}

bool CharDevReporter::DoIOCTL(uint32_t request, void* argument) {
    if (pyr::kdev::Ioctl(fd_, request, argument) == -1) {
        unsigned error = static_cast<unsigned>(errno);
        HEATMAP_ERROR("QEN12104").put("[Heatmap][%s] Cannot ioctl char dev %s with req %u: errno = %u\n", "DoIOCTL",
                                      path_.c_str(), request, error);
        return false;
    }
    return true;
}

void CharDevReporter::Close() {
    if (fd_ != -1) {
        pyr::kdev::Close(fd_);
        fd_ = -1;
    }
}
