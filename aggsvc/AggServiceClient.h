#pragma once

#include <atomic>
#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "aggsvc/DeltaWorker.h"
#include "aggsvc/MsgMetadata.h"
#include "aggsvc/PullTarget.h"
#include "aggsvc/QenMessageSender.h"
#include "aggsvc/TargetContext.h"
#include "aggsvc/Vertical.h"
#include "core/Thread.h"

namespace pyr {
class AsioPyrProvider;
class TaskThread;
}  // namespace pyr
namespace pyr::StatusSource {
class StatusSource;
}
namespace pyr::AggSvc {
class VigClientWrapper;
}
namespace quorin::pyr::agg_service::messaging {
class SummationStatsResponseMsg;
}
namespace google::protobuf {
class MessageLite;
}

class DiffStoreFactoryImpl;
class IStatsStoreFactory;

// Sets the process-wide SmartNIC mode: summation pulls are answered with absolute values and the delta worker
// takes a newer acknowledgement as one of the last response. Called during set-up, before requests arrive.
void SetSmartNicMode(bool smartNic);

// One queued reply; the dispatcher thread runs it (sends through the sender) and deletes it. The client keeps
// the sender alive for as long as its dispatcher runs.
class QenMessageTask : public pyr::Runnable {
public:
    QenMessageTask(QenMessageSender* sender, std::string payload, const std::string& typeId,
                   const std::string& correlationId, const std::string& replyTo)
        : sender_(sender),
          payload_(std::move(payload)),
          typeId_(typeId),
          correlationId_(correlationId),
          replyTo_(replyTo) {}

    int Run() override { return sender_->SendMsgToQenWrapper(payload_, typeId_, correlationId_, replyTo_) ? 1 : 0; }
    void Cleanup() override {}

private:
    QenMessageSender* sender_;
    std::string payload_;
    std::string typeId_;
    std::string correlationId_;
    std::string replyTo_;
};

// The aggregation service's end point of one vertical. The vertical binds its handlers into it during
// Register; requests then arrive on the messaging client's receive thread (ProcessReceivedMessage), each is
// answered through the adapter registered for it, and every reply is queued on the client's dispatcher thread,
// which sends it through the sender.
//
// Threads: construction, registration, set-up, open and Stop run on the main thread; requests, SetMPVersion and
// the rx hooks on the one receive thread, which alone touches the delta worker, the delta store and the cached
// response (no lock). The receive thread may still hand replies while Stop runs (on a SmartNIC its records keep
// coming until the manager stops it): the dispatcher pointer is read and cleared under dispatcherMutex_, so a
// reply is either queued before the dispatcher is told to stop (and still sent) or refused with -1007; the last
// summation status, which Stop also writes, is atomic. The adapter maps are written only during registration.
// The status source calls the generic adapters from its own thread.
// Lock order: dispatcherMutex_, then the dispatcher's own queue lock.
class AggServiceClient : public boost::enable_shared_from_this<AggServiceClient> {
public:
    class Adapter;  // VerticalAdapter.h
    template <typename Msg>
    class VerticalAdapter;  // VerticalAdapter.h

    using StatusPtr = boost::shared_ptr<quorin::pyr::agg_service::status::GenericRuntimeStatusUpdateMsg>;
    using StorePtr = boost::shared_ptr<IStatsStoreFactory>;
    using PollHandler = boost::function<void(PollStatType, StorePtr)>;
    using MetricsList = std::vector<boost::shared_ptr<MetricsAgentMessage>>;
    using MetricsPollHandler =
        boost::function<void(PollStatType, const RuntimeStatusOptionsGet&, StorePtr, MetricsList&)>;
    using TargetContextList = std::vector<boost::shared_ptr<TargetContext>>;
    using TargetContextNewList = std::vector<boost::shared_ptr<TargetContextNew>>;
    using OnDemandHandler = boost::function<void(const TargetContextList&, StorePtr)>;
    using OnDemandHandlerNew = boost::function<void(const TargetContextNewList&, StorePtr)>;
    using PullTargetList = std::vector<boost::shared_ptr<PullTarget>>;
    template <typename Msg>
    using PullHandler = boost::function<void(const PullTargetList&, std::vector<boost::shared_ptr<Msg>>&)>;
    using StatusGetter = boost::function<boost::optional<StatusPtr>()>;
    using StatusComparer = boost::function<bool(const StatusPtr&, const StatusPtr&)>;
    using ExtendedStatusGetter = boost::function<boost::optional<RuntimeStatus>(const RuntimeStatusOptionsGet&)>;
    using ExtendedStatusComparer = boost::function<bool(const StatusPtr&, const StatusPtr&, RuntimeStatus&)>;
    using MergeCallback = boost::function<bool(std::vector<StatusPtr>&, std::vector<int>&, StatusPtr&)>;
    using ExtendedMergeCallback = boost::function<void(std::vector<StatusPtr>&, std::vector<int>&, RuntimeStatus&)>;
    // The two callbacks that nothing sets; they only keep their places among the adapter's operations.
    using InvokeCallbackFn = boost::function<int(int, const std::string&, void*)>;
    using OptionalInvokeCallbackFn = boost::function<bool(int, const std::string&)>;

    AggServiceClient(const boost::shared_ptr<Vertical>& vertical,
                     const boost::shared_ptr<pyr::StatusSource::StatusSource>& statusSource,
                     const boost::shared_ptr<pyr::AggSvc::VigClientWrapper>& wrapper = {});
    virtual ~AggServiceClient();
    AggServiceClient(const AggServiceClient&) = delete;
    AggServiceClient& operator=(const AggServiceClient&) = delete;

    // Provider A serves the host-side messaging client, provider B the SmartNIC side.
    virtual int SetupAggServiceClient(pyr::AsioPyrProvider* providerA, pyr::AsioPyrProvider* providerB);
    virtual int OpenAggServiceClient();
    virtual void Stop();
    virtual void SetMPVersion(uint32_t major, uint32_t minor);
    virtual int ProcessReceivedMessage(const char* payload, int length, MsgMetadata* metadata);
    virtual int PostOpenHook() { return 0; }
    // The vertical's messaging client; empty when it cannot be registered.
    virtual boost::shared_ptr<QenMessageSender> RegisterVertical(pyr::AsioPyrProvider* providerA,
                                                                 pyr::AsioPyrProvider* providerB);
    // Takes the payload by value: a reply of a large table is moved, not copied, into its task.
    virtual int CreateAndEnqueueQenMessageTask(std::string payload, MsgMetadata* metadata);
    virtual int PreCallbackHook(const char* /*payload*/, int /*length*/, MsgMetadata* /*metadata*/) { return 0; }
    virtual Adapter* CreatePullSummationAdapter();
    virtual Adapter* CreatePullOverwriteAdapter();
    virtual Adapter* CreateOnDemandAdapter();

    // The poll handler of both pull requests; -1005 when one is registered already.
    int RegisterStatsHandler(const PollHandler& handler);
    // Replaces earlier on-demand handlers; always 0.
    int RegisterOnDemandStatsHandler(const OnDemandHandler& handler, const OnDemandHandlerNew& handlerNew);

    // Registration of a vertical's handlers for one message type (VerticalAdapter.h defines them): 0, or -1005
    // when a handler of that kind is registered for the type already. A pull and a runtime-status registration of
    // one type do not collide; a plain and an extended runtime-status registration do.
    template <typename Msg>
    int RegisterPullHandler(const PullHandler<Msg>& handler);
    template <typename Msg>
    int RegisterGenericStatusHandler(const StatusGetter& getter, const StatusComparer& comparer);
    // The extended form: the adapter also shares the client's health-agent wrapper.
    template <typename Msg>
    int RegisterGenericStatusHandler(const ExtendedStatusGetter& getter, const ExtendedStatusComparer& comparer);
    // Any two callables (bound operations, lambdas): the form is chosen by what the getter returns.
    template <typename Msg, typename Getter, typename Comparer>
    int RegisterGenericStatusHandler(const Getter& getter, const Comparer& comparer);

    int StartQenDispatcherThread();
    void StopQenDispatcherThread();
    int DispatchQenMessageTask(QenMessageTask* task);
    void RxHookBegin() {}
    void RxHookEnd() {}

    // Request handlers (ProcessReceivedMessage picks one by type id).
    int VerticalPullRequestHandler(const char* payload, int length, MsgMetadata* metadata);
    int SummationStatsRequestHandler(const char* payload, int length, MsgMetadata* metadata);
    int OverwriteStatsRequestHandler(const char* payload, int length, MsgMetadata* metadata);
    int OnDemandStatsRequestHandler(const char* payload, int length, MsgMetadata* metadata);
    int GenericRuntimeStatusRequestHandler(const char* payload, int length, MsgMetadata* metadata);
    // The absolute answer of a summation pull; with fullSync and a good encoding it also rebuilds the delta
    // store on the values just encoded.
    bool GetResponse(const char* payload, int length, MsgMetadata* metadata, Adapter* adapter,
                     boost::shared_ptr<quorin::pyr::agg_service::messaging::SummationStatsResponseMsg>& response,
                     bool fullSync);

    // State, for the owner and for tests.
    const boost::shared_ptr<Vertical>& GetVertical() const { return vertical_; }
    const boost::shared_ptr<pyr::AggSvc::VigClientWrapper>& GetHealthAgentClient() const { return wrapper_; }
    const boost::shared_ptr<QenMessageSender>& GetSender() const { return sender_; }
    Adapter* GetPullAdapter(const std::string& typeName) const;
    Adapter* GetGenericAdapter(const std::string& typeName) const;
    size_t PullAdapterCount() const { return pullAdapters_.size(); }
    size_t GenericAdapterCount() const { return genericAdapters_.size(); }
    const boost::shared_ptr<DiffStoreFactoryImpl>& GetDeltaStore() const { return deltaStore_; }
    const boost::shared_ptr<quorin::pyr::agg_service::messaging::SummationStatsResponseMsg>& GetCachedResponse() const {
        return cachedResponse_;
    }
    int GetLastSummationStatus() const { return lastSummationStatus_.load(); }
    DeltaWorker& GetDeltaWorker() { return deltaWorker_; }
    bool HasDispatcher() const {
        std::lock_guard<std::mutex> lock(dispatcherMutex_);
        return dispatcher_ != nullptr;
    }
    // The management-plane class name -> served message type name table of client-data requests.
    const std::map<std::string, std::string>& GetAliases() const { return aliases_; }

private:
    template <typename Msg, typename AdapterT>
    int FileGenericAdapter(const std::string& key, boost::shared_ptr<AdapterT> adapter, const char* successText);
    // The steps every request handler shares; each logs its failure under the handler's name.
    bool ParseStep(google::protobuf::MessageLite& request, const char* payload, int length, MsgMetadata* metadata,
                   const char* handler, const char* requestName);
    Adapter* PullAdapterStep(const std::string& typeName, const char* handler, const char* kind);
    int ReplyStep(const google::protobuf::MessageLite& response, const std::string& typeId, MsgMetadata* request,
                  const char* handler, const char* serialiseText);
    void FillAliases();
    const char* Name() const { return vertical_->name.c_str(); }

    boost::shared_ptr<Vertical> vertical_;
    boost::shared_ptr<QenMessageSender> sender_;
    // Owned by the client.
    std::unordered_map<std::string, std::unique_ptr<Adapter>> pullAdapters_;
    // Shared with the callables bound to them at the status source, which has no way to withdraw them; ordered,
    // so that the adapters are registered there in a reproducible order.
    std::map<std::string, boost::shared_ptr<Adapter>> genericAdapters_;
    DeltaWorker deltaWorker_;
    boost::shared_ptr<DiffStoreFactoryImpl> deltaStore_;
    boost::shared_ptr<quorin::pyr::agg_service::messaging::SummationStatsResponseMsg> cachedResponse_;
    std::atomic<int> lastSummationStatus_{0};
    mutable std::mutex dispatcherMutex_;
    pyr::TaskThread* dispatcher_ = nullptr;  // under dispatcherMutex_
    std::map<std::string, std::string> aliases_;
    boost::shared_ptr<pyr::StatusSource::StatusSource> statusSource_;
    boost::shared_ptr<pyr::AggSvc::VigClientWrapper> wrapper_;
};
