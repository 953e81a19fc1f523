#pragma once

#include <cstdint>
#include <cstring>

namespace pyr::dfw {

// A UUID as two halves: hi holds bytes 0-7 and lo bytes 8-15, each read most significant byte first.
struct uuid_ {
    uint64_t hi = 0;
    uint64_t lo = 0;

    bool operator==(const uuid_& other) const { return hi == other.hi && lo == other.lo; }
    bool operator!=(const uuid_& other) const { return !(*this == other); }
};

// The order of every UUID-keyed table of the IPFIX exporter: the sixteen bytes compared as the two halves lie in
// little-endian memory, i.e. bytes 7 down to 0 and then 15 down to 8. Iteration order and ties follow from it,
// so it must not be replaced by a numeric comparison of the halves.
struct uuidTableLess {
    bool operator()(const uuid_& a, const uuid_& b) const {
        unsigned char left[16];
        unsigned char right[16];
        StoreLittleEndian(a, left);
        StoreLittleEndian(b, right);
        return std::memcmp(left, right, sizeof left) < 0;
    }

private:
    static void StoreLittleEndian(const uuid_& id, unsigned char* out) {
        for (int i = 0; i < 8; ++i) {
            out[i] = static_cast<unsigned char>(id.hi >> (8 * i));
            out[8 + i] = static_cast<unsigned char>(id.lo >> (8 * i));
        }
    }
};

}  // namespace pyr::dfw
