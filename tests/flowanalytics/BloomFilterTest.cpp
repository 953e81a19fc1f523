/*
 * Checks how a Bloom filter is sized, how it answers and how its keys are hashed. A
 * bloom_parameters object takes the projected count, the probability and a seed;
 * compute_optimal_parameters() has to run next, because the filter takes its hash count and table
 * size from that result. The filter tests then insert up to the projected count and compare the
 * answers for inserted and foreign keys. Seeds and keys are fixed, so the outcomes repeat from run
 * to run.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "flowanalytics/BloomFilter.h"

namespace pyr::lumo {
namespace {

// Sets the three inputs alone: the bounds keep their defaults, and the caller still has to compute
// the sizes.
bloom_parameters Parameters(uint64_t count, double probability, uint64_t seed) {
    bloom_parameters parameters;
    parameters.projected_element_count = count;
    parameters.false_positive_probability = probability;
    parameters.random_seed = seed;
    return parameters;
}

TEST(BloomParameters, SizesTheTableForCountAndProbability) {
    struct Case {
        uint64_t count;
        uint32_t hashes;
        // For one element, 13 / -ln(1 - 0.0001^(1/13)) is about 19.2 bits, which rounded up to
        // whole bytes gives 24.
        uint64_t bits;
    } cases[] = {{500000, 13, 9586480}, {100000, 13, 1917296}, {1, 13, 24}};
    for (const Case& c : cases) {
        bloom_parameters parameters = Parameters(c.count, 0.0001, 0xA5A5A5A5);
        ASSERT_TRUE(parameters.compute_optimal_parameters()) << c.count;
        EXPECT_EQ(parameters.optimal_parameters.number_of_hashes, c.hashes) << c.count;
        EXPECT_EQ(parameters.optimal_parameters.table_size, c.bits) << c.count;
    }
}

TEST(BloomParameters, ClampsIntoTheConfiguredBounds) {
    bloom_parameters parameters = Parameters(500000, 0.0001, 7);
    // Without these bounds the same count and probability give 13 hashes and 9586480 bits, so the
    // first bound cuts a value down and the second raises one.
    parameters.maximum_number_of_hashes = 4;
    parameters.minimum_size = 10000000;
    ASSERT_TRUE(parameters.compute_optimal_parameters());
    EXPECT_EQ(parameters.optimal_parameters.number_of_hashes, 4u);
    EXPECT_EQ(parameters.optimal_parameters.table_size, 10000000u);
}

TEST(BloomParameters, InvalidOnesLeaveZerosAndGiveAFilterThatOnlyCounts) {
    const uint64_t allOnes = std::numeric_limits<uint64_t>::max();
    struct Case {
        const char* what;
        bloom_parameters parameters;
    } cases[] = {
        {"count 0", Parameters(0, 0.0001, 1)},
        {"seed 0", Parameters(10, 0.0001, 0)},
        {"seed all ones", Parameters(10, 0.0001, allOnes)},
        {"negative probability", Parameters(10, -0.5, 1)},
        {"infinite probability", Parameters(10, std::numeric_limits<double>::infinity(), 1)},
        {"probability 0", Parameters(10, 0.0, 1)},
        {"probability 1", Parameters(10, 1.0, 1)},
        {"probability not a number", Parameters(10, std::nan(""), 1)},
        {"minimum size above maximum", Parameters(10, 0.0001, 1)},
        {"no hashes allowed", Parameters(10, 0.0001, 1)},
        {"minimum hashes above maximum", Parameters(10, 0.0001, 1)},
    };
    // Cases 8 to 10 start from valid inputs and get their bad bounds here by index, so a case
    // inserted before them means renumbering these lines.
    cases[8].parameters.minimum_size = 100;
    cases[8].parameters.maximum_size = 99;
    cases[9].parameters.minimum_number_of_hashes = 0;
    cases[10].parameters.minimum_number_of_hashes = 5;
    cases[10].parameters.maximum_number_of_hashes = 4;
    for (Case& c : cases) {
        EXPECT_FALSE(c.parameters.compute_optimal_parameters()) << c.what;
        EXPECT_EQ(c.parameters.optimal_parameters.number_of_hashes, 0u) << c.what;
        EXPECT_EQ(c.parameters.optimal_parameters.table_size, 0u) << c.what;
        bloom_filter filter(c.parameters);
        uint64_t key = 42;
        // A table of 0 bits can rule nothing out, so even a key that was not inserted yet answers
        // true.
        EXPECT_TRUE(filter.contains(&key, sizeof key)) << c.what;
        filter.insert(&key, sizeof key);
        filter.insert(&key, sizeof key);
        // The count is of inserts, not of distinct keys: the same key twice gives 2.
        EXPECT_EQ(filter.element_count(), 2u) << c.what;
        EXPECT_EQ(filter.size(), 0u) << c.what;
    }
}

bloom_filter Filter(uint64_t count, uint64_t seed) {
    bloom_parameters parameters = Parameters(count, 0.0001, seed);
    // ASSERT_TRUE cannot be used here: it returns without a value, and this function has to return
    // a filter.
    EXPECT_TRUE(parameters.compute_optimal_parameters());
    return bloom_filter(parameters);
}

TEST(BloomFilter, RemembersItsKeysAndReachesItsProbabilityAtTheProjectedCount) {
    bloom_filter filter = Filter(500000, 0xA5A5A5A5);
    EXPECT_EQ(filter.size(), 9586480u);
    EXPECT_EQ(filter.hash_count(), 13u);
    EXPECT_EQ(filter.projected_element_count(), 500000u);
    EXPECT_EQ(filter.desired_false_positive_probability(), 0.0001);
    EXPECT_EQ(filter.effective_fpp(), 0.0);
    for (uint64_t key = 0; key < 500000; ++key) {
        // Multiplying by an odd constant modulo 2^64 maps different keys to different values, so
        // 500000 distinct hashes go in.
        const uint64_t hash = key * 0x9E3779B97F4A7C15ULL;
        filter.insert(&hash, sizeof hash);
    }
    EXPECT_EQ(filter.element_count(), 500000u);
    EXPECT_NEAR(filter.effective_fpp(), 0.0001, 0.0001 * 0.001);
    uint64_t missing = 0;
    for (uint64_t key = 0; key < 500000; ++key) {
        const uint64_t hash = key * 0x9E3779B97F4A7C15ULL;
        missing += !filter.contains(&hash, sizeof hash);
    }
    EXPECT_EQ(missing, 0u);
    // Keys never inserted: about one in ten thousand answers true.
    uint64_t falsePositives = 0;
    for (uint64_t key = 0; key < 200000; ++key) {
        const uint64_t hash = (key + 1000000) * 0xD6E8FEB86659FD93ULL;
        falsePositives += filter.contains(&hash, sizeof hash);
    }
    // One in ten thousand of 200000 probes is about 20, so the bound of 100 leaves ample room for
    // chance.
    EXPECT_LT(falsePositives, 100u);
}

TEST(BloomFilter, SeedsDecideTheBitsAndClearEmptiesBitsAndCount) {
    // Same parameters but the seed: filled alike, the two give false positives on different probe keys, while a
    // filter with the same seed answers exactly alike.
    bloom_filter a = Filter(1000, 0xA5A5A5A5);
    bloom_filter b = Filter(1000, 0xB6B6B6B6);
    bloom_filter sameAsB = Filter(1000, 0xB6B6B6B6);
    for (uint64_t key = 1; key <= 1000; ++key) {
        for (bloom_filter* filter : {&a, &b, &sameAsB}) {
            filter->insert(&key, sizeof key);
        }
    }
    int answersDiffer = 0, answersDifferSameSeed = 0;
    // At the projected 1000 keys, 100000 probes give about ten false positives per filter, enough
    // for two seeds to disagree somewhere.
    for (uint64_t probe = 1000000; probe < 1100000; ++probe) {
        answersDiffer += a.contains(&probe, sizeof probe) != b.contains(&probe, sizeof probe);
        answersDifferSameSeed += sameAsB.contains(&probe, sizeof probe) != b.contains(&probe, sizeof probe);
    }
    EXPECT_GT(answersDiffer, 0);
    EXPECT_EQ(answersDifferSameSeed, 0);

    const uint64_t key = 7;
    ASSERT_TRUE(a.contains(&key, sizeof key));
    a.clear();
    EXPECT_FALSE(a.contains(&key, sizeof key));
    EXPECT_EQ(a.element_count(), 0u);
    EXPECT_EQ(a.effective_fpp(), 0.0);
    // Clearing keeps the table at its full size.
    EXPECT_EQ(a.size(), b.size());
}

TEST(BloomHash, EveryTailLengthMixesEveryByte) {
    const uint8_t key[15] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    for (size_t length = 1; length <= sizeof key; ++length) {
        uint8_t changed[15];
        std::copy(key, key + sizeof key, changed);
        // The flipped byte is the last one hashed at this length: at length 3, byte 2 turns from
        // 0x03 into 0x83. A length whose final byte was left out of the mixing would give two
        // equal hashes.
        changed[length - 1] ^= 0x80;
        EXPECT_NE(BloomHash(key, length, 0xAAAAAAAA), BloomHash(changed, length, 0xAAAAAAAA)) << length;
    }
    EXPECT_NE(BloomHash(key, 8, 1), BloomHash(key, 8, 2));
}

}  // namespace
}  // namespace pyr::lumo
