#pragma once

#include <cstddef>
#include <map>
#include <string>

namespace pyr::lumo {

// One row of the layer-7 application-id table compiled into the program, ids ascending from -1.
struct AppIdNameRow {
    int id;
    const char* name;
};
extern const AppIdNameRow kAppIdNameTable[];
extern const size_t kAppIdNameCount;

// Id to name ("APP_..."), built from the table before main and only read afterwards; the values point into it.
extern const std::map<int, const char*> AppIdNameMap;

// The name without its "APP_" prefix, or "UNKNOWN" for an id the map lacks.
std::string GetAppIdName(int id);

}  // namespace pyr::lumo
