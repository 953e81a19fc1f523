#include "platform/tarnfw/jhash64.h"

#include <cstring>

namespace {

constexpr uint64_t kPrime1 = 0x9E3779B97F4A7C15ULL;
constexpr uint64_t kPrime2 = 0xBF58476D1CE4E5B9ULL;
constexpr uint64_t kPrime3 = 0x94D049BB133111EBULL;

inline uint64_t Rotl(uint64_t value, int bits) { return (value << bits) | (value >> (64 - bits)); }

inline uint64_t Load64(const unsigned char* p) {
    uint64_t value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

inline uint64_t Lane(uint64_t accumulator, uint64_t word) { return Rotl(accumulator + word * kPrime2, 31) * kPrime1; }

inline uint64_t Avalanche(uint64_t h) {
    h ^= h >> 33;
    h *= kPrime2;
    h ^= h >> 29;
    h *= kPrime3;
    h ^= h >> 32;
    return h;
}

}  // namespace

// Four independent lanes over 32-byte stripes keep the multipliers busy; the tail and the length are folded in
// before the final avalanche, so keys that differ only in trailing zero bytes hash apart.
uint64_t jhash64(const void* key, size_t length, uint64_t initval) {
    const auto* p = static_cast<const unsigned char*>(key);
    const size_t total = length;
    uint64_t a = initval + kPrime1 + kPrime2;
    uint64_t b = initval + kPrime2;
    uint64_t c = initval;
    uint64_t d = initval - kPrime1;
    while (length >= 32) {
        a = Lane(a, Load64(p));
        b = Lane(b, Load64(p + 8));
        c = Lane(c, Load64(p + 16));
        d = Lane(d, Load64(p + 24));
        p += 32;
        length -= 32;
    }
    uint64_t h = Rotl(a, 1) + Rotl(b, 7) + Rotl(c, 12) + Rotl(d, 18) + total;
    while (length >= 8) {
        h ^= Lane(0, Load64(p));
        h = Rotl(h, 27) * kPrime1 + kPrime3;
        p += 8;
        length -= 8;
    }
    while (length > 0) {
        h ^= *p * kPrime3;
        h = Rotl(h, 11) * kPrime1;
        ++p;
        --length;
    }
    return Avalanche(h);
}
