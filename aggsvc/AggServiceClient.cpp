/*
 * Answers statistics and status requests from the management plane on behalf of one vertical.
 * ProcessReceivedMessage picks a handler by the type id in the metadata; the handler parses the
 * request, finds the adapter registered for it, lets the vertical's callback fill a store or
 * payload list, and queues the serialised reply on a dispatcher thread that works with sender_.
 * Summation replies also depend on state kept between requests: the delta store, the delta
 * worker's sequence check, the cached last reply and the last status. SetupAggServiceClient must
 * succeed before OpenAggServiceClient can, because it creates the sender, the delta store and the
 * dispatcher.
 */
#include "aggsvc/AggServiceClient.h"

#include <google/protobuf/arena.h>

#include <atomic>
#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>

#include "aggsvc/AggSvcLog.h"
#include "aggsvc/AggSvcQenClient.h"
#include "aggsvc/AggSvcUtils.h"
#include "aggsvc/DiffStoreFactoryImpl.h"
#include "aggsvc/ProtoStoreFactoryImpl.h"
#include "aggsvc/VerticalAdapter.h"
#include "core/TaskThread.h"
#include "monitoring/StatusSource.h"
#include "platform/host/SNUtil.h"
#include "proto/agg_runtime_status.pb.h"
#include "proto/agg_stats.pb.h"

using namespace aggsvc_log;
using namespace boost::placeholders;
namespace msg = quorin::pyr::agg_service::messaging;

namespace {

// A summation reply on an arena of its own, which the pointer owns: the reply's many small messages are taken
// from a few large blocks and freed with them at once when the reply goes.
boost::shared_ptr<msg::SummationStatsResponseMsg> NewSummationResponse() {
    // Blocks start at 4096 bytes and may grow to 1 << 20, that is 1048576 bytes, so a small reply
    // stays cheap while a large one needs few allocations.
    google::protobuf::ArenaOptions options;
    options.start_block_size = 4096;
    options.max_block_size = 1 << 20;
    const auto arena = boost::make_shared<google::protobuf::Arena>(options);
    // The aliasing constructor points at the message but counts references on the arena. The
    // message is never deleted by itself; the last copy of the pointer, which may be
    // cachedResponse_, releases the arena and the message with it.
    return boost::shared_ptr<msg::SummationStatsResponseMsg>(
        arena, google::protobuf::Arena::CreateMessage<msg::SummationStatsResponseMsg>(arena.get()));
}

// Written during set-up on the main thread, read by the receive threads.
std::atomic<bool> g_skipDiff{false};

// Type ids as they travel in the message metadata, which ProcessReceivedMessage compares in full.
// Adapters are filed under protobuf's GetTypeName() instead, so these strings must not be used as
// keys for pullAdapters_.
const char* const kClientDataType = "com.quorin.pyr.management.agg.messaging.ClientDataRequestMsg";
const char* const kSummationType = "com.quorin.pyr.management.agg.messaging.PullSummationStatsRequestMsg";
const char* const kOverwriteType = "com.quorin.pyr.management.agg.messaging.PullOverwriteStatsRequestMsg";
const char* const kOnDemandType = "com.quorin.pyr.management.agg.messaging.OnDemandStatsRequestMsg";
const char* const kRuntimeStatusType = "quorin.pyr.agg_service.messaging.GenericRuntimeStatusRequestMsg";
// Type ids put on outgoing replies. Client-data replies have none here, because they go out under
// the target type the requester named.
const char* const kSummationReplyType = "com.quorin.pyr.management.agg.messaging.SummationStatsResponseMsg";
const char* const kOverwriteReplyType = "com.quorin.pyr.management.agg.messaging.OverwriteStatsResponseMsg";
const char* const kOnDemandReplyType = "com.quorin.pyr.management.agg.messaging.OnDemandStatsResponseMsg";
const char* const kRuntimeStatusReplyType = "quorin.pyr.agg_service.messaging.GenericRuntimeStatusResponseMsg";

// The management plane's class names of client-data targets whose served message type is named otherwise.
const char* const kAliasKeys[] = {
    "com.quorin.pyr.agg_service.simple.HostLogicalPortStatusMsg",
    "com.quorin.pyr.management.agg_service.fabric_install_status.SoftwareStatusMsg",
    "com.quorin.pyr.management.aggservice.l2.BridgeEndpointsOnBridgeNodeMsg",
    "com.quorin.pyr.management.aggservice.l2.BridgeEndpointStatusMsg",
    "com.quorin.pyr.management.aggservice.l2.BridgeClusterStatusMsg",
    "com.quorin.pyr.management.aggservice.l2.HostLogicalPortStatusMsg",
    "com.quorin.pyr.management.aggservice.l2.LogicalPortMacTableMsg",
    "com.quorin.pyr.management.agg_service.node.NodeStatusPropertiesMsg",
    "com.quorin.pyr.management.agg_service.transport_node_status.ControlConnStatusesMsg",
    "com.quorin.pyr.management.agg_service.transport_node_status.PnicBondsMsg",
    "com.quorin.pyr.management.agg_service.transport_node_status.TunnelsSummaryMsg",
    "com.quorin.pyr.management.agg_service.transport_node_status.TunnelsMsg",
    "com.quorin.pyr.management.aggservice.l2.MacTableMsg",
    "com.quorin.pyr.management.aggservice.l2.VtepTableMsg",
    "com.quorin.pyr.management.aggservice.l3.LogicalRouterPortArpTableMsg",
    "com.quorin.pyr.management.aggservice.l3.RouteTableMsg",
    "com.quorin.pyr.management.aggservice.l3.MsrRouteTableMsg",
    "com.quorin.pyr.management.aggservice.l3.BgpNeighborMsg",
    "com.quorin.pyr.management.aggservice.l3.LogicalRoutersPerNodeMsg",
    "com.quorin.pyr.management.aggservice.l3.EdgeClusterStatusMsg",
    "com.quorin.pyr.management.aggservice.l3.McastRouteMsg",
    "com.quorin.pyr.management.aggservice.l3.McastIgmpMembershipMsg",
    "com.quorin.pyr.management.aggservice.l3.McastPimRpMappingMsg",
    "com.quorin.pyr.management.aggservice.l3.McastForwardTableMsg",
    "com.quorin.pyr.management.aggservice.l3.BgpNeighborAdvertisedRoutesMsg",
    "com.quorin.pyr.management.aggservice.l3.BgpNeighborRoutesMsg",
    "com.quorin.pyr.management.aggservice.l3.NodeInterSiteStatisticsMsg",
    "com.quorin.pyr.management.aggservice.l3.BgpNeighborStatusPerNodeMsg",
    "com.quorin.pyr.management.aggservice.l3.L2ForwarderStatusPerNodeMsg",
    "com.quorin.pyr.management.aggservice.l3.L2ForwarderStatisticsMsg",
    "com.quorin.pyr.management.aggservice.l3.L2ForwarderRemoteMacsMsg",
    "com.quorin.pyr.management.aggservice.l3.OspfNeighborMsg",
    "com.quorin.pyr.management.aggservice.l3.OspfRouteMsg",
    "com.quorin.pyr.management.aggservice.l3.OspfDatabaseMsg",
    "com.quorin.pyr.management.aggservice.l3.FrrRouteCountMsg",
    "com.quorin.pyr.management.aggservice.l3.GreTunnelStatsMsg",
    "com.quorin.pyr.management.aggservice.MetadataProxyStatusPerLsMsg",
    "com.quorin.pyr.management.aggservice.DhcpServerNodeStatusMsg",
    "com.quorin.pyr.management.aggservice.DhcpV6LeasesPerPoolOrBdMsg",
    "com.quorin.pyr.management.aggservice.DnsForwarderNodeStatusMsg",
    "com.quorin.pyr.management.aggservice.DnsForwarderStatisticsMsg",
    "com.quorin.pyr.management.aggservice.LbPoolMemberStatusMsg",
    "com.quorin.pyr.management.aggservice.LbPoolStatusMsg",
    "com.quorin.pyr.management.aggservice.LbVirtualServerStatusMsg",
    "com.quorin.pyr.management.aggservice.LbServiceStatusMsg",
    "com.quorin.pyr.management.aggservice.HostLbServiceStatusMsg",
    "com.quorin.pyr.management.aggservice.IPSecVpnTunnelTrafficStatisticsMsg",
    "com.quorin.pyr.management.aggservice.IPSecVpnTunnelTrafficCountersMsg",
    "com.quorin.pyr.management.aggservice.IPSecVpnSessionTrafficSummaryMsg",
    "com.quorin.pyr.management.aggservice.IPSecVpnIkeSessionStatusMsg",
    "com.quorin.pyr.management.aggservice.IPSecVpnSessionStatisticsMsg",
    "com.quorin.pyr.management.aggservice.IPSecVpnServiceSummaryMsg",
    "com.quorin.pyr.management.aggservice.IpsecVpnTunnelTrafficStatisticsMsg",
    "com.quorin.pyr.management.aggservice.IpsecVpnTunnelTrafficCountersMsg",
    "com.quorin.pyr.management.aggservice.IpsecVpnSessionTrafficSummaryMsg",
    "com.quorin.pyr.management.aggservice.IpsecVpnIkeSessionStatusMsg",
    "com.quorin.pyr.management.aggservice.IpsecVpnSessionStatisticsMsg",
    "com.quorin.pyr.management.aggservice.IpsecVpnSessionStatusMsg",
    "com.quorin.pyr.management.aggservice.IpsecVpnServiceSummaryMsg",
    "com.quorin.pyr.management.aggservice.L2VpnTransportTunnelStatusMsg",
    "com.quorin.pyr.management.aggservice.L2VpnTunnelPortTrafficStatisticsMsg",
    "com.quorin.pyr.management.aggservice.L2VpnSessionStatusMsg",
    "com.quorin.pyr.management.aggservice.L2VpnSessionStatisticsMsg",
    "com.quorin.pyr.management.aggservice.L2VpnPerLsTrafficStatisticsMsg",
    "com.quorin.pyr.management.aggservice.L2VpnPerLsRemoteMacsMsg",
    "com.quorin.pyr.management.aggservice.L2VpnSessionRemoteMacsMsg",
    "com.quorin.pyr.management.aggservice.L2VpnServiceSummaryMsg",
};

// A text shorter than the prefix is compared with its whole length and comes out unequal, so no
// length check is needed first. An empty prefix matches every text.
bool StartsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// The served message type of a management-plane class name.
std::string AliasOf(const std::string& key) {
    // Each prefix ends in a dot, so what remains after cutting it off can be appended directly to
    // the served package name.
    static const std::string kAggservice = "com.quorin.pyr.management.aggservice.";
    static const std::string kTransportNode = "com.quorin.pyr.management.agg_service.transport_node_status.";
    static const std::string kFabric = "com.quorin.pyr.management.agg_service.fabric_install_status.";
    static const std::string kManagement = "com.quorin.pyr.management.agg_service.";
    static const std::string kPlain = "com.quorin.pyr.agg_service.";
    if (StartsWith(key, kAggservice)) {
        std::string rest = key.substr(kAggservice.size());
        if (StartsWith(rest, "IPSec")) {
            // Drops the five letters "IPSec" and puts the served spelling in their place:
            // IPSecVpnServiceSummaryMsg becomes
            // quorin.pyr.agg_service.vpn.IpsecVpnServiceSummaryMsg. The key spelled
            // IpsecVpnServiceSummaryMsg ends at the same name through the next test, so both
            // spellings reach one adapter.
            return "quorin.pyr.agg_service.vpn.Ipsec" + rest.substr(5);
        }
        if (StartsWith(rest, "Ipsec") || StartsWith(rest, "L2Vpn")) {
            return "quorin.pyr.agg_service.vpn." + rest;
        }
        // Sub-packages are kept: l2.MacTableMsg becomes quorin.pyr.agg_service.l2.MacTableMsg.
        return "quorin.pyr.agg_service." + rest;
    }
    // The two longer prefixes must come before kManagement, which is the beginning of both. With
    // transport_node_status.TunnelsMsg the first prefix matches and gives
    // quorin.pyr.agg_service.TunnelsMsg; were kManagement tried first, transport_node_status would
    // stay in the name and the lookup would use a different key.
    for (const std::string* prefix : {&kTransportNode, &kFabric, &kManagement, &kPlain}) {
        if (StartsWith(key, *prefix)) {
            return "quorin.pyr.agg_service." + key.substr(prefix->size());
        }
    }
    // A key with none of the known prefixes stands for itself.
    return key;
}

}  // namespace

// Sets two flags that belong together: the one read here when a summation reply is built, and the
// delta worker's own. Both are process-wide, so the mode holds for every client in the process and
// not just the one being set up.
void SetSmartNicMode(bool smartNic) {
    g_skipDiff.store(smartNic);
    DeltaWorker::SetSmartNicFlag(smartNic);
}

// The vertical must not be null, since SetMPVersion reads and writes its version fields straight
// away. The status source and the metrics wrapper may be null; both are tested before use.
AggServiceClient::AggServiceClient(const boost::shared_ptr<Vertical>& vertical,
                                   const boost::shared_ptr<pyr::StatusSource::StatusSource>& statusSource,
                                   const boost::shared_ptr<pyr::AggSvc::VigClientWrapper>& wrapper)
    : vertical_(vertical), statusSource_(statusSource), wrapper_(wrapper) {
    // Gives the vertical a starting version of 3.2. No delta store exists yet at this point, which
    // is why SetMPVersion tests for one before resetting it.
    SetMPVersion(3, 2);
    FillAliases();
}

// Stops the dispatcher while the members are still alive, because queued tasks hold a plain
// pointer to the sender.
AggServiceClient::~AggServiceClient() {
    pullAdapters_.clear();
    // After an earlier Stop() there is no thread left, and asking first avoids the warning that
    // StopQenDispatcherThread logs in that case.
    if (HasDispatcher()) {
        StopQenDispatcherThread();
    }
}

// Works out every alias once, at construction, so that a request costs only a map lookup. A new
// entry in kAliasKeys needs no other change as long as AliasOf turns it into the name its adapter
// is registered under.
void AggServiceClient::FillAliases() {
    for (const char* key : kAliasKeys) {
        aliases_.emplace(key, AliasOf(key));
    }
}

// The pointer is borrowed from the map and is valid only while the entry stays there; callers must
// not delete it. Null means nothing is registered under that name.
AggServiceClient::Adapter* AggServiceClient::GetPullAdapter(const std::string& typeName) const {
    auto it = pullAdapters_.find(typeName);
    return it == pullAdapters_.end() ? nullptr : it->second.get();
}

// Same borrowing rule as GetPullAdapter, but these adapters are shared: callables given to the
// status source hold references to them too.
AggServiceClient::Adapter* AggServiceClient::GetGenericAdapter(const std::string& typeName) const {
    auto it = genericAdapters_.find(typeName);
    return it == genericAdapters_.end() ? nullptr : it->second.get();
}

// Records the management plane's version and, when it differs from the stored one, discards the
// delta history, so that later summation replies do not build on what was exchanged under the old
// version. Setting the same version again resets nothing. 0.0 is refused and leaves everything as
// it was, though either half alone may be 0.
void AggServiceClient::SetMPVersion(uint32_t major, uint32_t minor) {
    static const char* const kName = "SetMPVersion";
    if (major == 0 && minor == 0) {
        AGG_LOG(kWarning).put("[%s][%s]: mpMajorVersion and mpMinorVersion should not be both 0", kName, Name());
        return;
    }
    if (major != vertical_->mpMajorVersion || minor != vertical_->mpMinorVersion) {
        // The store exists only after SetupAggServiceClient or a full sync has made one; the
        // worker is a plain member and can be reset at any time.
        if (deltaStore_) {
            deltaStore_->ResetPreviousStats();
        }
        deltaWorker_.Reset();
        AGG_LOG(kInfo).put("[%s][%s]: summation/delta stats and seqNum reset due to MP version difference ", kName,
                           Name());
    }
    vertical_->mpMajorVersion = major;
    vertical_->mpMinorVersion = minor;
    AGG_LOG(kInfo).put("<%s> SetMpVersion Major Version: %d Minor Version %d in %s", kName, int(major), int(minor),
                       Name());
}

// Registers under the vertical's name. The result can be null, and SetupAggServiceClient checks
// for that.
boost::shared_ptr<QenMessageSender> AggServiceClient::RegisterVertical(pyr::AsioPyrProvider* providerA,
                                                                       pyr::AsioPyrProvider* providerB) {
    return AggSvcQenClient::RegisterVertical(vertical_->name, providerA, providerB);
}

// Builds what the client needs in order to answer: sender, delta store, dispatcher. It returns 0,
// or a negative code from the first step that fails. The object must already be owned by a shared
// pointer, as shared_from_this() is called at the end.
int AggServiceClient::SetupAggServiceClient(pyr::AsioPyrProvider* providerA, pyr::AsioPyrProvider* providerB) {
    static const char* const kName = "SetupAggServiceClient";
    // The mode is only ever switched on here; setting up a client on another persona does not
    // switch it off again.
    if (SNUtil::GetNodePersona() == 2) {
        SetSmartNicMode(true);
        AGG_LOG(kVerbose).put("[%s] AggSvc client[%s] set smartnic mode", kName, Name());
    }
    AGG_LOG(kInfo).put("[%s] Setting up AggServiceClient for app: %s", kName, Name());
    sender_ = RegisterVertical(providerA, providerB);
    if (!sender_) {
        AGG_LOG(kError).tag("errorCode:QEN10008").put("[%s][%s]: Failed to create QenClient stub\n", kName, Name());
        return -1;
    }
    // An empty store with no earlier statistics. A full sync later replaces it with one seeded
    // from the values it collected.
    deltaStore_ = boost::make_shared<DiffStoreFactoryImpl>(vertical_->skipFirstDelta);
    int rc = StartQenDispatcherThread();
    if (rc < 0) {
        AGG_LOG(kError).tag("errorCode:QEN10001").put("[%s][%s]: Failed to start dispatcher thread\n", kName, Name());
        return rc;
    }
    // Comes last on purpose: the sender learns of this client only when the dispatcher is running
    // and the delta store exists, so a request arriving through it finds both in place.
    sender_->SetAggServiceClient(shared_from_this());
    return 0;
}

// Opens the sender, runs the hook, then offers each generic adapter to the status source under the
// vertical's name and the adapter's type name. Without a prior successful RegisterVertical there
// is no sender and the call fails with -1.
int AggServiceClient::OpenAggServiceClient() {
    if (!sender_ || !sender_->Open()) {
        return -1;
    }
    PostOpenHook();
    for (const auto& [typeName, adapter] : genericAdapters_) {
        // The callables share the adapter, so it lives as long as the status source keeps them.
        pyr::StatusSource::StatusGetter getter = boost::bind(&Adapter::GetRuntimeStatus, adapter, _1);
        pyr::StatusSource::StatusComparer comparer = boost::bind(&Adapter::CompareRuntimeStatus, adapter, _1, _2);
        // The first refusal ends the loop. With no generic adapters the loop body never runs, so a
        // null status source matters only to verticals that have some.
        if (!statusSource_ || !statusSource_->RegisterStatusCallback(vertical_->name, typeName, getter, comparer)) {
            AGG_LOG(kWarning).put("Registering %s with StatusSource failed", Name());
            return -1;
        }
    }
    return 0;
}

// The dispatcher is joined before the sender is closed, so no task is still using the sender when
// Close() runs. Replies produced after that point are refused by DispatchQenMessageTask with
// -1007.
void AggServiceClient::Stop() {
    StopQenDispatcherThread();
    if (sender_) {
        sender_->Close();
    }
    lastSummationStatus_ = DELTA_MP_FIRST_OR_RESET_REQUEST;
}

// The three Create functions return a new object that the caller must own. The registration
// functions cast the result back to the concrete VerticalAdapter type without a check, so whatever
// is returned has to be exactly that type or derived from it.
AggServiceClient::Adapter* AggServiceClient::CreatePullSummationAdapter() {
    return new VerticalAdapter<msg::PullSummationStatsRequestMsg>();
}

AggServiceClient::Adapter* AggServiceClient::CreatePullOverwriteAdapter() {
    return new VerticalAdapter<msg::PullOverwriteStatsRequestMsg>();
}

AggServiceClient::Adapter* AggServiceClient::CreateOnDemandAdapter() {
    return new VerticalAdapter<msg::OnDemandStatsRequestMsg>();
}

// Registers one handler for both summation and overwrite requests; the PollStatType passed at call
// time tells it which kind is wanted. It can be done once per client: if either adapter already
// exists, the call returns -1005 and changes nothing.
int AggServiceClient::RegisterStatsHandler(const PollHandler& handler) {
    // The names come from the message types themselves, because the request handlers look adapters
    // up by request.GetTypeName(). Keys written any other way might not match.
    const std::string summation = msg::PullSummationStatsRequestMsg().GetTypeName();
    const std::string overwrite = msg::PullOverwriteStatsRequestMsg().GetTypeName();
    if (pullAdapters_.count(summation) != 0 || pullAdapters_.count(overwrite) != 0) {
        AGG_LOG(kError)
            .tag("errorCode:QEN10024")
            .put("App (%s) already has poll statistics handler registered for %s or %s\n", Name(), summation.c_str(),
                 overwrite.c_str());
        return -1005;
    }
    // Owned from the first moment, so nothing leaks if setting the handler or inserting into the
    // map throws.
    std::unique_ptr<Adapter> summationAdapter(CreatePullSummationAdapter());
    static_cast<VerticalAdapter<msg::PullSummationStatsRequestMsg>*>(summationAdapter.get())->SetPollHandler(handler);
    pullAdapters_.emplace(summation, std::move(summationAdapter));
    AGG_LOG(kInfo).put("App (%s) registered summation stats handler for msgType: %s", Name(), summation.c_str());
    std::unique_ptr<Adapter> overwriteAdapter(CreatePullOverwriteAdapter());
    static_cast<VerticalAdapter<msg::PullOverwriteStatsRequestMsg>*>(overwriteAdapter.get())->SetPollHandler(handler);
    pullAdapters_.emplace(overwrite, std::move(overwriteAdapter));
    AGG_LOG(kInfo).put("App (%s) registered overwrite stats handler for msgType: %s", Name(), overwrite.c_str());
    return 0;
}

// Unlike RegisterStatsHandler this may be called again: an existing adapter is kept and given the
// new pair of handlers. The first handler serves requests without a stat type, the second those
// with one.
int AggServiceClient::RegisterOnDemandStatsHandler(const OnDemandHandler& handler,
                                                   const OnDemandHandlerNew& handlerNew) {
    using OnDemandAdapter = VerticalAdapter<msg::OnDemandStatsRequestMsg>;
    const std::string name = msg::OnDemandStatsRequestMsg().GetTypeName();
    auto it = pullAdapters_.find(name);
    if (it == pullAdapters_.end()) {
        it = pullAdapters_.emplace(name, std::unique_ptr<Adapter>(CreateOnDemandAdapter())).first;
    }
    // The key is the type's own name, so the adapter filed under it is always of that type.
    static_cast<OnDemandAdapter*>(it->second.get())->SetOnDemandHandlers(handler, handlerNew);
    AGG_LOG(kInfo).put("App (%s) registered v1 on-demand stats handler for msgType: %s\n", Name(), name.c_str());
    return 0;
}

// Creates the thread that carries out queued sends. Returns -1010 if one is already running and
// -1009 if the thread cannot be started; in both cases dispatcher_ is left unchanged.
int AggServiceClient::StartQenDispatcherThread() {
    static const char* const kName = "StartQenDispatcherThread";
    std::lock_guard<std::mutex> lock(dispatcherMutex_);
    if (dispatcher_ != nullptr) {
        AGG_LOG(kError).tag("errorCode:QEN10021").put("[%s][%s]: qenDispatcherThread already created\n", kName, Name());
        return -1010;
    }
    auto* thread = new pyr::TaskThread();
    try {
        thread->Start();
    } catch (const pyr::Exception& e) {
        delete thread;
        AGG_LOG(kError)
            .tag("errorCode:QEN10001")
            .put("[%s][%s]: Failed to start qenDispatcherThread: %s\n", kName, Name(), e.message.c_str());
        return -1009;
    }
    // Published only after Start() has succeeded. A non-null dispatcher_ therefore means a started
    // thread, which DispatchQenMessageTask relies on when it adds a task.
    dispatcher_ = thread;
    AGG_LOG(kVerbose).put("[%s][%s]: Started qenDispatcherThread\n", kName, Name());
    return 0;
}

// Safe to call twice, since the second call finds no thread and only logs. It must not run on the
// dispatcher thread itself, which would then wait for its own end.
void AggServiceClient::StopQenDispatcherThread() {
    static const char* const kName = "StopQenDispatcherThread";
    pyr::TaskThread* thread = nullptr;
    {
        // Taken out before it is told to stop: a reply handed from now on is refused instead of being dropped
        // by a stopping thread (or queued on one being destroyed).
        std::lock_guard<std::mutex> lock(dispatcherMutex_);
        std::swap(thread, dispatcher_);
    }
    if (thread == nullptr) {
        AGG_LOG(kWarning).put("[%s][%s]: QenDispatcherThread already deleted\n", kName, Name());
        return;
    }
    // Stop and Join run without dispatcherMutex_. Holding it here would make every thread with a
    // reply to queue wait for the whole shutdown, instead of being refused at once.
    thread->Stop();
    AGG_LOG(kInfo).put("[%s][%s]: Waiting for qenDispatcherThread [%p] to stop\n", kName, Name(),
                       static_cast<void*>(thread));
    thread->Join();
    delete thread;
    AGG_LOG(kInfo).put("[%s][%s]: deleted qenDispatcherThread\n", kName, Name());
}

// Wraps a serialised reply in a task and queues it. A result of 0 means queued, not sent: what
// happens to the message later on the dispatcher thread is not reported back to the caller. The
// metadata must not be null.
int AggServiceClient::CreateAndEnqueueQenMessageTask(std::string payload, MsgMetadata* metadata) {
    static const char* const kName = "CreateAndEnqueueQenMessageTask";
    // An empty payload is legitimate, because a protobuf message with no fields set serialises to
    // zero bytes. It is therefore logged but still sent.
    if (payload.empty()) {
        AGG_LOG(kWarning).put(
            "[%s][%s]: Empty payload from vertical, still sending message - messageType: %s & correlationId: %s", kName,
            Name(), metadata->GetTypeId().c_str(), metadata->GetCorrelationId().c_str());
    }
    AGG_LOG(kVerbose).put("[%s][%s]: Filled payload of length %zd\n", kName, Name(),
                          static_cast<ssize_t>(payload.size()));
    // The task gets a plain pointer to the sender and does not keep it alive. That is why Stop()
    // and the destructor join the dispatcher before the sender is closed or released.
    auto* task = new QenMessageTask(sender_.get(), std::move(payload), metadata->GetTypeId(),
                                    metadata->GetCorrelationId(), metadata->GetReplyTo());
    AGG_LOG(kVerbose).put("[%s][%s]: Enqueue task to qenDispatcherThread\n", kName, Name());
    return DispatchQenMessageTask(task);
}

// Takes ownership of the task in every case: it passes to the dispatcher when queued and is
// deleted here when there is none. The caller must not touch the pointer afterwards, whatever the
// result.
int AggServiceClient::DispatchQenMessageTask(QenMessageTask* task) {
    static const char* const kName = "DispatchQenMessageTask";
    bool queued = false;
    {
        // Held across AddTask: the dispatcher cannot be told to stop (or be deleted) between the test and the add.
        std::lock_guard<std::mutex> lock(dispatcherMutex_);
        if (dispatcher_ != nullptr) {
            dispatcher_->AddTask(task);
            queued = true;
        }
    }
    if (!queued) {
        AGG_LOG(kError)
            .tag("errorCode:QEN10020")
            .put("[%s][%s]: qenDispatcherThread was not initialized \n", kName, Name());
        // Done after the lock is released, so that neither logging nor the task's destructor runs
        // while other threads wait for the mutex.
        delete task;
        return -1007;
    }
    AGG_LOG(kVerbose).put("[%s][%s]: Task queued on qenDispatcherThread\n", kName, Name());
    return 0;
}

// Entry point for incoming messages. The handler runs to its end on the calling thread, vertical
// callback included; only the sending is left to the dispatcher. The result is the handler's own
// code, -1006 for unusable arguments or -1001 for an unknown type.
int AggServiceClient::ProcessReceivedMessage(const char* payload, int length, MsgMetadata* metadata) {
    static const char* const kName = "ProcessReceivedMessage";
    // A length of 0 is accepted, because zero bytes are a valid encoding of a message without
    // required fields. Whether the request makes sense is left to the handler.
    if (payload == nullptr || length < 0 || metadata == nullptr) {
        AGG_LOG(kError)
            .tag("errorCode:QEN10005")
            .put("[%s][%s]: Invalid Args, Null msg  or Negative msg len\n", kName, Name());
        return -1006;
    }
    const std::string& typeId = metadata->GetTypeId();
    AGG_LOG(kVerbose).put("[%s][%s]: Got msg of type: %s\n", kName, Name(), typeId.c_str());
    int rc;
    if (typeId == kClientDataType) {
        rc = VerticalPullRequestHandler(payload, length, metadata);
    } else if (typeId == kSummationType) {
        rc = SummationStatsRequestHandler(payload, length, metadata);
    } else if (typeId == kOverwriteType) {
        rc = OverwriteStatsRequestHandler(payload, length, metadata);
    } else if (typeId == kOnDemandType) {
        rc = OnDemandStatsRequestHandler(payload, length, metadata);
    } else if (typeId == kRuntimeStatusType) {
        rc = GenericRuntimeStatusRequestHandler(payload, length, metadata);
    } else {
        AGG_LOG(kError)
            .tag("errorCode:QEN10006")
            .put("[%s][%s]: Got unrecognized pull request msg type: %s\n", kName, Name(), typeId.c_str());
        return -1001;
    }
    AGG_LOG(kVerbose).put("[%s][%s]: ProcessReceivedMessage function done\n", kName, Name());
    return rc;
}

// Shared first step of all handlers; requestName only serves the log. It fails both on malformed
// bytes and on a missing required field, and the handlers turn that into -1002.
bool AggServiceClient::ParseStep(google::protobuf::MessageLite& request, const char* payload, int length,
                                 MsgMetadata* metadata, const char* handler, const char* requestName) {
    if (request.ParseFromArray(payload, length)) {
        return true;
    }
    AGG_LOG(kError)
        .tag("errorCode:QEN10009")
        .put("[%s][%s]: Unable to parse %s from msg type: %s\n", handler, Name(), requestName,
             metadata->GetTypeId().c_str());
    return false;
}

// Like GetPullAdapter, but logs a missing adapter in the calling handler's name. The handlers
// return -1003 on null.
AggServiceClient::Adapter* AggServiceClient::PullAdapterStep(const std::string& typeName, const char* handler,
                                                             const char* kind) {
    Adapter* adapter = GetPullAdapter(typeName);
    if (adapter == nullptr) {
        AGG_LOG(kError)
            .tag("errorCode:QEN10012")
            .put("[%s][%s]: No vertical adapter registered for %s: %s\n", handler, Name(), kind, typeName.c_str());
    }
    return adapter;
}

// Shared last step of the handlers that send a single reply. The reply takes its correlation id
// and reply-to address from the request, which is how the requester matches the two. serialiseText
// is used as a format string and must contain exactly two %s, for the handler and the client name.
int AggServiceClient::ReplyStep(const google::protobuf::MessageLite& response, const std::string& typeId,
                                MsgMetadata* request, const char* handler, const char* serialiseText) {
    AGG_LOG(kTrivia).put("[%s][%s]: Create & enqueue msg for send, msgtype: %s\n", handler, Name(), typeId.c_str());
    MsgMetadata metadata(typeId, request->GetCorrelationId(), request->GetReplyTo());
    std::string bytes;
    // Serialising fails if a required field is unset. Nothing has been queued at that point, so
    // the requester gets no reply.
    if (!response.SerializeToString(&bytes)) {
        AGG_LOG(kError).tag("errorCode:QEN10017").put(serialiseText, handler, Name());
        return -3005;
    }
    int rc = CreateAndEnqueueQenMessageTask(std::move(bytes), &metadata);
    if (rc < 0) {
        AGG_LOG(kError).tag("errorCode:QEN10011").put("[%s][%s]: Dispatch message to qen failed\n", handler, Name());
    }
    return rc;
}

// Serves a request for one or more target types, each answered by the adapter registered for it.
// Entries are worked through in order and the first bad one ends the call, but replies already
// queued for earlier entries still go out. Each payload a callback returns becomes a message of
// its own with the same correlation id.
int AggServiceClient::VerticalPullRequestHandler(const char* payload, int length, MsgMetadata* metadata) {
    static const char* const kName = "VerticalPullRequestHandler";
    msg::ClientDataRequestMsg request;
    if (!ParseStep(request, payload, length, metadata, kName, "ClientDataRequestMsg")) {
        return -1002;
    }
    if (request.target_data_request_size() == 0) {
        return -1;
    }
    // The request types' own adapters serve no pull: such a target is refused like one without an adapter.
    static const std::string kRequestTypes[] = {msg::PullSummationStatsRequestMsg().GetTypeName(),
                                                msg::PullOverwriteStatsRequestMsg().GetTypeName(),
                                                msg::OnDemandStatsRequestMsg().GetTypeName()};
    // Stands until a payload is queued. If every callback returns nothing the result is -1; if the
    // first entry queues two payloads and the second none, it is the 0 from the last payload
    // queued.
    int rc = -1;
    for (const auto& entry : request.target_data_request()) {
        if (!entry.has_target_type()) {
            AGG_LOG(kError)
                .tag("errorCode:QEN10013")
                .put("[%s][%s]: TargetDataRequestMsg does not have required target type\n", kName, Name());
            return -1004;
        }
        const std::string& targetType = entry.target_type();
        AGG_LOG(kVerbose).put("[%s][%s]: Got pull request for targetType: %s\n", kName, Name(), targetType.c_str());
        // Only names in the alias table are translated; any other target type is looked up exactly
        // as received.
        auto alias = aliases_.find(targetType);
        const std::string& lookup = alias == aliases_.end() ? targetType : alias->second;
        Adapter* adapter = GetPullAdapter(lookup);
        bool requestType = false;
        for (const std::string& type : kRequestTypes) {
            requestType = requestType || lookup == type;
        }
        if (adapter == nullptr || requestType) {
            AGG_LOG(kError)
                .tag("errorCode:QEN10012")
                .put("[%s][%s]: No vertical adapter registered for message type: %s\n", kName, Name(),
                     targetType.c_str());
            return -1003;
        }
        // The list may be empty when the entry carries no ids. The callback is still invoked and
        // decides for itself what that means.
        PullTargetList targets;
        targets.reserve(entry.target_ids_size());
        for (const std::string& id : entry.target_ids()) {
            AGG_LOG(kVerbose).put("[%s][%s]: Adding targetId:%s to targetIdList\n", kName, Name(), id.c_str());
            targets.push_back(boost::make_shared<PullTarget>(id));
        }
        AGG_LOG(kVerbose).put("[%s][%s]: Invoke callback with targetIdList of size %zd\n", kName, Name(),
                              static_cast<ssize_t>(targets.size()));
        // Runs once per entry, directly before its callback, and receives the raw request again.
        PreCallbackHook(payload, length, metadata);
        std::vector<std::string> payloads;
        adapter->RunVerticalCb(targets, payloads);
        // Nothing is sent for this entry, yet the remaining entries are still served.
        if (payloads.empty()) {
            AGG_LOG(kInfo).put("[%s][%s]: Callback did not return any payload, MP's pull request may timeout", kName,
                               Name());
            continue;
        }
        AGG_LOG(kVerbose).put("[%s][%s]: Callback returned payload list of size %zd\n", kName, Name(),
                              static_cast<ssize_t>(payloads.size()));
        for (std::string& bytes : payloads) {
            AGG_LOG(kTrivia).put("[%s][%s]: Create & enqueue msg for send, msgtype: %s\n", kName, Name(),
                                 targetType.c_str());
            // Uses the target type as the requester wrote it, not the translated name, so that the
            // answer carries the class name that was asked for.
            MsgMetadata reply(targetType, metadata->GetCorrelationId(), metadata->GetReplyTo());
            rc = CreateAndEnqueueQenMessageTask(std::move(bytes), &reply);
            if (rc < 0) {
                AGG_LOG(kError)
                    .tag("errorCode:QEN10011")
                    .put("[%s][%s]: Dispatch message to qen failed\n", kName, Name());
                return rc;
            }
        }
    }
    return rc;
}

// Collects current values into a store made for this request alone and replies with them. Nothing
// is kept for the next request, so there is no sequence number, cache or delta step as there is
// for summation statistics.
int AggServiceClient::OverwriteStatsRequestHandler(const char* payload, int length, MsgMetadata* metadata) {
    static const char* const kName = "OverwriteStatsRequestHandler";
    msg::PullOverwriteStatsRequestMsg request;
    if (!ParseStep(request, payload, length, metadata, kName, "PullOverwriteStatsRequestMsg")) {
        return -1002;
    }
    const std::string typeName = request.GetTypeName();
    Adapter* adapter = PullAdapterStep(typeName, kName, "overwrite statistics msg type");
    if (adapter == nullptr) {
        return -1003;
    }
    AGG_LOG(kInfo).put("[%s][%s]: Invoke callback to collect overwrite stats\n", kName, Name());
    auto store = boost::make_shared<ProtoStoreFactoryImpl>();
    PreCallbackHook(payload, length, metadata);
    // An adapter with a metrics handler has that one called in place of the ordinary poll handler,
    // never both. It fills the store for the reply and the metrics list in a single pass.
    if (adapter->HasMetricsPollHandler()) {
        RuntimeStatusOptionsGet options;
        options.includeMetrics = true;
        MetricsList metrics;
        adapter->InvokeMetricsPollHandler(PollStatType::OVERWRITE, options, store, metrics);
        // The metrics go out by a route of their own, before the reply is encoded, so an encoding
        // failure below does not hold them back. Without an enabled wrapper they are dropped and
        // the reply is unaffected.
        if (wrapper_ && wrapper_->IsEnabled()) {
            for (const auto& record : metrics) {
                wrapper_->SendMetric(typeName, record);
            }
        }
    } else {
        adapter->InvokePollHandler(PollStatType::OVERWRITE, store);
    }
    msg::OverwriteStatsResponseMsg response;
    if (!store->EncodeResponse(response.mutable_stats())) {
        AGG_LOG(kError)
            .tag("errorCode:QEN10015")
            .put("[%s][%s]: Response encoding failed for overwrite stats\n", kName, Name());
        return -3004;
    }
    return ReplyStep(response, kOverwriteReplyType, metadata, kName,
                     "[%s][%s]: OverwriteStatsResponseMsg serialize to string failed.");
}

// Turns the requested targets into context objects, passes them to the handler in one call and
// sends one reply for all of them. A request comes in an older form, with parent and target type
// names, or a newer one with a numeric stat type; just one of the two handlers is called.
int AggServiceClient::OnDemandStatsRequestHandler(const char* payload, int length, MsgMetadata* metadata) {
    static const char* const kName = "OnDemandStatsRequestHandler";
    msg::OnDemandStatsRequestMsg request;
    if (!ParseStep(request, payload, length, metadata, kName, "OnDemandStatsRequestMsg")) {
        return -1002;
    }
    if (request.target_request_size() == 0) {
        AGG_LOG(kError)
            .tag("errorCode:QEN10019")
            .put("[%s][%s]: OnDemand statsMsg targetRequest is empty, skipping callback\n", kName, Name());
        return -3003;
    }
    const std::string typeName = request.GetTypeName();
    Adapter* adapter = PullAdapterStep(typeName, kName, "on-demand statistics msg type");
    if (adapter == nullptr) {
        return -1003;
    }
    TargetContextList contexts;
    TargetContextNewList contextsNew;
    // The first target decides the form for the whole request, so only one of the two lists is
    // ever filled. If the first target has no stat type, stat types on later ones are ignored.
    const bool newForm = request.target_request(0).has_stat_type();
    for (const auto& target : request.target_request()) {
        const std::string parentId = target.has_parent_id() ? GetStringId(target.parent_id()) : std::string();
        const std::string targetId = target.has_target_id() ? GetStringId(target.target_id()) : std::string();
        if (!newForm) {
            const std::string& parentType = target.parent_type();
            const std::string& targetType = target.target_type();
            // A target whose context cannot be built is logged and left out, and the others are
            // still served. Only when none is left does the request fail, with -3003.
            try {
                contexts.push_back(boost::make_shared<TargetContext>(targetId, targetType, parentId, parentType));
                AGG_LOG(kTrivia).put("[%s][%s]: Adding target:[%s:%s:%s:%s] to TargetContext List\n", kName, Name(),
                                     parentType.c_str(), parentId.c_str(), targetType.c_str(), targetId.c_str());
            } catch (const pyr::Exception&) {
                AGG_LOG(kError)
                    .tag("errorCode:QEN10018")
                    .put("[%s][%s]: Creating TargetContext instance failed for target: [%s:%s:%s:%s]\n", kName, Name(),
                         parentType.c_str(), parentId.c_str(), targetType.c_str(), targetId.c_str());
            }
        } else {
            // Reached when the first target has a stat type but this one may not. With stat types
            // 4, none and 7 the handler sees 4, -1 and 7.
            const int statType = target.has_stat_type() ? target.stat_type() : -1;
            try {
                contextsNew.push_back(boost::make_shared<TargetContextNew>(targetId, statType, parentId));
                AGG_LOG(kTrivia).put("[%s][%s]: Adding target:[%d:%s:%s] to TargetContext List\n", kName, Name(),
                                     statType, parentId.c_str(), targetId.c_str());
            } catch (const pyr::Exception&) {
                AGG_LOG(kError)
                    .tag("errorCode:QEN10018")
                    .put("[%s][%s]: Creating TargetContextNew instance failed for target: [%d:%s:%s]\n", kName, Name(),
                         statType, parentId.c_str(), targetId.c_str());
            }
        }
    }
    if (contexts.empty() && contextsNew.empty()) {
        AGG_LOG(kError)
            .tag("errorCode:QEN10019")
            .put("[%s][%s]: OnDemand TargetContextList empty, skipping callback\n", kName, Name());
        return -3003;
    }
    auto store = boost::make_shared<ProtoStoreFactoryImpl>();
    PreCallbackHook(payload, length, metadata);
    if (!contexts.empty()) {
        AGG_LOG(kInfo).put("[%s] Invoke callback to collect on-demand stats\n", kName);
        adapter->InvokeOnDemandHandler(contexts, store);
    } else {
        AGG_LOG(kInfo).put("[%s] Invoke callback to collect on-demand stats with statType support\n", kName);
        adapter->InvokeOnDemandHandlerNew(contextsNew, store);
    }
    msg::OnDemandStatsResponseMsg response;
    if (!store->EncodeResponse(response.mutable_stats())) {
        AGG_LOG(kError)
            .tag("errorCode:QEN10015")
            .put("[%s][%s]: Response encoding failed for on-demand stats\n", kName, Name());
        return -3004;
    }
    return ReplyStep(response, kOnDemandReplyType, metadata, kName,
                     "[%s][%s]: OnDemandStatsResponseMsg serialize to string failed.");
}

// Reports the runtime status of one target type by asking its generic adapter directly. A request
// without a target type, or for one with no adapter, returns -1 and sends nothing.
int AggServiceClient::GenericRuntimeStatusRequestHandler(const char* payload, int length, MsgMetadata* metadata) {
    static const char* const kName = "GenericRuntimeStatusRequestHandler";
    msg::GenericRuntimeStatusRequestMsg request;
    if (!ParseStep(request, payload, length, metadata, kName, "GenericRuntimeStatusRequestMsg")) {
        return -1002;
    }
    if (!request.has_target_type()) {
        return -1;
    }
    const std::string& targetType = request.target_type();
    AGG_LOG(kVerbose).put("[%s][%s]: Got generic runtime status request for targetType: %s\n", kName, Name(),
                          targetType.c_str());
    Adapter* adapter = GetGenericAdapter(targetType);
    if (adapter == nullptr) {
        return -1;
    }
    boost::optional<StatusPtr> status = adapter->GetRuntimeStatus(false);
    msg::GenericRuntimeStatusResponseMsg response;
    // Status can be missing in two ways, an empty optional or a null pointer inside it, and both
    // count as not present.
    const bool present = status && *status;
    if (present) {
        AGG_LOG(kVerbose).put("[%s][%s]: Generic status Callback returned payload for %s", kName, Name(),
                              targetType.c_str());
        (*status)->SerializeToString(response.mutable_status());
    } else {
        AGG_LOG(kInfo).put("[%s][%s]: Generic status Callback failed for %s", kName, Name(), targetType.c_str());
    }
    // The reply is sent even without a status. The status_present flag then tells the requester
    // that the type is known but had nothing to report, which it could not tell from silence.
    response.set_target_type(targetType);
    response.set_status_present(present);
    return ReplyStep(response, kRuntimeStatusReplyType, metadata, kName,
                     "[%s][%s]: GenericRuntimeStatusResponseMsg serialize to string failed.");
}

// Polls the vertical into a fresh store and encodes absolute values, not differences. It serves
// full syncs and also the delta path when differences are switched off; fullSync tells the two
// apart. The response is assigned even when the result is false, so callers must go by the result
// and not by the pointer.
bool AggServiceClient::GetResponse(const char* payload, int length, MsgMetadata* metadata, Adapter* adapter,
                                   boost::shared_ptr<msg::SummationStatsResponseMsg>& response, bool fullSync) {
    auto store = boost::make_shared<ProtoStoreFactoryImpl>();
    PreCallbackHook(payload, length, metadata);
    adapter->InvokePollHandler(PollStatType::SUMMATION, store);
    response = NewSummationResponse();
    bool ok = store->EncodeResponse(response->mutable_stats());
    // The new delta store starts from exactly the statistics just encoded, so later deltas build
    // on what this full sync reported. If encoding failed, the old store stays in place. With
    // fullSync false the delta store is not replaced.
    if (ok && fullSync) {
        deltaStore_ = boost::make_shared<DiffStoreFactoryImpl>(store->GetTypeStatsColl(), store->GetTypeStatsCollNew(),
                                                               vertical_->skipFirstDelta);
    }
    return ok;
}

// Answers a summation request according to what the delta worker makes of its sequence number and
// last acknowledgement: repeat the last reply, send absolute values, or send differences. The
// cached reply and last status are updated only near the end, so a request that fails before its
// reply is serialised leaves both as they were.
int AggServiceClient::SummationStatsRequestHandler(const char* payload, int length, MsgMetadata* metadata) {
    static const char* const kName = "SummationStatsRequestHandler";
    msg::PullSummationStatsRequestMsg request;
    if (!ParseStep(request, payload, length, metadata, kName, "PullSummationStatsRequestMsg")) {
        return -1002;
    }
    const std::string typeName = request.GetTypeName();
    Adapter* adapter = PullAdapterStep(typeName, kName, "statistics message type");
    if (adapter == nullptr) {
        return -1003;
    }
    // Both fields are needed to place the request in the sequence. Checking first keeps an
    // incomplete request from reaching the delta worker and its state.
    if (!request.has_seq_num() || !request.has_last_ack()) {
        AGG_LOG(kError)
            .tag("errorCode:QEN10034")
            .put("[%s][%s]: Summation stats request is missing seq_num/last_ack\n", kName, Name());
        return -1008;
    }
    uint64_t seq = 0;
    // Yields the status that selects the branch below and, through seq, the number the reply must
    // carry. A negative status means the request does not fit and gets no reply.
    int status = deltaWorker_.ProcessRequest(request.seq_num(), request.last_ack(), &seq);
    if (status < 0) {
        AGG_LOG(kError)
            .tag("errorCode:QEN10014")
            .put("[%s][%s]: Bad summation stats request: %d \n", kName, Name(), status);
        return -1;
    }
    AGG_LOG(kVerbose).put("[%s][%s]: Valid summation stats request: %d \n", kName, Name(), status);
    boost::shared_ptr<msg::SummationStatsResponseMsg> response;
    // No callback is made here. Polling again could yield other values than the reply being
    // repeated.
    if (status == DELTA_RESEND_RESPONSE) {
        if (!cachedResponse_) {
            AGG_LOG(kPanic)
                .tag("errorCode:QEN10022")
                .put("[%s][%s]: Status: 'DELTA_RESEND_RESPONSE', no previous response, should not happen", kName,
                     Name());
            return -1;
        }
        AGG_LOG(kInfo).put("[%s][%s]: Status: 'DELTA_RESEND_RESPONSE', resending previous response", kName, Name());
        response = cachedResponse_;
    } else if (status == DELTA_MP_FIRST_OR_RESET_REQUEST) {
        // Two full syncs in a row are answered from the cache. Full, full gives the same values
        // twice; full, resend, full polls again for the third, because the last status is then
        // DELTA_RESEND_RESPONSE. With nothing cached yet, a full sync always polls.
        if (cachedResponse_ && lastSummationStatus_ == DELTA_MP_FIRST_OR_RESET_REQUEST) {
            AGG_LOG(kInfo).put(
                "[%s][%s]: Status: 'DELTA_MP_FIRST_OR_RESET_REQUEST', previous response was a full sync got full sync "
                "again. Assuming previous full sync response was lost, resending previous cached response",
                kName, Name());
            response = cachedResponse_;
        } else {
            AGG_LOG(kInfo).put(
                "[%s][%s]: Status: 'DELTA_MP_FIRST_OR_RESET_REQUEST', A new full sync request, do callback and send "
                "absolute values.\n",
                kName, Name());
            if (!GetResponse(payload, length, metadata, adapter, response, true)) {
                AGG_LOG(kError)
                    .tag("errorCode:QEN10015")
                    .put("[%s][%s]: Summation stats GetResponse for full stats failed.\n", kName, Name());
                return -3004;
            }
            AGG_LOG(kVerbose).put("[%s][%s]: Summation stats GetResponse for full stats succeeded.\n", kName, Name());
        }
    } else {
        if (!deltaStore_) {
            AGG_LOG(kError)
                .tag("errorCode:QEN10016")
                .put("[%s][%s]: Diff Callback interface for delta stats is Null", kName, Name());
            return -3006;
        }
        AGG_LOG(kVerbose).put(
            "[%s][%s]: Status: 'DELTA_FIRST_RECEIVED_REQUEST or DELTA_ACKNOWLEDGED_RESPONSE', update previous with "
            "current before doing callback.\n",
            kName, Name());
        // Must come before the callback. It makes the values of the last poll the previous ones;
        // done afterwards, it would overwrite them with the values about to be reported and leave
        // nothing to compare with.
        deltaStore_->UpdatePreviousStats();
        bool ok;
        // With differences switched off the reply holds absolute values gathered in a separate
        // store, so the vertical's handler does not write to the delta store.
        if (g_skipDiff.load()) {
            AGG_LOG(kVerbose).put("[%s] skipping diff for %s and returning absolute values", kName, Name());
            ok = GetResponse(payload, length, metadata, adapter, response, false);
        } else {
            AGG_LOG(kVerbose).put("[%s][%s]: Summation callback to send delta values.\n", kName, Name());
            PreCallbackHook(payload, length, metadata);
            // The handler is the same as for a full sync and writes its values in the same way;
            // the store it is given makes the difference.
            adapter->InvokePollHandler(PollStatType::SUMMATION, deltaStore_);
            response = NewSummationResponse();
            ok = deltaStore_->EncodeResponse(response->mutable_stats());
        }
        if (!ok) {
            AGG_LOG(kError)
                .tag("errorCode:QEN10015")
                .put("[%s][%s]: Summation stats GetResponse for delta stats failed.\n", kName, Name());
            return -3004;
        }
        AGG_LOG(kVerbose).put("[%s][%s]: Summation stats GetResponse for delta stats succeeded.\n", kName, Name());
    }
    // Also applies to a repeated reply. The cached object itself is changed, so it carries the
    // number the delta worker chose for this request rather than the one it was first sent with.
    response->set_seq_num(seq);
    AGG_LOG(kTrivia).put("[%s][%s]: Create & enqueue msg for send, msgtype: %s\n", kName, Name(), kSummationReplyType);
    MsgMetadata reply(kSummationReplyType, metadata->GetCorrelationId(), metadata->GetReplyTo());
    std::string bytes;
    if (!response->SerializeToString(&bytes)) {
        AGG_LOG(kError)
            .tag("errorCode:QEN10017")
            .put("[%s][%s]: SummationStatsResponseMsg serialize to string failed for delta stats.", kName, Name());
        return -3005;
    }
    int rc = CreateAndEnqueueQenMessageTask(std::move(bytes), &reply);
    // The reply is cached even when queuing it failed, because the delta worker has already moved
    // on and a resend request must find these values. In the resend case the response already is
    // the cached object.
    if (status != DELTA_RESEND_RESPONSE) {
        AGG_LOG(kInfo).put("[%s][%s]: Caching current summation response message\n", kName, Name());
        cachedResponse_ = response;
    }
    // Recorded for every reply that was serialised, resends included; the next full sync request
    // is judged by it.
    lastSummationStatus_ = status;
    if (rc < 0) {
        AGG_LOG(kError).tag("errorCode:QEN10011").put("[%s][%s]: Dispatch message to qen failed\n", kName, Name());
    }
    return rc;
}
