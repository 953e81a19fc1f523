/*
 * Decodes the protobuf wire format by hand into the plain structs of the wire namespace. A Reader
 * walks over the bytes; each decode function loops over tags, checks the wire type and hands
 * nested messages to the next function through a Reader limited to that field. The nesting runs
 * from response to collections, targets and counters. Decoding is strict: an unknown field, a
 * wrong wire type or truncated data throws std::runtime_error, so a changed message is noticed
 * instead of skipped.
 */
#include "WireDecode.h"

#include <cstring>
#include <stdexcept>

namespace wire {
namespace {

// A cursor over bytes it does not own, so the buffer must outlive it. Copies move independently,
// which is why the decode functions take it by value while ReadTag needs a reference to advance
// its caller's cursor.
class Reader {
public:
    explicit Reader(const std::string& bytes) : data_(bytes.data()), end_(bytes.data() + bytes.size()) {}
    Reader(const char* data, size_t size) : data_(data), end_(data + size) {}

    bool Done() const { return data_ == end_; }

    // Each byte carries seven bits, lowest group first, and its top bit says that more follow. The
    // bytes AC 02 give 44 + (2 << 7) = 300. A 64-bit value needs at most ten bytes, so the loop
    // ends after shift 63 and a longer run is an error.
    uint64_t Varint() {
        uint64_t value = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            if (data_ == end_) {
                throw std::runtime_error("truncated varint");
            }
            uint8_t byte = static_cast<uint8_t>(*data_++);
            value |= static_cast<uint64_t>(byte & 0x7f) << shift;
            if ((byte & 0x80) == 0) {
                return value;
            }
        }
        throw std::runtime_error("varint too long");
    }

    uint64_t Fixed64() {
        if (end_ - data_ < 8) {
            throw std::runtime_error("truncated fixed64");
        }
        uint64_t value = 0;
        // The lowest byte comes first on the wire, so reading from the last byte down gives the
        // right value on a host of either byte order.
        for (int i = 7; i >= 0; --i) {
            value = (value << 8) | static_cast<uint8_t>(data_[i]);
        }
        data_ += 8;
        return value;
    }

    Reader Sub() {
        uint64_t size = Varint();
        // Compares the size with the bytes left before any pointer is moved, so a huge length
        // cannot carry the cursor past the end.
        if (static_cast<uint64_t>(end_ - data_) < size) {
            throw std::runtime_error("truncated length-delimited field");
        }
        Reader sub(data_, size);
        // The parent moves past the whole field at once, so its position does not depend on how
        // much the nested reader consumes.
        data_ += size;
        return sub;
    }

    std::string Bytes() {
        Reader sub = Sub();
        return std::string(sub.data_, sub.end_);
    }

private:
    const char* data_;
    const char* end_;
};

struct Tag {
    uint32_t field;
    uint32_t type;
};

// The low three bits are the wire type and the rest is the field number: 0x0A is 10, so field 1
// with type 2, length-delimited.
Tag ReadTag(Reader& in) {
    uint64_t key = in.Varint();
    return {static_cast<uint32_t>(key >> 3), static_cast<uint32_t>(key & 7)};
}

[[noreturn]] void Unexpected(const char* message, Tag tag) {
    throw std::runtime_error(std::string("unexpected field in ") + message + ": " + std::to_string(tag.field) + "/" +
                             std::to_string(tag.type));
}

void Expect(Tag tag, uint32_t type, const char* message) {
    if (tag.type != type) {
        Unexpected(message, tag);
    }
}

constexpr uint32_t kVarint = 0, kFixed64 = 1, kLength = 2;

// Uses an optional to tell an id that is present but empty, which is accepted, from one without
// the string member, which throws.
std::string StringId(Reader in) {
    std::optional<std::string> id;
    while (!in.Done()) {
        Tag tag = ReadTag(in);
        if (tag.field != 1) {
            Unexpected("UuidOrStringIdMsg", tag);
        }
        Expect(tag, kLength, "UuidOrStringIdMsg");
        id = in.Bytes();
    }
    if (!id) {
        throw std::runtime_error("id without string member");
    }
    return *id;
}

Counter DecodeCounter(Reader in) {
    Counter counter;
    while (!in.Done()) {
        Tag tag = ReadTag(in);
        switch (tag.field) {
            case 1:
                Expect(tag, kLength, "CounterValueMsg");
                counter.name = in.Bytes();
                break;
            case 2: {
                Expect(tag, kFixed64, "CounterValueMsg");
                uint64_t bits = in.Fixed64();
                double value;
                // Copies the bit pattern into the double, since a numeric conversion of the
                // integer would give a different value.
                std::memcpy(&value, &bits, sizeof value);
                counter.value = value;
                break;
            }
            case 3:
                Expect(tag, kVarint, "CounterValueMsg");
                counter.intValue = static_cast<int64_t>(in.Varint());
                break;
            case 4:
                Expect(tag, kVarint, "CounterValueMsg");
                // Protobuf sends a negative int32 as a ten-byte varint extended to 64 bits.
                // Keeping the low 32 bits restores it, so -1 comes back as -1.
                counter.index = static_cast<int32_t>(in.Varint());
                break;
            default:
                Unexpected("CounterValueMsg", tag);
        }
    }
    return counter;
}

Target DecodeTarget(Reader in) {
    Target target;
    while (!in.Done()) {
        Tag tag = ReadTag(in);
        switch (tag.field) {
            case 1:
                Expect(tag, kLength, "TargetStatsMsg");
                target.id = StringId(in.Sub());
                break;
            case 2:
                Expect(tag, kLength, "TargetStatsMsg");
                target.counters.push_back(DecodeCounter(in.Sub()));
                break;
            case 3:
                // Repeated numbers may come as one packed block or as one tag per number, and
                // parsers have to accept both. Either way they are appended in wire order.
                if (tag.type == kLength) {  // packed
                    Reader packed = in.Sub();
                    while (!packed.Done()) {
                        target.errors.push_back(static_cast<int32_t>(packed.Varint()));
                    }
                } else {
                    Expect(tag, kVarint, "TargetStatsMsg");
                    target.errors.push_back(static_cast<int32_t>(in.Varint()));
                }
                break;
            default:
                Unexpected("TargetStatsMsg", tag);
        }
    }
    return target;
}

// A field number without a case, such as 5, throws. A new field in this message therefore needs a
// case here before replies containing it can be decoded.
Collection DecodeCollection(Reader in) {
    Collection coll;
    while (!in.Done()) {
        Tag tag = ReadTag(in);
        switch (tag.field) {
            case 1:
                Expect(tag, kLength, "TargetTypeStatsMsg");
                coll.parentType = in.Bytes();
                break;
            case 2:
                Expect(tag, kLength, "TargetTypeStatsMsg");
                coll.parentId = StringId(in.Sub());
                break;
            case 3:
                Expect(tag, kLength, "TargetTypeStatsMsg");
                coll.targetType = in.Bytes();
                break;
            case 4:
                Expect(tag, kLength, "TargetTypeStatsMsg");
                coll.targets.push_back(DecodeTarget(in.Sub()));
                break;
            case 6:
                Expect(tag, kVarint, "TargetTypeStatsMsg");
                coll.statType = static_cast<int32_t>(in.Varint());
                break;
            default:
                Unexpected("TargetTypeStatsMsg", tag);
        }
    }
    return coll;
}

}  // namespace

// Returns the first match as a pointer into the vector, or null if there is none. It is valid only
// while the collection lives and its targets are not changed.
const Target* Collection::Find(const std::string& id) const {
    for (const Target& target : targets) {
        if (target.id == id) {
            return &target;
        }
    }
    return nullptr;
}

// Returns the first collection of that type, whatever its parents, so with several parents the
// caller has to walk through the collections itself.
const Collection* Response::ByTargetType(const std::string& targetType) const {
    for (const Collection& coll : collections) {
        if (coll.targetType == targetType) {
            return &coll;
        }
    }
    return nullptr;
}

const Collection* Response::ByStatType(int32_t statType) const {
    for (const Collection& coll : collections) {
        if (coll.statType == statType) {
            return &coll;
        }
    }
    return nullptr;
}

// Empty input is a valid message without fields and gives an empty response, so callers that
// expect content must check for it.
Response DecodeStatsResponse(const std::string& bytes) {
    Response response;
    Reader in(bytes);
    while (!in.Done()) {
        Tag tag = ReadTag(in);
        switch (tag.field) {
            case 1:
                Expect(tag, kLength, "StatsResponseMsg");
                response.collections.push_back(DecodeCollection(in.Sub()));
                break;
            case 3:
                Expect(tag, kVarint, "StatsResponseMsg");
                response.timeMs = static_cast<int64_t>(in.Varint());
                break;
            default:
                Unexpected("StatsResponseMsg", tag);
        }
    }
    return response;
}

}  // namespace wire
