#pragma once

// The RPC runtime and framework types the message-agent client layer is written against.

#include <atomic>
#include <cstdint>
#include <string>

#include "core/MetricCounters.h"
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

using quorin::pyr::messaging::GenericUnifiedMsg;
using RpcCallObserver = pyr::rpc::CallObserver<quorin::pyr::messaging::GenericUnifiedMsg>;
using VoidCallObserver = pyr::rpc::CallObserver<quorin::pyr::VoidMsg>;
using GenericCallHandle = pyr::rpc::CallHandle<quorin::pyr::messaging::GenericUnifiedMsg>;
using GenericCallHandlePtr = pyr::intrusive_ptr<GenericCallHandle>;
using TimerHandlePtr = pyr::TimerPtr;

using UnitCounterMetric = pyr::metrics::Metric<pyr::metrics::UnitCounter>;

// The registry has no tag lists of its own: an instance of a metric is named by its tags in text form,
// "rmq/msg/rx{app=<name>}".
std::string MetricInstanceName(const std::string& name, const std::string& tagKey, const std::string& tagValue);

}  // namespace pyr
