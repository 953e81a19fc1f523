#pragma once

#include <boost/shared_ptr.hpp>
#include <exception>

#include "base/Logger.h"
#include "platform/base/ArrayView.h"
#include "platform/rpc/Call.h"
#include "platform/rpc/LibraryLog.h"
#include "platform/rpc/Status.h"

namespace pyr::rpc {

// The observer of one call: Next per response, RemoteStatus when the peer reports one, CallStatus exactly
// once and last. After CallStatus the framework never touches the observer again, so it may delete itself.
template <class T>
class CallObserver {
public:
    virtual void Next(T const& message) = 0;
    virtual void RemoteStatus(Status const& /*status*/) {}
    virtual void CallStatus(Status const& status) = 0;
    virtual ~CallObserver() = default;
};

class CallObserverInvoker {
public:
    virtual ~CallObserverInvoker() = default;
    virtual AppStatus RunNext(array_view<unsigned char> const& payload) = 0;
    virtual AppStatus RunRemoteStatus(Status const& status) = 0;
    virtual AppStatus RunCallStatus(Status const& status) = 0;
};

// Decodes payloads into T and runs the observer; an observer's exception becomes code 15 and never reaches
// the runtime.
template <class T>
class CallObserverInvokerImpl : public CallObserverInvoker {
public:
    CallObserverInvokerImpl(CallObserver<T>* observer, const RpcMethod* method)
        : observer_(observer), method_(method) {}

    AppStatus RunNext(array_view<unsigned char> const& payload) override {
        // Deliveries are one at a time, so one message serves them all and a stream allocates once; a large
        // payload gets a message of its own, so that the kept one never holds much memory.
        if (payload.size() > kKeptPayloadBytes) {
            T large;
            return Deliver(large, payload);
        }
        return Deliver(kept_, payload);
    }

    AppStatus RunRemoteStatus(Status const& status) override {
        if (observer_ == nullptr) return AppStatus();
        try {
            observer_->RemoteStatus(status);
        } catch (const std::exception& e) {
            PYR_RPC_LOG(2)
                .tag("errorCode:RPC101")
                .put("Exception occurred in Observer::RemoteStatus for %s: %s", MethodName(), e.what());
            return AppStatus(StatusCode::OBSERVER_FAILED);
        } catch (...) {
            PYR_RPC_LOG(2)
                .tag("errorCode:RPC101")
                .put("Exception occurred in Observer::RemoteStatus for %s", MethodName());
            return AppStatus(StatusCode::OBSERVER_FAILED);
        }
        return AppStatus();
    }

    AppStatus RunCallStatus(Status const& status) override {
        CallObserver<T>* observer = observer_;
        observer_ = nullptr;  // detached also when the observer throws (or deletes itself)
        if (observer == nullptr) return AppStatus();
        try {
            observer->CallStatus(status);
        } catch (const std::exception& e) {
            PYR_RPC_LOG(2)
                .tag("errorCode:RPC101")
                .put("Exception occurred in Observer::CallStatus for %s: %s", MethodName(), e.what());
            return AppStatus(StatusCode::OBSERVER_FAILED);
        } catch (...) {
            PYR_RPC_LOG(2)
                .tag("errorCode:RPC101")
                .put("Exception occurred in Observer::CallStatus for %s", MethodName());
            return AppStatus(StatusCode::OBSERVER_FAILED);
        }
        return AppStatus();
    }

    bool attached() const { return observer_ != nullptr; }

private:
    AppStatus Deliver(T& message, array_view<unsigned char> const& payload) {
        if (!message.ParseFromArray(payload.data(), static_cast<int>(payload.size()))) {
            PYR_RPC_LOG(2)
                .tag("errorCode:RPC400")
                .put("Failed to parse payload (%zu bytes) for %s", static_cast<size_t>(payload.size()), MethodName());
            return AppStatus(StatusCode::PARSE_FAILED);
        }
        if (observer_ == nullptr) return AppStatus();
        try {
            observer_->Next(message);
        } catch (const std::exception& e) {
            PYR_RPC_LOG(2)
                .tag("errorCode:RPC101")
                .put("Exception occurred in Observer::Next for %s: %s", MethodName(), e.what());
            return AppStatus(StatusCode::OBSERVER_FAILED);
        } catch (...) {
            PYR_RPC_LOG(2).tag("errorCode:RPC101").put("Exception occurred in Observer::Next for %s", MethodName());
            return AppStatus(StatusCode::OBSERVER_FAILED);
        }
        return AppStatus();
    }

    const char* MethodName() const { return method_ != nullptr ? method_->full_name().c_str() : ""; }

    static constexpr uint64_t kKeptPayloadBytes = 4096;

    CallObserver<T>* observer_;
    const RpcMethod* method_;
    T kept_;
};

namespace client::detail {

// The consumer the runtime drives for a call whose responses are T.
template <class T>
class StreamConsumer : public MessageConsumer, public CallObserverInvokerImpl<T> {
public:
    StreamConsumer(CallObserver<T>* observer, const RpcMethod* method) : CallObserverInvokerImpl<T>(observer, method) {}
    AppStatus Prepare(const BaseContext& /*context*/) override { return AppStatus(); }
    AppStatus Next(const array_view<unsigned char>& payload) override { return this->RunNext(payload); }
    AppStatus RemoteStatus(const Status& status) override { return this->RunRemoteStatus(status); }
    AppStatus CallStatus(const Status& status) override { return this->RunCallStatus(status); }
};

}  // namespace client::detail
}  // namespace pyr::rpc
