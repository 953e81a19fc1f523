/*
 * Converts UUIDs between text and two 64-bit halves, and finds the node's own UUID. The lookup
 * goes by the node persona, except that LoadNodeUuid reads a local file when platformKind is 1 or
 * 2. Callers must be ready for an empty string, which stands for no UUID.
 */
#include "core/NodeIdentity.h"

#include <cstdio>
#include <exception>
#include <fstream>

#include "base/HostPath.h"
#include "base/Logger.h"
#include "platform/host/SNUtil.h"

namespace pyr {
namespace {

uint64_t LoadBigEndian64(const unsigned char* bytes) {
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i) {
        // Each step moves the earlier bytes up by eight, so the first byte ends in the top bits:
        // final bytes 01 02 after six zeros give 0x0102.
        value = (value << 8) | bytes[i];
    }
    return value;
}

}  // namespace

std::string UuidToString(uint64_t high, uint64_t low) {
    unsigned char b[16];
    for (int i = 0; i < 8; ++i) {
        // The shift runs from 56 down to 0, which puts the top byte first whatever the machine's
        // byte order.
        b[i] = static_cast<unsigned char>(high >> (56 - 8 * i));
        b[8 + i] = static_cast<unsigned char>(low >> (56 - 8 * i));
    }
    // Thirty-two hex digits, four hyphens and the closing NUL make 37.
    char text[37];
    std::snprintf(text, sizeof(text), "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return text;
}

bool StringToUuid(uint64_t& high, uint64_t& low, const char* text) {
    if (text == nullptr) {
        return false;
    }
    unsigned char b[16];
    int converted = std::sscanf(
        text, "%2hhx%2hhx%2hhx%2hhx-%2hhx%2hhx-%2hhx%2hhx-%2hhx%2hhx-%2hhx%2hhx%2hhx%2hhx%2hhx%2hhx", &b[0], &b[1],
        &b[2], &b[3], &b[4], &b[5], &b[6], &b[7], &b[8], &b[9], &b[10], &b[11], &b[12], &b[13], &b[14], &b[15]);
    // sscanf stops at the first field that does not match, so a short or malformed text gives a
    // lower count; the bytes went to b, and the caller's halves are still untouched.
    if (converted != 16) {
        return false;
    }
    high = LoadBigEndian64(b);
    low = LoadBigEndian64(b + 8);
    return true;
}

int platformKind = 4;

std::string GetNodeUuid() {
    switch (SNUtil::GetNodePersona()) {
        case 2:
            return SNUtil::GetSNUUIDOnSN();
        case 1:
            return SNUtil::GetSNHostUUID();
        default:
            return std::string();
    }
}

std::string LoadNodeUuid() {
    if (platformKind != 1 && platformKind != 2) {
        return SNUtil::GetNodePersona() == 2 ? SNUtil::GetSNUUIDOnSN() : std::string();
    }
    const std::string path = "/common/configs/serial_number";
    try {
        std::ifstream in(HostPath(path));
        // Only badbit throws. A file that cannot be opened sets failbit instead, so the line stays
        // empty and the empty-uuid record below is written.
        in.exceptions(std::ios::badbit);
        std::string line;
        std::getline(in, line);
        size_t equals = line.find('=');
        // Everything after the first '=' is taken as it stands; a line without one gives an empty
        // result.
        std::string uuid = equals == std::string::npos ? std::string() : line.substr(equals + 1);
        if (uuid.empty()) {
            PYR_LOG(3).subcomp("agg-service").put("Empty appliance uuid");
        }
        return uuid;
    } catch (const std::exception& e) {
        PYR_LOG(3).subcomp("agg-service").put("Could not read node uuid from %s. %s", path.c_str(), e.what());
        return std::string();
    }
}

bool IsDpuMode() { return true; }

}  // namespace pyr
