#include "platform/sim/SimRouting.h"

namespace pyr::sim {

const Router* RoutingState::FindRouter(const std::string& id) const {
    for (const Router& router : routers) {
        if (router.id == id) {
            return &router;
        }
    }
    return nullptr;
}

const RouterLif* RoutingState::FindLif(const std::string& routerId, const std::string& lifId) const {
    const Router* router = FindRouter(routerId);
    if (router == nullptr) {
        return nullptr;
    }
    for (const RouterLif& lif : router->lifs) {
        if (lif.id == lifId) {
            return &lif;
        }
    }
    return nullptr;
}

const HostSwitchConnection* RoutingState::FindConnection(const std::string& switchId) const {
    for (const HostSwitchConnection& connection : connections) {
        if (connection.switchId == switchId) {
            return &connection;
        }
    }
    return nullptr;
}

int RoutingState::LibraryFault(const std::string& function) const {
    auto it = libraryFaults.find(function);
    return it == libraryFaults.end() ? 0 : it->second;
}

}  // namespace pyr::sim
