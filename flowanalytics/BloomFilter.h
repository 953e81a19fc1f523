#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace pyr::lumo {

// Sizing of a Bloom filter from the expected element count and the wanted false-positive probability.
class bloom_parameters {
public:
    bloom_parameters();
    virtual ~bloom_parameters();

    // False, changing nothing, when the parameters are invalid; else fills optimal_parameters.
    virtual bool compute_optimal_parameters();

    uint64_t minimum_size;
    uint64_t maximum_size;
    uint32_t minimum_number_of_hashes;
    uint32_t maximum_number_of_hashes;
    uint64_t projected_element_count;
    double false_positive_probability;
    uint64_t random_seed;

    struct optimal_parameters_t {
        uint32_t number_of_hashes = 0;
        uint64_t table_size = 0;  // bits, a multiple of 8
    } optimal_parameters;
};

// A fixed-size Bloom filter over byte keys. No lock: its owner serialises every call.
class bloom_filter {
public:
    explicit bloom_filter(const bloom_parameters& parameters);
    virtual ~bloom_filter();

    void insert(const void* key, size_t length);
    // True when every one of the key's bits is set; a filter without seeds answers true for every key.
    virtual bool contains(const void* key, size_t length) const;
    // Table size in bits.
    virtual uint64_t size() const;
    // All bits and the inserted count back to 0, in place.
    void clear();

    uint64_t element_count() const { return inserted_element_count_; }
    uint32_t hash_count() const { return salt_count_; }
    uint64_t projected_element_count() const { return projected_element_count_; }
    double desired_false_positive_probability() const { return desired_false_positive_probability_; }
    // (1 - e^(-k n / m))^k for k seeds, n inserted elements and m bits.
    double effective_fpp() const;

protected:
    virtual void compute_indices(uint32_t hash, uint64_t& bit_index, uint32_t& bit) const;

private:
    // Calls visit(byte index, bit mask) for the key's bit of each seed in order, until it returns false.
    template <typename Visit>
    bool ForEachBit(const void* key, size_t length, Visit visit) const;

    std::vector<uint32_t> salt_;
    std::vector<uint8_t> bit_table_;
    uint32_t salt_count_;
    uint64_t table_size_;
    uint64_t projected_element_count_;
    uint64_t inserted_element_count_;
    uint64_t random_seed_;
    double desired_false_positive_probability_;
};

// The hash of one key under one seed (exposed for the tests of its tail bytes).
uint32_t BloomHash(const uint8_t* key, size_t length, uint32_t seed);

}  // namespace pyr::lumo
