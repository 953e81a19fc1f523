#pragma once

// The RPC runtime and framework types the message-agent client layer is written against.

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/base/RefCounted.h"
#include "platform/rpc/AsioPyrProvider.h"
#include "platform/rpc/RetryPolicy.h"
#include "platform/rpc/Status.h"
#include "platform/rpc/Timers.h"
#include "proto/common.pb.h"
#include "proto/messaging.pb.h"
#include "rpc/CallHandle.h"
#include "rpc/CallObserver.h"

namespace pyr {

namespace metrics {
class MetricRegistry;
}

using quorin::pyr::messaging::GenericUnifiedMsg;
using RpcCallObserver = pyr::rpc::CallObserver<quorin::pyr::messaging::GenericUnifiedMsg>;
using VoidCallObserver = pyr::rpc::CallObserver<quorin::pyr::VoidMsg>;
using GenericCallHandle = pyr::rpc::CallHandle<quorin::pyr::messaging::GenericUnifiedMsg>;
using GenericCallHandlePtr = pyr::intrusive_ptr<GenericCallHandle>;
using TimerHandlePtr = pyr::TimerPtr;

// A link counter of the client, named as the provider's metric registry names it ("rmq/msg/rx" with the tag
// app=<name>). Counts until the registry's unit counters take over.
class QenCounter {
public:
    QenCounter(metrics::MetricRegistry& registry, const std::string& name, const std::string& appTag = std::string());
    QenCounter& operator++();
    uint64_t value() const { return value_.load(); }
    const std::string& name() const { return name_; }

private:
    std::string name_;
    std::atomic<uint64_t> value_{0};
};

}  // namespace pyr
