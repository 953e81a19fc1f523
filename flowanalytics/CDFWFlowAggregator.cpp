#include "flowanalytics/AppIdNames.h"

namespace pyr::lumo {

namespace {
std::map<int, const char*> BuildAppIdNameMap() {
    std::map<int, const char*> map;
    for (size_t i = 0; i < kAppIdNameCount; ++i) {
        map.emplace(kAppIdNameTable[i].id, kAppIdNameTable[i].name);  // a repeated id keeps its first name
    }
    return map;
}
}  // namespace

const std::map<int, const char*> AppIdNameMap = BuildAppIdNameMap();

std::string GetAppIdName(int id) {
    auto it = AppIdNameMap.find(id);
    if (it == AppIdNameMap.end()) {
        return "UNKNOWN";
    }
    return it->second + 4;  // past "APP_"
}

}  // namespace pyr::lumo
