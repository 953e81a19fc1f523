#pragma once

#include <boost/function.hpp>
#include <boost/optional.hpp>
#include <cstdint>
#include <string>

#include "platform/rpc/Channel.h"
#include "platform/rpc/Context.h"
#include "platform/rpc/RetryPolicy.h"

namespace pyr {
class Dispatcher;
class TimerFactory;
}  // namespace pyr

namespace pyr::rpc {

class TransportInterface;

enum StubCreationStatus : int32_t {
    STUB_CREATED = 0,
    STUB_NOT_CREATED = 1,
};

// How a stub creation reaches the runtime. The provider owns one; CreateStub and its creator are defined by
// the client framework (rpc/StubCreator.h), which every caller of CreateStub includes.
class StubFactory {
public:
    StubFactory(TransportInterface& transport, ChannelFactory& channelFactory, Dispatcher& dispatcher,
                TimerFactory& timerFactory)
        : transport_(transport),
          channelFactory_(channelFactory),
          dispatcher_(dispatcher),
          timerFactory_(timerFactory) {}

    template <class Stub>
    using Callback = boost::function<void(const boost::optional<Stub>&, StubCreationStatus)>;

    template <class Stub>
    class StubCreator;
    class ChannelCreator;

    // Asynchronous and retried; the callback runs once, later, on the dispatcher. timeoutMs <= 0: none.
    template <class Stub>
    void CreateStub(const std::string& clientId, const std::string& target, const ClientContext& context,
                    const RetryPolicy& retryPolicy, int64_t timeoutMs, const RpcChannelOptions& options,
                    Callback<Stub> callback);
    // The default retry policy, no timeout, default channel options.
    template <class Stub>
    void CreateStub(const std::string& clientId, const std::string& target, const ClientContext& context,
                    Callback<Stub> callback) {
        CreateStub<Stub>(clientId, target, context, RetryPolicy(), -1, RpcChannelOptions(), std::move(callback));
    }

    TransportInterface& transport_;
    ChannelFactory& channelFactory_;
    Dispatcher& dispatcher_;
    TimerFactory& timerFactory_;
};

}  // namespace pyr::rpc
