/*
 * Turns a serialized reply into values a test can inspect, without generated message classes.
 * DecodeFields walks the buffer once and files each value under its field number, and the envelope
 * decoders pass the nested bytes on to DecodeStatsResponse. Malformed input throws, so it cannot
 * pass for an empty reply.
 */
#pragma once

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "WireDecode.h"

// The reply envelopes read straight from the wire: each top-level field by number, varints and
// length-delimited values only (all the envelopes use).
namespace wire {

struct Fields {
    std::map<uint32_t, std::vector<uint64_t>> varints;
    std::map<uint32_t, std::vector<std::string>> bytes;

    bool Has(uint32_t field) const { return varints.count(field) != 0 || bytes.count(field) != 0; }
    // Takes the first occurrence of a repeated field; an absent field throws std::out_of_range, so
    // optional fields need Has first.
    uint64_t Varint(uint32_t field) const { return varints.at(field).at(0); }
    const std::string& Bytes(uint32_t field) const { return bytes.at(field).at(0); }
};

inline Fields DecodeFields(const std::string& data) {
    Fields out;
    size_t at = 0;
    auto varint = [&]() {
        uint64_t value = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            if (at >= data.size()) {
                throw std::runtime_error("truncated varint");
            }
            uint8_t byte = static_cast<uint8_t>(data[at++]);
            // Low groups of seven bits come first: 0x96 0x01 gives 0x16 + (1 << 7) = 150.
            value |= static_cast<uint64_t>(byte & 0x7f) << shift;
            if ((byte & 0x80) == 0) {
                return value;
            }
        }
        throw std::runtime_error("varint too long");
    };
    while (at < data.size()) {
        uint64_t key = varint();
        // A key of 0x12 is 18: field 2, wire type 2.
        uint32_t field = static_cast<uint32_t>(key >> 3);
        switch (key & 7) {
            case 0:
                out.varints[field].push_back(varint());
                break;
            case 2: {
                uint64_t size = varint();
                // Since at never passes the end, this subtraction cannot wrap, whereas at + size
                // could overflow for a huge size.
                if (data.size() - at < size) {
                    throw std::runtime_error("truncated bytes");
                }
                out.bytes[field].push_back(data.substr(at, size));
                at += size;
                break;
            }
            default:
                throw std::runtime_error("unexpected wire type");
        }
    }
    return out;
}

// A summation reply: its sequence number and its statistics.
struct Summation {
    uint64_t seq;
    Response stats;
};

inline Summation DecodeSummation(const std::string& data) {
    Fields fields = DecodeFields(data);
    return {fields.Varint(1), DecodeStatsResponse(fields.Has(2) ? fields.Bytes(2) : std::string())};
}

// An overwrite or on-demand reply: the statistics of field 1.
inline Response DecodeStatsEnvelope(const std::string& data) {
    Fields fields = DecodeFields(data);
    return DecodeStatsResponse(fields.Has(1) ? fields.Bytes(1) : std::string());
}

}  // namespace wire
