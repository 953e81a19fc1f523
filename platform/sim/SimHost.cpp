/*
 * Parses a sample host's JSON into a HostState and keeps the current model behind one mutex. The
 * loaders at the top build a complete HostState from the parsed tree, and LoadFile hands it to
 * SetState only once that has succeeded. Large sections are immutable objects behind shared
 * pointers: getters hand out the pointer, setters swap it, and updates edit a copy and then call
 * the setter. The SmartNIC section lives apart in smartNic_ with a version counter, so that
 * threads can notice a replacement without locking. The flag configured_ records that the model
 * was set, which keeps LoadDefaultOnce from loading over it.
 */
#include "platform/sim/SimHost.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <filesystem>
#include <stdexcept>

#include "base/HostPath.h"
#include "platform/sim/SimJson.h"

namespace pyr::sim {
namespace {

using namespace json;

// Signed with a lower bound, unlike json::Member: a fallback below min marks the member absent.
template <typename T>
T Number(const ptree& node, const std::string& name, T fallback, T min, T max) {
    auto child = node.get_child_optional(Key(name));
    if (!child) {
        return fallback;
    }
    auto value = child->get_value_optional<long long>();
    // A property tree stores scalars as text, so a node with children is an object or a list and
    // is refused even if it also had a value. The bounds are compared as long long, before the
    // cast to T below could cut the value.
    if (!value || !child->empty() || *value < static_cast<long long>(min) || *value > static_cast<long long>(max)) {
        throw std::runtime_error("\"" + name + "\" must be an integer from " + std::to_string(min) + " to " +
                                 std::to_string(max));
    }
    return static_cast<T>(*value);
}

SmartNicState LoadSmartNic(const ptree& node) {
    SmartNicState state;
    state.persona = Number<int>(node, "persona", state.persona, 0, 1000);
    state.smartNicUuid = Text(node, "smartNicUuid");
    state.hostUuid = Text(node, "hostUuid");
    state.hostMgmtIp = Text(node, "hostMgmtIp");
    state.smartNicMgmtIp = Text(node, "smartNicMgmtIp");
    state.numSmartNics = Number<uint32_t>(node, "numSmartNics", 0, 0, 1024);
    if (auto placements = node.get_child_optional(Key("activeSmartNics"))) {
        for (const auto& entry : *placements) {
            // The fallback -1 lies below the minimum 0, so a negative type after this call can
            // only mean that the member is absent. A written -1 is already refused inside Number
            // with its own message.
            int type = Number<int>(entry.second, "entityType", -1, 0, 1000);
            std::string id = Text(entry.second, "id");
            if (type < 0 || id.empty()) {
                throw std::runtime_error("each \"activeSmartNics\" entry needs \"entityType\" and \"id\"");
            }
            std::list<std::string>& uuids = state.activeSmartNics[{type, id}];
            if (auto list = entry.second.get_child_optional(Key("smartNics"))) {
                for (const auto& uuid : *list) {
                    if (!uuid.second.empty()) {
                        throw std::runtime_error("\"smartNics\" must be a list of UUID texts");
                    }
                    uuids.push_back(uuid.second.data());
                }
            }
        }
    }
    return state;
}

// "networkStacks": ["ops", ...]
NetworkStackState LoadNetworkStacks(const ptree& node) {
    NetworkStackState state;
    for (const auto& entry : node) {
        // An empty name is refused as well as a nested node. A name listed twice is no error: the
        // set keeps one.
        if (!entry.second.empty() || entry.second.data().empty()) {
            throw std::runtime_error("\"networkStacks\" must be a list of stack names");
        }
        state.stacks.insert(entry.second.data());
    }
    return state;
}

// A section absent from the file keeps its HostState default, which for the shared sections is an
// empty object and not a null pointer. Any loader may throw, and the partly filled state is then
// dropped with the exception.
HostState LoadHost(const ptree& root) {
    HostState state;
    if (auto smartNic = root.get_child_optional(Key("smartNic"))) {
        state.smartNic = LoadSmartNic(*smartNic);
    }
    if (auto stacks = root.get_child_optional(Key("networkStacks"))) {
        state.networkStacks = LoadNetworkStacks(*stacks);
    }
    if (auto firewall = root.get_child_optional(Key("firewall"))) {
        state.firewall = std::make_shared<const FirewallState>(LoadFirewall(*firewall));
    }
    if (auto switching = root.get_child_optional(Key("switching"))) {
        state.switching = std::make_shared<const SwitchingState>(LoadSwitching(*switching));
    }
    if (auto routing = root.get_child_optional(Key("routing"))) {
        state.routing = std::make_shared<const RoutingState>(LoadRouting(*routing));
    }
    if (auto profiles = root.get_child_optional(Key("profiles"))) {
        state.profiles = LoadProfiles(*profiles);
    }
    if (auto sources = root.get_child_optional(Key("eventSources"))) {
        state.eventSources = LoadEventSources(*sources);
    }
    if (auto logical = root.get_child_optional(Key("logicalSwitching"))) {
        state.logicalSwitching = std::make_shared<const LogicalSwitchingState>(LoadLogicalSwitching(*logical));
    }
    if (auto loadBalancer = root.get_child_optional(Key("loadBalancer"))) {
        state.loadBalancer = std::make_shared<const LoadBalancerState>(LoadLoadBalancer(*loadBalancer));
    }
    return state;
}

}  // namespace

SimHost& SimHost::Instance() {
    // Never destroyed: threads may still read it while the process exits.
    static SimHost* instance = new SimHost();
    return *instance;
}

// Both parts are taken under one lock so that they belong to the same moment. The SmartNIC tables
// are copied only after the lock is released, which the snapshot allows because it is never
// changed in place.
HostState SimHost::State() const {
    std::shared_ptr<const SmartNicState> smartNic;
    HostState state;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        state = state_;
        smartNic = smartNic_;
    }
    state.smartNic = *smartNic;
    return state;
}

SmartNicState SimHost::SmartNic() const { return *SmartNicSnapshot(); }

std::shared_ptr<const SmartNicState> SimHost::SmartNicSnapshot() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return smartNic_;
}

const SmartNicState& SimHost::CurrentSmartNic() const {
    // One SimHost per process, so one copy per thread serves it.
    thread_local struct {
        uint64_t version = 0;
        std::shared_ptr<const SmartNicState> state;
    } taken;
    // A thread's copy starts at version 0 and the counter at 1, so the first call on each thread
    // takes the snapshot. Later, if SetSmartNic raises the counter from 1 to 2, a thread holding 1
    // goes through the lock once and then reads without it again.
    if (taken.version != smartNicVersion_.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> lock(mutex_);
        taken.state = smartNic_;
        // Relaxed order is enough here: replacements happen under mutex_, which is held, so this
        // version belongs to the pointer just taken.
        taken.version = smartNicVersion_.load(std::memory_order_relaxed);
    }
    return *taken.state;
}

NetworkStackState SimHost::NetworkStacks() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_.networkStacks;
}

ProfileManagerState SimHost::Profiles() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_.profiles;
}

EventSourceServiceState SimHost::EventSources() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_.eventSources;
}

// Setting configured_ makes a later LoadDefaultOnce keep this model instead of reading the default
// file.
void SimHost::SetNetworkStacks(const NetworkStackState& state) {
    std::lock_guard<std::mutex> lock(mutex_);
    state_.networkStacks = state;
    configured_ = true;
}

// Section takes the pointer by reference, so nothing is read here before the lock; the copy of the
// pointer is made inside, under mutex_.
std::shared_ptr<const FirewallState> SimHost::Firewall() const { return Section(state_.firewall); }

FirewallWrites SimHost::GetFirewallWrites() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return firewallWrites_;
}

void SimHost::SetFirewall(FirewallState state) { PutSection(state_.firewall, std::move(state)); }

// The change runs on a private copy while only the update mutex is held, so it may call the
// getters. It must not call UpdateFirewall itself, which would lock the same non-recursive mutex
// again. If it throws, the published section stays as it was.
void SimHost::UpdateFirewall(const std::function<void(FirewallState&)>& change) {
    UpdateSection(firewallUpdateMutex_, &SimHost::Firewall, &SimHost::SetFirewall, change);
}

// Unlike the section updates, this edits the record in place with mutex_ held. The change must
// therefore be short and must not call back into a SimHost method that locks mutex_, or it would
// deadlock. It leaves configured_ alone.
void SimHost::UpdateFirewallWrites(const std::function<void(FirewallWrites&)>& change) {
    std::lock_guard<std::mutex> lock(mutex_);
    change(firewallWrites_);
}

std::shared_ptr<const SwitchingState> SimHost::Switching() const { return Section(state_.switching); }

void SimHost::SetSwitching(SwitchingState state) { PutSection(state_.switching, std::move(state)); }

void SimHost::UpdateSwitching(const std::function<void(SwitchingState&)>& change) {
    UpdateSection(switchingUpdateMutex_, &SimHost::Switching, &SimHost::SetSwitching, change);
}

std::shared_ptr<const LogicalSwitchingState> SimHost::LogicalSwitching() const {
    return Section(state_.logicalSwitching);
}

void SimHost::SetLogicalSwitching(LogicalSwitchingState state) {
    // The lookup indexes must be rebuilt before publishing, since the section is constant
    // afterwards. UpdateLogicalSwitching ends in this setter, so its edits are reindexed too.
    state.Reindex();
    PutSection(state_.logicalSwitching, std::move(state));
}

void SimHost::UpdateLogicalSwitching(const std::function<void(LogicalSwitchingState&)>& change) {
    UpdateSection(logicalSwitchingUpdateMutex_, &SimHost::LogicalSwitching, &SimHost::SetLogicalSwitching, change);
}

std::shared_ptr<const RoutingState> SimHost::Routing() const { return Section(state_.routing); }

void SimHost::SetRouting(RoutingState state) {
    state.Reindex();
    PutSection(state_.routing, std::move(state));
}

std::shared_ptr<const LoadBalancerState> SimHost::LoadBalancer() const { return Section(state_.loadBalancer); }

void SimHost::SetLoadBalancer(LoadBalancerState state) { PutSection(state_.loadBalancer, std::move(state)); }

void SimHost::UpdateLoadBalancer(const std::function<void(LoadBalancerState&)>& change) {
    UpdateSection(loadBalancerUpdateMutex_, &SimHost::LoadBalancer, &SimHost::SetLoadBalancer, change);
}

// The copy and the allocation are made before the lock to keep it short. The SmartNIC part moves
// to smartNic_ and its place in state_ is left empty; both are replaced under one lock, so State
// cannot pair an old part with a new one. The recorded firewall writes are kept.
void SimHost::SetState(const HostState& state) {
    HostState copy = state;
    auto smartNic = std::make_shared<const SmartNicState>(std::move(copy.smartNic));
    copy.smartNic = SmartNicState();
    std::lock_guard<std::mutex> lock(mutex_);
    state_ = std::move(copy);
    ReplaceSmartNic(std::move(smartNic));
    configured_ = true;
}

void SimHost::SetSmartNic(const SmartNicState& state) {
    auto smartNic = std::make_shared<const SmartNicState>(state);
    std::lock_guard<std::mutex> lock(mutex_);
    ReplaceSmartNic(std::move(smartNic));
    configured_ = true;
}

void SimHost::ReplaceSmartNic(std::shared_ptr<const SmartNicState> state) {
    smartNic_ = std::move(state);
    // The counter is raised after the pointer is set, and the release pairs with the acquire load
    // in CurrentSmartNic.
    smartNicVersion_.fetch_add(1, std::memory_order_release);
}

void SimHost::Reset() {
    auto empty = std::make_shared<const SmartNicState>();
    std::lock_guard<std::mutex> lock(mutex_);
    state_ = HostState();
    // The version goes up here rather than back to its start; otherwise a thread could find its
    // old number again and keep using the snapshot from before the reset.
    ReplaceSmartNic(std::move(empty));
    firewallWrites_ = FirewallWrites();
    configured_ = false;
}

// Parsing fills a local state, so a bad file cannot leave the model half changed. Errors of the
// JSON parser and of the section loaders both derive from std::exception and come back as text
// behind the path. On success `error` is not touched.
bool SimHost::LoadFile(const std::string& path, std::string& error) {
    HostState loaded;
    try {
        ptree root;
        boost::property_tree::read_json(path, root);
        loaded = LoadHost(root);
    } catch (const std::exception& e) {
        error = path + ": " + e.what();
        return false;
    }
    SetState(loaded);
    return true;
}

bool SimHost::LoadDefaultOnce(std::string& error) {
    {
        // The lock ends with this block because LoadFile reaches SetState, which locks the same
        // non-recursive mutex.
        std::lock_guard<std::mutex> lock(mutex_);
        if (configured_) {
            return true;
        }
    }
    std::string path = HostPath(kDefaultPath);
    std::error_code ec;
    // With an error code the check does not throw and gives false on failure, so a path that
    // cannot be examined counts as missing. configured_ stays false then, and a later call looks
    // again.
    if (!std::filesystem::exists(path, ec)) {
        return true;
    }
    return LoadFile(path, error);
}

}  // namespace pyr::sim
