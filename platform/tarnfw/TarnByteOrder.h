#pragma once

#include <endian.h>

#include <cstdint>

// 64-bit companions of htonl/ntohl, as the firewall user library offers them.
inline uint64_t htonll(uint64_t value) { return htobe64(value); }
inline uint64_t ntohll(uint64_t value) { return be64toh(value); }
