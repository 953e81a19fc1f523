// A delivered record's header bytes, as the receive path reads them: validation, then the string elements the
// client looks up. A valid document's strings must lie inside it and end there.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "fuzz/support/Check.h"
#include "platform/rmq/rmqClient.h"
#include "qen/BsonHeader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The delivered length is the block's: a document whose own prefix claims more is refused unread.
    uint32_t length = pyr::ValidatedBsonLength(data, size);
    if (length != 0) {
        uint32_t prefix = static_cast<uint32_t>(data[0]) | (static_cast<uint32_t>(data[1]) << 8) |
                          (static_cast<uint32_t>(data[2]) << 16) | (static_cast<uint32_t>(data[3]) << 24);
        PYR_FUZZ_CHECK(length == prefix && length <= size);
    }
    rmqClientMessage record{};
    record.header_bytes = data;
    record.header_bytes_len = static_cast<uint32_t>(size);
    for (const char* key : {"__TypeId__", "amqp_correlationId", "msg_type", ""}) {
        const char* value = pyr::FindRecordHeaderString(&record, key);
        if (value == nullptr) {
            continue;
        }
        const uint8_t* at = reinterpret_cast<const uint8_t*>(value);
        PYR_FUZZ_CHECK(length != 0 && at >= data && at < data + length);
        PYR_FUZZ_CHECK(std::memchr(value, '\0', static_cast<size_t>(data + length - at)) != nullptr);
    }
    return 0;
}
