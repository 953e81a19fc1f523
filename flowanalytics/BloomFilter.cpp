/*
 * Sizes, fills and queries a Bloom filter, which may report a key that was never inserted but does
 * not miss one inserted since the last clear. compute_optimal_parameters has to succeed first,
 * because the constructor takes the table size and hash count from its result. Each salt seeds one
 * BloomHash run and so yields one bit per key; insert sets these bits and contains tests the same
 * ones, both through ForEachBit. The salts follow from the random seed, so equal parameters give
 * equal bits for a key.
 */
#include "flowanalytics/BloomFilter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

namespace pyr::lumo {

namespace {

constexpr uint32_t kPredefinedSaltCount = 128;
// Distinct non-zero seeds; the filter mixes its own random seed into the first k of them.
constexpr uint32_t kPredefinedSalt[kPredefinedSaltCount] = {
    0xAAAAAAAA, 0x55555555, 0x33333333, 0xCCCCCCCC, 0x66666666, 0x99999999, 0xB5B5B5B5, 0x4B4B4B4B, 0xAA55AA55,
    0x55335533, 0x33CC33CC, 0xCC66CC66, 0x4ABEA221, 0x23148989, 0x609DFE03, 0xDEB12800, 0x6C442CB6, 0xC7E4F8C4,
    0xF8FBA7E4, 0x3CDB9EEA, 0xF9520068, 0xE116868B, 0xA2023CBD, 0xA37B51B9, 0x524F3905, 0x6CA3B276, 0x5104E85A,
    0x9FD533B3, 0x50AB4B56, 0x80FE62C5, 0xA6BCEDC7, 0x332C7C88, 0x20BD47DA, 0xE0BB7C4F, 0x434A346D, 0x60416D7F,
    0xE0E10A5E, 0xD064E22F, 0x07DF3AF2, 0x89EA30E4, 0xCC6C522B, 0x4E37087C, 0x9F51F27B, 0xCEE481EA, 0x3C59A1F1,
    0x651EA4DA, 0x8FC01AC6, 0xA31B717C, 0x9797D3A2, 0xC4AC1880, 0x42C28A7D, 0x64327351, 0xD9E9C06D, 0x46524825,
    0x62A51616, 0xC53F2B3A, 0x94B9C33E, 0x2447E8AB, 0x2A1A245E, 0x7D7B3B98, 0x4536912F, 0x6CF9881A, 0x99F932DA,
    0xAF93E7F0, 0x1E7F46AB, 0x3EDDB4A0, 0x14554798, 0xEF84BDE2, 0x1FEFB566, 0xC7BF19F1, 0x3D4A8EC5, 0xBA62DCCB,
    0xF530844B, 0x4D57959C, 0xFE90B68E, 0xA696FBD3, 0x85A45644, 0x1520DD73, 0xAE0F8464, 0x4B8B735C, 0xC2774058,
    0x9A613341, 0x7390FD42, 0x8A8CAE7C, 0x163B976F, 0x1926A565, 0x4C38672A, 0x9AA1FF24, 0xC01F36ED, 0x92E313EF,
    0x8AAB8B70, 0x22EA0CBF, 0x2F21BAA6, 0xE36F3046, 0xDBF0F0C0, 0xD89B430B, 0x6EFD6C18, 0xB6B9345E, 0x6EE5762B,
    0x7932DCBD, 0x741FE7D9, 0xEDFFC430, 0x842100A4, 0xF4E09A16, 0x17C97212, 0x69C8B3AC, 0x4DCEE280, 0x78000997,
    0x56756763, 0x719DC103, 0xE0DF3FEE, 0xC72F7146, 0x9149CBBA, 0x6FD6612D, 0x650FA766, 0xCAC3ADC2, 0x5CE17A0C,
    0xE2191DF9, 0x57DA4AEF, 0x3367F9DF, 0xFBD33CAE, 0xB64A8FA9, 0x1BA45656, 0xB6EE2C5F, 0xD69B05CC, 0x71A39E83,
    0x4081919A, 0x5C5F4421,
};

}  // namespace

// These defaults are not usable as they stand: compute_optimal_parameters refuses an element
// count, probability or random seed of 0, so the caller must set all three.
bloom_parameters::bloom_parameters()
    : minimum_size(1),
      maximum_size(std::numeric_limits<uint64_t>::max()),
      minimum_number_of_hashes(1),
      maximum_number_of_hashes(std::numeric_limits<uint32_t>::max()),
      projected_element_count(0),
      false_positive_probability(0.0),
      random_seed(0) {}

bloom_parameters::~bloom_parameters() = default;

bool bloom_parameters::compute_optimal_parameters() {
    const double p = false_positive_probability;
    // A probability of 0, of 1 or more, or not a number would size the table from an infinite or undefined m.
    if (minimum_size > maximum_size || minimum_number_of_hashes > maximum_number_of_hashes ||
        minimum_number_of_hashes == 0 || maximum_number_of_hashes == 0 || projected_element_count == 0 ||
        !(p > 0.0 && p < 1.0) || random_seed == 0 || random_seed == std::numeric_limits<uint64_t>::max()) {
        return false;
    }
    const double n = static_cast<double>(projected_element_count);
    double minM = std::numeric_limits<double>::infinity();
    double minK = 0.0;
    // Tries each hash count k for the smallest table that meets p. For n = 100 and p = 0.01, k = 6
    // needs about 961.7 bits and k = 7 about 959.3, so 7 wins.
    for (double k = 1.0; k < 1000.0; k += 1.0) {
        const double m = (-k * n) / std::log(1.0 - std::pow(p, 1.0 / k));
        if (m < minM) {
            minM = m;
            minK = k;
        }
    }
    uint64_t tableSize;
    // Past 2^64 - 8 bits the truncation and the rounding up would overflow; the clamp below takes the maximum.
    if (minM >= 18446744073709549568.0) {
        tableSize = std::numeric_limits<uint64_t>::max();
    } else {
        tableSize = static_cast<uint64_t>(minM);
        // Rounds up to whole bytes, since the table is allocated as table_size_ / 8 bytes: 959 % 8
        // is 7, so 1 is added and 960 bits take 120 bytes.
        if (tableSize % 8 != 0) {
            tableSize += 8 - tableSize % 8;
        }
    }
    uint32_t hashes = static_cast<uint32_t>(minK);
    // The caller's limits override the optimum, so a low maximum size can leave a higher false
    // positive rate than the one asked for.
    optimal_parameters.number_of_hashes = std::clamp(hashes, minimum_number_of_hashes, maximum_number_of_hashes);
    optimal_parameters.table_size = std::clamp(tableSize, minimum_size, maximum_size);
    return true;
}

bloom_filter::bloom_filter(const bloom_parameters& parameters)
    : salt_count_(parameters.optimal_parameters.number_of_hashes),
      table_size_(parameters.optimal_parameters.table_size),
      projected_element_count_(parameters.projected_element_count),
      inserted_element_count_(0),
      random_seed_(parameters.random_seed * 0xA5A5A5A5ULL + 1),
      desired_false_positive_probability_(parameters.false_positive_probability) {
    // Only the low 32 bits of the scaled seed enter the salts.
    const uint32_t low = static_cast<uint32_t>(random_seed_);
    if (salt_count_ <= kPredefinedSaltCount) {
        salt_.assign(kPredefinedSalt, kPredefinedSalt + salt_count_);
        for (uint32_t i = 0; i < salt_count_; ++i) {
            // Works in place, so the order of the loop is part of the result. With 7 salts, i = 4
            // reads index (4 + 3) % 7 = 0, which is already mixed; another order would give other
            // bits for the same key.
            salt_[i] = salt_[i] * salt_[(i + 3) % salt_count_] + low;
        }
    } else {
        salt_.assign(kPredefinedSalt, kPredefinedSalt + kPredefinedSaltCount);
        std::mt19937 generator(low);
        while (salt_.size() < salt_count_) {
            const uint32_t value = static_cast<uint32_t>(generator()) * static_cast<uint32_t>(generator());
            // A repeated salt would only hit the same bit again and add nothing, so duplicates are
            // drawn anew. The generator is seeded from low, which keeps the extra salts
            // reproducible.
            if (value != 0 && std::find(salt_.begin(), salt_.end(), value) == salt_.end()) {
                salt_.push_back(value);
            }
        }
    }
    bit_table_.assign(table_size_ / 8, 0);
}

bloom_filter::~bloom_filter() = default;

// Consumes 8-byte blocks, then a tail of 4, 2 and 1 bytes, with step choosing between the two
// mixing forms. An 11-byte key takes one block, mixes 2 bytes with step 0 and adds the last byte
// with step 1. An empty key returns the seed itself. memcpy permits unaligned keys but reads in
// host byte order, so the hash depends on the platform.
uint32_t BloomHash(const uint8_t* key, size_t length, uint32_t seed) {
    uint32_t h = seed;
    uint32_t step = 0;
    while (length >= 8) {
        uint32_t i1, i2;
        std::memcpy(&i1, key, 4);
        std::memcpy(&i2, key + 4, 4);
        h ^= (h << 7) ^ (i1 * (h >> 3)) ^ ~((h << 11) + (i2 ^ (h >> 5)));
        key += 8;
        length -= 8;
    }
    auto mix = [&](uint32_t i) {
        if (step & 1) {
            h ^= (h << 7) ^ (i * (h >> 3));
        } else {
            h ^= ~((h << 11) + (i ^ (h >> 5)));
        }
        ++step;
    };
    if (length >= 4) {
        uint32_t i;
        std::memcpy(&i, key, 4);
        mix(i);
        key += 4;
        length -= 4;
    }
    if (length >= 2) {
        uint16_t i;
        std::memcpy(&i, key, 2);
        mix(i);
        key += 2;
        length -= 2;
    }
    if (length >= 1) {
        h += (static_cast<uint32_t>(*key) ^ (h * 0xA5A5A5A5u)) + step;
    }
    return h;
}

// For a table of 960 bits, hash 1003 gives index 43 and bit 3; ForEachBit turns that into byte 5
// and mask 0x08. The table size is the divisor and must not be 0.
void bloom_filter::compute_indices(uint32_t hash, uint64_t& bit_index, uint32_t& bit) const {
    bit_index = hash % table_size_;
    bit = static_cast<uint32_t>(bit_index % 8);
}

// Stops as soon as the visitor returns false, so contains ends at the first clear bit, while
// insert's visitor returns true to reach every salt.
template <typename Visit>
bool bloom_filter::ForEachBit(const void* key, size_t length, Visit visit) const {
    const auto* bytes = static_cast<const uint8_t*>(key);
    for (uint32_t salt : salt_) {
        uint64_t index;
        uint32_t bit;
        compute_indices(BloomHash(bytes, length, salt), index, bit);
        if (!visit(index / 8, static_cast<uint8_t>(1u << bit))) {
            return false;
        }
    }
    return true;
}

void bloom_filter::insert(const void* key, size_t length) {
    ForEachBit(key, length, [this](uint64_t byte, uint8_t mask) {
        bit_table_[byte] |= mask;
        return true;
    });
    // Counts calls, not distinct keys: inserting a key twice adds 2 and makes effective_fpp
    // estimate too high.
    ++inserted_element_count_;
}

bool bloom_filter::contains(const void* key, size_t length) const {
    return ForEachBit(key, length, [this](uint64_t byte, uint8_t mask) { return (bit_table_[byte] & mask) != 0; });
}

uint64_t bloom_filter::size() const { return table_size_; }

// Salts and table size stay, so the same keys set the same bits again afterwards.
void bloom_filter::clear() {
    std::fill(bit_table_.begin(), bit_table_.end(), 0);
    inserted_element_count_ = 0;
}

// Estimates the rate from the insert count, not from the bits actually set. With 7 hashes and 960
// bits, 100 inserts give just under 0.01 and 200 give about 0.16; an empty filter gives 0.
double bloom_filter::effective_fpp() const {
    const double k = salt_count_;
    const double n = static_cast<double>(inserted_element_count_);
    const double m = static_cast<double>(table_size_);
    return std::pow(1.0 - std::exp(-k * n / m), k);
}

}  // namespace pyr::lumo
