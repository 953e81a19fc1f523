#pragma once

#include <cstddef>
#include <string>

namespace pyr::lumo {

// The two settings of the built-in Common Agent configuration, read from the host file kLumoDefaultsPath (below
// PYR_HOST_ROOT):
//   {"broker": "host:port", "ca_certificate_file": "/absolute/path/of/a/PEM/file"}
// Both members are optional: the broker defaults to "localhost:9092", the CA certificate to none (the producer
// then talks plain text).
constexpr const char* kLumoDefaultsPath = "/etc/quorin/pyr/lumo-defaults.json";
constexpr const char* kLumoDefaultBroker = "localhost:9092";
// Neither the settings nor the certificate may be larger.
constexpr size_t kLumoDefaultsMaxBytes = 1 << 20;

struct LumoDefaultSettings {
    std::string broker = kLumoDefaultBroker;
    std::string caCertificateFile;  // empty: no CA
    std::string caCertificate;      // the PEM text read from caCertificateFile
};

// Parses the settings text; false, with a reason, for text that is not a JSON object of the two string members
// (the settings then keep their defaults).
bool ParseLumoDefaultSettings(const std::string& text, LumoDefaultSettings& out, std::string& error);
// The host's settings with the CA certificate read: a missing file gives the defaults; a bad file or an unreadable
// certificate is logged and gives the defaults without a CA.
LumoDefaultSettings LoadLumoDefaultSettings();

}  // namespace pyr::lumo
