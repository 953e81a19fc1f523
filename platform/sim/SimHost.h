#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

#include "platform/sim/PlacementTable.h"
#include "platform/sim/SimEventSources.h"
#include "platform/sim/SimFirewall.h"
#include "platform/sim/SimLoadBalancer.h"
#include "platform/sim/SimLogicalSwitching.h"
#include "platform/sim/SimProfiles.h"
#include "platform/sim/SimRouting.h"
#include "platform/sim/SimSwitching.h"

namespace pyr::sim {

// Where the node sits and who its SmartNIC peers are: what the SmartNIC utility library and its demultiplexer
// report.
struct SmartNicState {
    int persona = 3;             // 1 host with SmartNICs, 2 SmartNIC, 3 host without SmartNICs
    std::string smartNicUuid;    // this SmartNIC's own UUID (persona 2)
    std::string hostUuid;        // the UUID of the host that carries the SmartNICs
    std::string hostMgmtIp;      // the host's management address
    std::string smartNicMgmtIp;  // the SmartNIC's own management address
    uint32_t numSmartNics = 0;
    // (entity type, entity id) -> UUIDs of the SmartNICs on which the entity is active, in order; kept in the
    // order the entities were set, as the pollers ask them.
    using Placements = PlacementTable;
    Placements activeSmartNics;
};

// The host's network stacks by name (the kernel's own default stack is not listed).
struct NetworkStackState {
    std::set<std::string> stacks;
};

// The whole simulated host. Each area of the host is one section; the loader fills each from its own JSON object.
struct HostState {
    SmartNicState smartNic;
    NetworkStackState networkStacks;
    // Shared, never changed in place: the firewall device reads it on every call and may hold 10^5 flows.
    std::shared_ptr<const FirewallState> firewall = std::make_shared<const FirewallState>();
    // Shared and never changed in place, as the firewall section.
    std::shared_ptr<const SwitchingState> switching = std::make_shared<const SwitchingState>();
    // Shared and never changed in place, as the firewall section.
    std::shared_ptr<const RoutingState> routing = std::make_shared<const RoutingState>();
    ProfileManagerState profiles;
    EventSourceServiceState eventSources;
    // Shared and never changed in place, as the firewall section.
    std::shared_ptr<const LogicalSwitchingState> logicalSwitching = std::make_shared<const LogicalSwitchingState>();
    // Shared and never changed in place, as the firewall section.
    std::shared_ptr<const LoadBalancerState> loadBalancer = std::make_shared<const LoadBalancerState>();
};

// The process-wide in-memory model of the simulated host. Tests set it through this API; the demo and the
// end-to-end tests load it from a JSON file of a sample host. Readers get copies, so they never see a
// half-applied change.
class SimHost {
public:
    // The sample host's file below PYR_HOST_ROOT.
    static constexpr const char* kDefaultPath = "/etc/pyr-sim/host.json";

    static SimHost& Instance();

    HostState State() const;
    SmartNicState SmartNic() const;
    // Never null; shared and never changed in place, so that a placement question copies no table.
    std::shared_ptr<const SmartNicState> SmartNicSnapshot() const;
    // The snapshot as this thread last took it, taken again only when the section was replaced since: a placement
    // question per port of a poll takes no lock and no reference. Valid until this thread's next call.
    const SmartNicState& CurrentSmartNic() const;
    NetworkStackState NetworkStacks() const;
    ProfileManagerState Profiles() const;
    EventSourceServiceState EventSources() const;

    // Never null.
    std::shared_ptr<const FirewallState> Firewall() const;
    FirewallWrites GetFirewallWrites() const;
    // Never null.
    std::shared_ptr<const SwitchingState> Switching() const;
    // Never null.
    std::shared_ptr<const RoutingState> Routing() const;

    void SetState(const HostState& state);
    void SetSmartNic(const SmartNicState& state);
    void SetNetworkStacks(const NetworkStackState& state);
    void SetFirewall(FirewallState state);
    // Changes a copy of the firewall section and puts it in place.
    void UpdateFirewall(const std::function<void(FirewallState&)>& change);
    void UpdateFirewallWrites(const std::function<void(FirewallWrites&)>& change);
    void SetSwitching(SwitchingState state);
    // Changes a copy of the switching section and puts it in place.
    void UpdateSwitching(const std::function<void(SwitchingState&)>& change);
    // Never null.
    std::shared_ptr<const LogicalSwitchingState> LogicalSwitching() const;
    void SetLogicalSwitching(LogicalSwitchingState state);
    // Changes a copy of the logical-switching section and puts it in place.
    void UpdateLogicalSwitching(const std::function<void(LogicalSwitchingState&)>& change);
    void SetRouting(RoutingState state);
    // Never null.
    std::shared_ptr<const LoadBalancerState> LoadBalancer() const;
    void SetLoadBalancer(LoadBalancerState state);
    // Changes a copy of the load-balancer section and puts it in place.
    void UpdateLoadBalancer(const std::function<void(LoadBalancerState&)>& change);
    // Back to an empty host; the default file may be loaded again.
    void Reset();

    // Replaces the model with the file's content. On error returns false with the reason in `error` and keeps
    // the model as it was.
    bool LoadFile(const std::string& path, std::string& error);
    // Loads the default file (through HostPath) once, unless the model was set explicitly; a missing file leaves
    // the empty host. Returns false only for a file that exists and cannot be loaded.
    bool LoadDefaultOnce(std::string& error);

private:
    SimHost() = default;
    // Puts the section in place; mutex_ held.
    void ReplaceSmartNic(std::shared_ptr<const SmartNicState> state);
    // The shared sections: read and replaced whole under mutex_; an update edits a copy, serialised by its own
    // mutex (taken before mutex_) so that no concurrent update is lost.
    template <typename T>
    std::shared_ptr<const T> Section(const std::shared_ptr<const T>& section) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return section;
    }
    template <typename T>
    void PutSection(std::shared_ptr<const T>& section, T state) {
        auto value = std::make_shared<const T>(std::move(state));
        std::lock_guard<std::mutex> lock(mutex_);
        section = std::move(value);
        configured_ = true;
    }
    template <typename T>
    void UpdateSection(std::mutex& serialise, std::shared_ptr<const T> (SimHost::*get)() const, void (SimHost::*set)(T),
                       const std::function<void(T&)>& change) {
        std::lock_guard<std::mutex> lock(serialise);
        T copy = *(this->*get)();
        change(copy);
        (this->*set)(std::move(copy));
    }

    std::mutex firewallUpdateMutex_;          // serialises UpdateFirewall; taken before mutex_
    std::mutex switchingUpdateMutex_;         // serialises UpdateSwitching; taken before mutex_
    std::mutex logicalSwitchingUpdateMutex_;  // serialises UpdateLogicalSwitching; taken before mutex_
    std::mutex loadBalancerUpdateMutex_;      // serialises UpdateLoadBalancer; taken before mutex_
    mutable std::mutex mutex_;
    HostState state_;  // its smartNic section stays empty: smartNic_ holds it
    std::shared_ptr<const SmartNicState> smartNic_ = std::make_shared<const SmartNicState>();
    // Raised, under mutex_, with every replacement of smartNic_; never 0, which marks a thread's copy as unset.
    std::atomic<uint64_t> smartNicVersion_{1};
    FirewallWrites firewallWrites_;
    bool configured_ = false;
};

}  // namespace pyr::sim
