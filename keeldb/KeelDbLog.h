#pragma once

#include "base/Logger.h"
#include "keeldb/KeelDbClient.h"

// A record of the configuration-database client: built only when both levels reach its own.
#define KLB_LOG(level) PYR_LIB_LOG(::pyr::keeldb::library_log_level, level).s2comp("keeldb-client")

namespace pyr::keeldb {

// The enumerator name of an object type, empty for a value the schema does not list.
std::string ObjectTypeName(ObjectType type);

}  // namespace pyr::keeldb
