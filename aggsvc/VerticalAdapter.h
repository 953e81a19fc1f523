/*
 * Wraps the callbacks of one message type in an adapter that the client can call without knowing
 * the type. The Register templates refuse a type already filed, otherwise fill a fresh adapter and
 * file it under the protobuf type name, pull adapters in one map and generic ones in another.
 * Later calls go through the virtual interface to the stored callback. Pull answers are serialised
 * here, so that the client sees only bytes. Statuses prefer the extended callback over the plain
 * one and can send metrics to the health agent on the way.
 */
#pragma once

// The per-message adapter between an aggregation-service client and its vertical, and the registration
// templates that create adapters. A vertical that registers handlers includes this header.

#include <boost/function.hpp>
#include <boost/make_shared.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "aggsvc/AggServiceClient.h"
#include "aggsvc/AggSvcLog.h"
#include "aggsvc/IStatsStoreFactory.h"
#include "monitoring/VigClientWrapper.h"
#include "proto/metrics_agent.pb.h"
#include "proto/runtime_status.pb.h"

// How an adapter serialises one answer of a pull handler. Tests specialise it to make a serialisation fail.
template <typename Msg>
struct AdapterSerializer {
    static bool Serialize(const Msg& msg, std::string* out) { return msg.SerializeToString(out); }
};

// What the client and the status source call. The adapter holds no lock: every member is written during
// registration on the main thread and only read afterwards, by the client's receive thread and by the status
// source's thread, possibly at the same time. It catches nothing: an exception of a vertical's handler, or the
// boost::bad_function_call of an empty callback, reaches the caller.
class AggServiceClient::Adapter {
public:
    virtual ~Adapter() = default;
    // Appends one serialised payload per message of the pull handler's answer.
    virtual void RunVerticalCb(const PullTargetList& targets, std::vector<std::string>& payloads) = 0;
    virtual void SetExtendedStatusGetter(const ExtendedStatusGetter& getter) = 0;
    virtual void SetExtendedStatusComparer(const ExtendedStatusComparer& comparer) = 0;
    // push: send the metrics of an extended status to the health agent (full syncs only).
    virtual boost::optional<StatusPtr> GetRuntimeStatus(bool push) = 0;
    // True when the two carry no difference.
    virtual bool CompareRuntimeStatus(const StatusPtr& previous, const StatusPtr& current) = 0;
    virtual void InvokePollHandler(PollStatType type, StorePtr store) = 0;
    virtual void InvokeMetricsPollHandler(PollStatType type, const RuntimeStatusOptionsGet& options, StorePtr store,
                                          MetricsList& metrics) = 0;
    virtual bool HasMetricsPollHandler() = 0;
    virtual void InvokeOnDemandHandler(const TargetContextList& targets, StorePtr store) = 0;
    virtual void InvokeOnDemandHandlerNew(const TargetContextNewList& targets, StorePtr store) = 0;
    // Without a callback this returns false, where InvokeCallback throws.
    virtual bool InvokeOptionalCallback(int a, const std::string& b) = 0;
    virtual void SetHealthAgentClient(const boost::shared_ptr<pyr::AggSvc::VigClientWrapper>& client) = 0;
    virtual int InvokeCallback(int a, const std::string& b, void* c) = 0;
    // Merges partial statuses into *result: entity entries of every part in order, timestamp and error of the
    // last part flagged 0. False (nothing touched) for a null result.
    virtual bool MergeRuntimeStatus(std::vector<StatusPtr>& parts, std::vector<int>& flags, StatusPtr& result,
                                    bool push) = 0;
};

// Msg types the pull answer and names the adapter; the status, poll and on-demand callbacks do not
// depend on it.
template <typename Msg>
class AggServiceClient::VerticalAdapter : public AggServiceClient::Adapter {
public:
    VerticalAdapter() = default;
    ~VerticalAdapter() override { healthAgentClient_.reset(); }

    // The key of the adapter's maps and of its metrics: the message type's full name.
    static std::string TypeName() { return Msg().GetTypeName(); }

    // The handler fills a local list, so if it throws, payloads is untouched. Null or
    // unserialisable messages are logged and skipped: an answer of three with a null second adds
    // two payloads, so positions in payloads need not match those in the answer.
    void RunVerticalCb(const PullTargetList& targets, std::vector<std::string>& payloads) override {
        static const char* const kName = "RunVerticalCb";
        if (!pullCallback_) {
            throw boost::bad_function_call();
        }
        std::vector<boost::shared_ptr<Msg>> answer;
        pullCallback_(targets, answer);
        AGG_LOG(aggsvc_log::kVerbose).put("[%s] Number of protobufs msgs from vertical %zu\n", kName, answer.size());
        AGG_LOG(aggsvc_log::kVerbose).put("[%s] Serialize protos from vertical\n", kName);
        for (const boost::shared_ptr<Msg>& msg : answer) {
            if (!msg) {
                AGG_LOG(aggsvc_log::kError).tag("errorCode:QEN10033").put("[%s] Null/Empty msg from vertical", kName);
                continue;
            }
            std::string bytes;
            if (!AdapterSerializer<Msg>::Serialize(*msg, &bytes)) {
                AGG_LOG(aggsvc_log::kError)
                    .tag("errorCode:QEN10017")
                    .put("[%s] Cannot serialize protobuf msg to string", kName);
                continue;
            }
            // The entry is added only after serialisation succeeded, and swap hands over the
            // buffer without copying the bytes.
            payloads.emplace_back();
            payloads.back().swap(bytes);
        }
        AGG_LOG(aggsvc_log::kTrivia).put("[%s] End of RunVerticalCb\n", kName);
    }

    void SetExtendedStatusGetter(const ExtendedStatusGetter& getter) override { extendedStatusGetter_ = getter; }
    void SetExtendedStatusComparer(const ExtendedStatusComparer& comparer) override {
        extendedStatusComparer_ = comparer;
    }

    // With an extended getter set, the plain one is not asked. In both forms none stands for no
    // status; push matters only for the metrics of the extended form.
    boost::optional<StatusPtr> GetRuntimeStatus(bool push) override {
        if (!extendedStatusGetter_) {
            boost::optional<StatusPtr> status = statusGetter_();
            // An engaged empty pointer is no status: the request handler would serialise through it.
            if (status && !*status) {
                return boost::none;
            }
            return status;
        }
        RuntimeStatusOptionsGet options;
        // Without a health agent client includeMetrics stays false, which tells the getter not to
        // build metrics.
        if (healthAgentClient_) {
            options.includeMetrics = healthAgentClient_->IsEnabled();
        }
        boost::optional<RuntimeStatus> result = extendedStatusGetter_(options);
        // The getter's own none and a result with a null status both end as none, and the metrics
        // of such a result are not sent.
        if (!result || !result->status) {
            return boost::none;
        }
        StatusPtr status = result->status;
        boost::shared_ptr<MetricsAgentMessage> metrics = result->metrics;
        // The conditions are tested again because the getter is free to return metrics that were
        // not requested. The status is returned whether or not they are sent.
        if (push && healthAgentClient_ && healthAgentClient_->IsEnabled() && metrics) {
            healthAgentClient_->SendMetric(TypeName(), metrics);
        }
        return status;
    }

    // An extended comparer takes precedence over a plain one. With neither set the answer is
    // false, so the two statuses count as different.
    bool CompareRuntimeStatus(const StatusPtr& previous, const StatusPtr& current) override {
        if (extendedStatusComparer_) {
            RuntimeStatus record;
            // Metrics filled in for equal statuses are dropped with the local record.
            if (extendedStatusComparer_(previous, current, record)) {
                return true;
            }
            if (record.metrics && healthAgentClient_ && healthAgentClient_->IsEnabled()) {
                healthAgentClient_->SendMetric(TypeName(), record.metrics);
            }
            return false;
        }
        if (statusComparer_) {
            return statusComparer_(previous, current);
        }
        return false;
    }

    void InvokePollHandler(PollStatType type, StorePtr store) override {
        if (!pollCallback_) {
            throw boost::bad_function_call();
        }
        pollCallback_(type, std::move(store));
    }

    void InvokeMetricsPollHandler(PollStatType type, const RuntimeStatusOptionsGet& options, StorePtr store,
                                  MetricsList& metrics) override {
        if (!metricsPollCallback_) {
            throw boost::bad_function_call();
        }
        metricsPollCallback_(type, options, std::move(store), metrics);
    }

    bool HasMetricsPollHandler() override { return !metricsPollCallback_.empty(); }

    void InvokeOnDemandHandler(const TargetContextList& targets, StorePtr store) override {
        if (!onDemandCallback_) {
            throw boost::bad_function_call();
        }
        onDemandCallback_(targets, std::move(store));
    }

    void InvokeOnDemandHandlerNew(const TargetContextNewList& targets, StorePtr store) override {
        if (!onDemandCallbackNew_) {
            throw boost::bad_function_call();
        }
        onDemandCallbackNew_(targets, std::move(store));
    }

    bool InvokeOptionalCallback(int a, const std::string& b) override {
        return optionalInvokeCallback_ ? optionalInvokeCallback_(a, b) : false;
    }

    void SetHealthAgentClient(const boost::shared_ptr<pyr::AggSvc::VigClientWrapper>& client) override {
        healthAgentClient_ = client;
    }

    int InvokeCallback(int a, const std::string& b, void* c) override {
        if (!invokeCallback_) {
            throw boost::bad_function_call();
        }
        return invokeCallback_(a, b, c);
    }

    // Three ways in order of preference: the extended callback, the plain callback, whose verdict
    // is returned as it is, and the built-in merge.
    bool MergeRuntimeStatus(std::vector<StatusPtr>& parts, std::vector<int>& flags, StatusPtr& result,
                            bool push) override {
        if (!result) {
            return false;
        }
        if (extendedMergeCallback_) {
            RuntimeStatus record;
            // record.status shares the message with result, so what the callback writes into it
            // reaches the caller; a different pointer put into record.status would not.
            record.status = result;
            extendedMergeCallback_(parts, flags, record);
            // Metrics go out only when push is set, unlike in CompareRuntimeStatus, which has no
            // such condition.
            if (record.metrics && healthAgentClient_ && push && healthAgentClient_->IsEnabled()) {
                healthAgentClient_->SendMetric(TypeName(), record.metrics);
            }
            return true;
        }
        if (mergeCallback_) {
            return mergeCallback_(parts, flags, result);
        }
        // MergeFrom appends repeated fields and overwrites scalars that the later part has set, so
        // the loop leaves the timestamp of the last part carrying one. chosen remembers whose
        // values to put back: with timestamps 10 and 20 and flags 0 and 1, the loop leaves 20 and
        // the block below sets 10.
        const quorin::pyr::agg_service::status::GenericRuntimeStatusUpdateMsg* chosen = nullptr;
        for (size_t i = 0; i < parts.size(); ++i) {
            if (!parts[i]) {
                continue;
            }
            // A part without a matching flag is merged but cannot be chosen; of several flagged 0
            // the last wins.
            if (i < flags.size() && flags[i] == 0) {
                chosen = parts[i].get();
            }
            result->MergeFrom(*parts[i]);
        }
        // Only fields the chosen part carries are written back. Its error is assigned, not merged,
        // so nothing of another part's error remains in it.
        if (chosen != nullptr) {
            if (chosen->has_timestamp()) {
                result->set_timestamp(chosen->timestamp());
            }
            if (chosen->has_error()) {
                *result->mutable_error() = chosen->error();
            }
        }
        return true;
    }

    // Registration fills these on a fresh adapter before it is filed.
    void SetPullHandler(const PullHandler<Msg>& handler) { pullCallback_ = handler; }
    void SetStatusGetter(const StatusGetter& getter) { statusGetter_ = getter; }
    void SetStatusComparer(const StatusComparer& comparer) { statusComparer_ = comparer; }
    void SetPollHandler(const PollHandler& handler) { pollCallback_ = handler; }
    // No registration sets the metrics poll form; the overwrite path still asks for it.
    void SetMetricsPollHandler(const MetricsPollHandler& handler) { metricsPollCallback_ = handler; }
    // Requests with and without statistics types go to different handlers, so the two are set
    // together.
    void SetOnDemandHandlers(const OnDemandHandler& handler, const OnDemandHandlerNew& handlerNew) {
        onDemandCallback_ = handler;
        onDemandCallbackNew_ = handlerNew;
    }
    void SetMergeCallback(const MergeCallback& callback) { mergeCallback_ = callback; }
    void SetExtendedMergeCallback(const ExtendedMergeCallback& callback) { extendedMergeCallback_ = callback; }

    // What is set, for the owner and for tests.
    bool HasPullHandler() const { return !pullCallback_.empty(); }
    bool HasStatusGetter() const { return !statusGetter_.empty(); }
    bool HasStatusComparer() const { return !statusComparer_.empty(); }
    bool HasPollHandler() const { return !pollCallback_.empty(); }
    bool HasOnDemandHandlers() const { return !onDemandCallback_.empty() && !onDemandCallbackNew_.empty(); }
    bool HasExtendedStatusGetter() const { return !extendedStatusGetter_.empty(); }
    bool HasExtendedStatusComparer() const { return !extendedStatusComparer_.empty(); }
    const boost::shared_ptr<pyr::AggSvc::VigClientWrapper>& GetHealthAgentClient() const { return healthAgentClient_; }

private:
    // An enclosing class has no special access to a nested class's private members, and
    // registration writes healthAgentClient_ directly.
    friend class AggServiceClient;

    PullHandler<Msg> pullCallback_;
    StatusGetter statusGetter_;
    StatusComparer statusComparer_;
    PollHandler pollCallback_;
    MetricsPollHandler metricsPollCallback_;
    OnDemandHandler onDemandCallback_;
    OnDemandHandlerNew onDemandCallbackNew_;
    MergeCallback mergeCallback_;
    InvokeCallbackFn invokeCallback_;
    OptionalInvokeCallbackFn optionalInvokeCallback_;
    ExtendedStatusGetter extendedStatusGetter_;
    ExtendedStatusComparer extendedStatusComparer_;
    ExtendedMergeCallback extendedMergeCallback_;
    // Empty unless extended registration or SetHealthAgentClient supplies it. Every use tests it
    // first, so without it metrics are simply not sent.
    boost::shared_ptr<pyr::AggSvc::VigClientWrapper> healthAgentClient_;
};

// Returns 0, or -1005 when the message type already has a pull adapter, whose handler then stays
// in place. An empty handler is accepted here and shows only later, as the exception of
// RunVerticalCb.
template <typename Msg>
int AggServiceClient::RegisterPullHandler(const PullHandler<Msg>& handler) {
    const std::string key = VerticalAdapter<Msg>::TypeName();
    if (pullAdapters_.count(key) != 0) {
        AGG_LOG(aggsvc_log::kError)
            .tag("errorCode:QEN10024")
            .put("Vertical already has pullHandler registered: %s", key.c_str());
        return -1005;
    }
    auto adapter = std::make_unique<VerticalAdapter<Msg>>();
    adapter->SetPullHandler(handler);
    pullAdapters_.emplace(key, std::move(adapter));
    AGG_LOG(aggsvc_log::kInfo).put("App (%s) registered status handler for msgType: %s", Name(), key.c_str());
    return 0;
}

// successText is a format with two %s, for Name() and then the key. Callers must have ruled out a
// duplicate key, because the result is 0 whether or not emplace inserted.
template <typename Msg, typename AdapterT>
int AggServiceClient::FileGenericAdapter(const std::string& key, boost::shared_ptr<AdapterT> adapter,
                                         const char* successText) {
    genericAdapters_.emplace(key, std::move(adapter));
    AGG_LOG(aggsvc_log::kInfo).put(successText, Name(), key.c_str());
    return 0;
}

// Plain and extended registrations share one map and key, so a message type can have one form or
// the other; the second attempt gets -1005.
template <typename Msg>
int AggServiceClient::RegisterGenericStatusHandler(const StatusGetter& getter, const StatusComparer& comparer) {
    const std::string key = VerticalAdapter<Msg>::TypeName();
    if (genericAdapters_.count(key) != 0) {
        AGG_LOG(aggsvc_log::kError)
            .tag("errorCode:QEN10024")
            .put("Vertical already has generic message pullHandler registered: %s", key.c_str());
        return -1005;
    }
    auto adapter = boost::make_shared<VerticalAdapter<Msg>>();
    adapter->SetStatusGetter(getter);
    adapter->SetStatusComparer(comparer);
    return FileGenericAdapter<Msg>(key, adapter, "App (%s) registered status handler for msgType: %s");
}

template <typename Msg>
int AggServiceClient::RegisterGenericStatusHandler(const ExtendedStatusGetter& getter,
                                                   const ExtendedStatusComparer& comparer) {
    const std::string key = VerticalAdapter<Msg>::TypeName();
    if (genericAdapters_.count(key) != 0) {
        AGG_LOG(aggsvc_log::kError)
            .tag("errorCode:QEN10024")
            .put("Vertical already has generic message pullHandler registered: %s", key.c_str());
        return -1005;
    }
    auto adapter = boost::make_shared<VerticalAdapter<Msg>>();
    // The adapter takes the wrapper held at this moment; one assigned to wrapper_ later reaches it
    // only through SetHealthAgentClient.
    adapter->healthAgentClient_ = wrapper_;
    adapter->SetExtendedStatusGetter(getter);
    adapter->SetExtendedStatusComparer(comparer);
    return FileGenericAdapter<Msg>(key, adapter, "App (%s) register status handler for msgType: %s");
}

namespace aggsvc_detail {
// Whether a getter callable returns an extended status, when called without arguments or with the options
// (bound operations accept, and ignore, more arguments than they use).
template <typename G, typename = void>
struct ExtendedWithoutArgs : std::false_type {};
// Chosen when the callable accepts an empty argument list; otherwise substitution fails quietly
// and the primary template answers false. The return type must be exactly
// boost::optional<RuntimeStatus> once references and const are dropped.
template <typename G>
struct ExtendedWithoutArgs<G, std::void_t<decltype(std::declval<G&>()())>>
    : std::is_same<std::decay_t<decltype(std::declval<G&>()())>, boost::optional<RuntimeStatus>> {};
template <typename G, typename = void>
struct ExtendedWithOptions : std::false_type {};
// Catches getters that need the options argument, which the test without arguments cannot call.
template <typename G>
struct ExtendedWithOptions<G, std::void_t<decltype(std::declval<G&>()(std::declval<const RuntimeStatusOptionsGet&>()))>>
    : std::is_same<std::decay_t<decltype(std::declval<G&>()(std::declval<const RuntimeStatusOptionsGet&>()))>,
                   boost::optional<RuntimeStatus>> {};
}  // namespace aggsvc_detail

// Sorts arbitrary callables, such as lambdas and bound functions, by what the getter returns:
// boost::optional<RuntimeStatus> leads to the extended form, anything else to the plain one. Only
// the getter is inspected, so the comparer has to fit the same form.
template <typename Msg, typename Getter, typename Comparer>
int AggServiceClient::RegisterGenericStatusHandler(const Getter& getter, const Comparer& comparer) {
    if constexpr (aggsvc_detail::ExtendedWithoutArgs<const Getter>::value ||
                  aggsvc_detail::ExtendedWithOptions<const Getter>::value) {
        // Converting both arguments first makes the call pick the more specialised overload above;
        // unconverted callables would come back to this template.
        return RegisterGenericStatusHandler<Msg>(ExtendedStatusGetter(getter), ExtendedStatusComparer(comparer));
    } else {
        return RegisterGenericStatusHandler<Msg>(StatusGetter(getter), StatusComparer(comparer));
    }
}
