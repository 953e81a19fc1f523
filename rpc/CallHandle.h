#pragma once

#include <boost/noncopyable.hpp>
#include <exception>

#include "platform/base/RefCounted.h"
#include "platform/rpc/Call.h"
#include "platform/rpc/Status.h"

namespace pyr::rpc {

// Writes of one call: on a client the requests, on a server the responses.
template <class T>
class StreamWriter : public IRefCountable {
public:
    virtual void Next(T const& message) = 0;
    // The message, then the end of the writing side with success.
    virtual void Last(T const& message) = 0;
    virtual void Done() = 0;
    virtual void Error(AppStatus const& status) = 0;
};

template <class T>
class StreamWriterImpl : public RefCounted<StreamWriterImpl<T>, StreamWriter<T>> {
public:
    explicit StreamWriterImpl(const RpcCallPtr& call) : call_(call) {}
    void Next(T const& message) override { call_->Write(message); }
    void Last(T const& message) override { call_->WriteLast(message, AppStatus()); }
    void Done() override { call_->Finish(AppStatus()); }
    void Error(AppStatus const& status) override { call_->Finish(status); }

private:
    RpcCallPtr call_;
};

// The handle of one call, client or server side.
template <class T>
class CallHandle : public IRefCountable, private boost::noncopyable {
public:
    // StatusCode::OPEN (-1) while the call is open.
    virtual AppStatus status() = 0;
    // Borrowed: no reference is added.
    virtual StreamWriter<T>* writer() = 0;
    virtual void Cancel() = 0;
};

template <class T>
class CallHandleImpl : public RefCounted<CallHandleImpl<T>, CallHandle<T>> {
public:
    explicit CallHandleImpl(const RpcCallPtr& call) : call_(call), writer_(new StreamWriterImpl<T>(call)) {}
    AppStatus status() override { return call_->status(); }
    StreamWriter<T>* writer() override { return writer_.get(); }
    void Cancel() override { call_->Cancel(); }
    const RpcCallPtr& call() const { return call_; }
    const pyr::intrusive_ptr<StreamWriterImpl<T>>& writer_ref() const { return writer_; }

private:
    RpcCallPtr call_;  // released after the writer
    pyr::intrusive_ptr<StreamWriterImpl<T>> writer_;
};

template <class T>
using CallHandlePtr = pyr::intrusive_ptr<CallHandle<T>>;

// The handle a server-side handler gets. Once neither it nor its writer is held and the call was never
// answered, the call ends with CANCELLED: its caller gets a status instead of waiting for ever.
template <class T>
class ServerCallHandleImpl : public CallHandleImpl<T> {
public:
    using CallHandleImpl<T>::CallHandleImpl;
    ~ServerCallHandleImpl() override {
        // While a handler's exception unwinds, the runtime ends the call with UNKNOWN itself.
        if (std::uncaught_exceptions() == 0 && this->writer_ref()->RefCount() <= 1 &&
            this->call()->status().code() == StatusCode::OPEN)
            this->call()->Finish(AppStatus(StatusCode::CANCELLED, "the server dropped the call unanswered"));
    }
};

}  // namespace pyr::rpc
