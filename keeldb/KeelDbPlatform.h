#pragma once

// The few runtime calls the client makes that need a line of glue.

#include <list>
#include <string>

#include "platform/metrics/MetricRegistry.h"
#include "platform/rpc/AsioPyrProvider.h"
#include "platform/rpc/Endpoint.h"
#include "platform/rpc/RetryPolicy.h"
#include "platform/rpc/Status.h"
#include "platform/rpc/StubBase.h"
#include "platform/rpc/Timers.h"
#include "platform/uuids/UuidGenerator.h"
#include "rpc/AsyncCalls.h"
#include "rpc/CallObserver.h"
#include "rpc/StubCreator.h"
#include "rpc/keeldb_service.h"

namespace pyr::keeldb {

using TimerHandle = pyr::TimerPtr;

inline std::string const& EndpointText(pyr::net::Endpoint const& endpoint) { return endpoint.ToString(); }
inline int StatusCode(pyr::rpc::Status const& status) { return status.code(); }
inline std::string StatusText(pyr::rpc::Status const& status) { return status.ToString(); }
inline int NotFoundCode() { return pyr::rpc::AppStatus::NOT_FOUND.code(); }
inline void SetClientContextName(pyr::rpc::ClientContext& context, std::string const& name) {
    context.set_client_id(name);
}

// Opens the Modify call and writes the whole batch; the handle is released at once.
template <class Container, class Observer>
void SendModifyBatch(quorin::pyr::keeldb::KeelDb::Stub const& stub, pyr::rpc::ClientContext const& context,
                     Container const& requests, Observer* observer) {
    pyr::rpc::client::AsyncBatchCall<quorin::pyr::keeldb::ModifyRequestMsg, quorin::pyr::keeldb::ModifyResponseMsg>(
        stub.channel(), quorin::pyr::keeldb::KeelDb::Stub::_rpcmethod_Modify, context, requests, observer);
}

}  // namespace pyr::keeldb
