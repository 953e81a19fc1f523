#pragma once

#include <cstdint>

// The Open vSwitch library's JSON values alone: a public header of the library, which needs none of its
// internal ones (nor config.h) before it.
extern "C" {
#include "openvswitch/json.h"
}

namespace pyr::ovs {

// The library keeps integers as long long.
inline json* Integer(uint64_t value) { return json_integer_create(static_cast<long long>(value)); }

}  // namespace pyr::ovs
