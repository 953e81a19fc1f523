#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace pyr::cli {

// The operator's texts and the producer's statistics text that the flow-analytics commands read. Each function
// takes any bytes and never fails: what cannot be read yields a refusal or fewer results.

// A number argument: read as strtol reads it with base 10 into 64 bits (leading white space, one sign, digits up
// to the first other character; 0 without digits, the 64-bit limit beyond it), then cut to its low 32 bits.
uint32_t ReadNumberArgument(const char* text);

// A comma-separated list of mask names: every piece (empty ones included) must be one of `names` exactly. On
// success `mask` is bit 31 with the bits of the names; otherwise false with the first piece that named no bit.
bool ParseAggregationMask(const std::string& argument, const std::map<uint32_t, std::string>& names, uint32_t& mask,
                          std::string& unknownPiece);

// The names of the mask's set bits in ascending bit order; bits without a name are left out.
std::vector<std::string> AggregationMaskToNames(uint32_t mask, const std::map<uint32_t, std::string>& names);

struct BrokerState {
    std::string name;
    std::string state;
};

// The brokers' names and connection states from librdkafka's statistics text, in the text's order: the "name"
// and then the "state" value of each broker object between the "brokers" and the "topics" markers, ending at
// the first broker without both.
std::vector<BrokerState> ParseBrokerStates(const std::string& statistics);

}  // namespace pyr::cli
