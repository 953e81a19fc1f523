/*
 * Loads the host's broker settings in two stages, first the JSON text and then the PEM file it
 * names, both through the same size-capped reader. Read and parse failures are logged here and not
 * reported to the caller, and a missing settings file is not even logged. A failed certificate
 * read drops only the certificate and keeps the configured broker.
 */
#include "flowanalytics/LumoDefaultSettings.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cerrno>
#include <cstring>
#include <sstream>

#include "base/HostPath.h"
#include "flowanalytics/LumoLog.h"

namespace pyr::lumo {

namespace {

// The whole file, at most kLumoDefaultsMaxBytes; false with errno's text (ENOENT for a missing file).
bool ReadSmallFile(const std::string& path, std::string& text, int& error) {
    // O_NONBLOCK keeps the open from hanging when the path is a FIFO that has no writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        error = errno;
        return false;
    }
    text.clear();
    char buffer[4096];
    ssize_t n;
    bool ok = true;
    while ((n = ::read(fd, buffer, sizeof buffer)) != 0) {
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            // Saved before the close below, which may overwrite errno.
            error = errno;
            ok = false;
            break;
        }
        text.append(buffer, static_cast<size_t>(n));
        // Checked after the append: 1048576 bytes pass, one more fails with EFBIG, and the text
        // then keeps what was read.
        if (text.size() > kLumoDefaultsMaxBytes) {
            error = EFBIG;
            ok = false;
            break;
        }
    }
    ::close(fd);
    return ok;
}

}  // namespace

bool ParseLumoDefaultSettings(const std::string& text, LumoDefaultSettings& out, std::string& error) {
    boost::property_tree::ptree tree;
    try {
        std::istringstream in(text);
        boost::property_tree::read_json(in, tree);
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
    LumoDefaultSettings settings;
    for (const auto& [key, value] : tree) {
        // property_tree gives array elements an empty key, so ["a"] is refused here.
        if (key.empty()) {
            error = "not a JSON object";
            return false;
        }
        if (!value.empty()) {
            error = "\"" + key + "\" is not a string";
            return false;
        }
        if (key == "broker") {
            // An empty broker string keeps the built-in default.
            if (!value.data().empty()) {
                settings.broker = value.data();
            }
        } else if (key == "ca_certificate_file") {
            settings.caCertificateFile = value.data();
        } else {
            error = "unknown member \"" + key + "\"";
            return false;
        }
    }
    // Assigned only after each member has passed, so a failure leaves the caller's settings
    // untouched.
    out = settings;
    return true;
}

LumoDefaultSettings LoadLumoDefaultSettings() {
    LumoDefaultSettings settings;
    std::string text, error;
    int code = 0;
    const std::string path = HostPath(kLumoDefaultsPath);
    if (!ReadSmallFile(path, text, code)) {
        if (code != ENOENT) {
            LUMO_LOG(3).put("pyrlorix:Unable to read %s: %s. Using the built-in broker without CA.", path.c_str(),
                            std::strerror(code));
        }
        return settings;
    }
    if (!ParseLumoDefaultSettings(text, settings, error)) {
        LUMO_LOG(3).put("pyrlorix:Invalid %s: %s. Using the built-in broker without CA.", path.c_str(), error.c_str());
        return LumoDefaultSettings();
    }
    if (settings.caCertificateFile.empty()) {
        return settings;
    }
    const std::string caPath = HostPath(settings.caCertificateFile);
    if (!ReadSmallFile(caPath, settings.caCertificate, code)) {
        LUMO_LOG(3).put("pyrlorix:Unable to read the default broker CA %s: %s. Using no CA.", caPath.c_str(),
                        std::strerror(code));
        // A read that failed midway has left part of the file in the string.
        settings.caCertificate.clear();
    }
    return settings;
}

}  // namespace pyr::lumo
