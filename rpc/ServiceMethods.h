#pragma once

#include <boost/make_shared.hpp>
#include <exception>

#include "platform/rpc/Server.h"
#include "platform/rpc/StubBase.h"
#include "rpc/AsyncCalls.h"
#include "rpc/CallHandle.h"
#include "rpc/CallObserver.h"

// The generic halves of every service's stub and service base (see platform/rpc/USAGE.md): a stub method or
// a service registration is one line over these templates.

namespace pyr::rpc {

namespace client {

// The context a stub's call goes out with: the call's own, with the stub's client id when it names none.
ClientContext MergeContext(const StubBase& stub, const ClientContext& context);

// Unary and server-streaming methods: one request, then the writing side is finished.
template <class Req, class Resp>
CallHandlePtr<Req> Unary(const StubBase& stub, const RpcMethod& method, const ClientContext& context,
                         const Req& request, CallObserver<Resp>* observer) {
    CallHandlePtr<Req> handle =
        AsyncStreamingCall<Req, Resp>(stub.channel(), method, MergeContext(stub, context), observer);
    handle->writer()->Last(request);
    return handle;
}

// Client-streaming and bidirectional methods: the caller writes through the returned handle.
template <class Req, class Resp>
CallHandlePtr<Req> Streaming(const StubBase& stub, const RpcMethod& method, const ClientContext& context,
                             CallObserver<Resp>* observer) {
    return AsyncStreamingCall<Req, Resp>(stub.channel(), method, MergeContext(stub, context), observer);
}

}  // namespace client

namespace server {

// Ends a call whose request did not parse; logs "errorCode:RPC400".
void RejectUnparsedRequest(const RpcCallPtr& call, const RpcMethod& method, uint64_t bytes);

// Registers a single-request handler: void Svc::M(const ServerContext&, const Req&, CallHandlePtr<Resp>).
template <class Svc, class Req, class Resp>
void Handle(Svc* service, const RpcMethod& method,
            void (Svc::*handler)(const ServerContext&, const Req&, CallHandlePtr<Resp>)) {
    const RpcMethod* m = &method;
    service->AddMethod(
        method, ServiceBase::RequestHandler([service, m, handler](const ServerContext& context,
                                                                  const array_view<unsigned char>& payload,
                                                                  const RpcCallPtr& call) {
            Req request;
            if (!request.ParseFromArray(payload.data(), static_cast<int>(payload.size()))) {
                RejectUnparsedRequest(call, *m, payload.size());
                return;
            }
            (service->*handler)(context, request, CallHandlePtr<Resp>(new ServerCallHandleImpl<Resp>(call)));
        }));
}

// Registers a streaming-request handler: CallObserver<Req>* Svc::M(const ServerContext&, CallHandlePtr<Resp>).
// The returned observer (not owned; it may delete itself in CallStatus) receives the requests and, once the
// caller has finished writing or the call ended, CallStatus. Null drops the requests.
template <class Svc, class Req, class Resp>
void Handle(Svc* service, const RpcMethod& method,
            CallObserver<Req>* (Svc::*handler)(const ServerContext&, CallHandlePtr<Resp>)) {
    const RpcMethod* m = &method;
    service->AddMethod(
        method, ServiceBase::StreamHandler([service, m, handler](const ServerContext& context, const RpcCallPtr& call) {
            CallObserver<Req>* observer =
                (service->*handler)(context, CallHandlePtr<Resp>(new ServerCallHandleImpl<Resp>(call)));
            call->Start(context, boost::make_shared<client::detail::StreamConsumer<Req>>(observer, m));
        }));
}

}  // namespace server
}  // namespace pyr::rpc
