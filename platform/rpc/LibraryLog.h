#pragma once

#include <atomic>

namespace pyr::rpc {

// The RPC library's own level: its records are built only when this and pyr::Logger::logLevel reach theirs.
inline std::atomic<int> library_log_level{4};

}  // namespace pyr::rpc

// Records of the RPC library: second component "pyr-rpc", gated by both levels.
#define PYR_RPC_LOG(level) PYR_LIB_LOG(::pyr::rpc::library_log_level.load(), level).s2comp("pyr-rpc")
