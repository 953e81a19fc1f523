#pragma once

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include "platform/rpc/Channel.h"
#include "rpc/CallHandle.h"
#include "rpc/CallObserver.h"

namespace pyr::rpc::client {

// Opens a streaming call: the caller writes requests through the handle's writer; responses and the final
// status reach the observer.
template <class Req, class Resp>
CallHandlePtr<Req> AsyncStreamingCall(const boost::shared_ptr<RpcChannel>& channel, const RpcMethod& method,
                                      const ClientContext& context, CallObserver<Resp>* observer) {
    RpcCallPtr call = channel->NewCall(method);
    boost::shared_ptr<detail::StreamConsumer<Resp>> consumer =
        boost::make_shared<detail::StreamConsumer<Resp>>(observer, &method);
    call->Start(context, consumer);
    return CallHandlePtr<Req>(new CallHandleImpl<Req>(call));
}

// Writes every request (stopping early once the call has ended) and finishes the writing side.
template <class Req, class Resp, class Container>
CallHandlePtr<Req> AsyncBatchCall(const boost::shared_ptr<RpcChannel>& channel, const RpcMethod& method,
                                  const ClientContext& context, const Container& requests,
                                  CallObserver<Resp>* observer) {
    CallHandlePtr<Req> handle = AsyncStreamingCall<Req, Resp>(channel, method, context, observer);
    for (const Req& request : requests) {
        if (handle->status().code() != StatusCode::OPEN) break;
        handle->writer()->Next(request);
    }
    handle->writer()->Done();
    return handle;
}

}  // namespace pyr::rpc::client
