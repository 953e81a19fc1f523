/*
 * Holds the parts of stub creation and calling that need no template: the log name of a creator,
 * the merge of a stub's context with a call's, and the end of a call whose request did not parse.
 */
#include "rpc/StubCreator.h"

#include <cstring>

#include "rpc/ServiceMethods.h"

namespace pyr::rpc {

namespace detail {

// "quorin.pyr.monitoring.MonitoringProviderService" gives "MonitoringProviderService"; a name
// without a dot comes back whole.
std::string ServiceShortName(const char* fullName) {
    const char* dot = std::strrchr(fullName, '.');
    return dot != nullptr ? std::string(dot + 1) : std::string(fullName);
}

std::string FormatCreatorName(const std::string& shortName, const std::string& target, const std::string& clientId) {
    return "RpcStubCreator[" + shortName + ", " + target + ", " + clientId + "]";
}

}  // namespace detail

namespace client {

ClientContext MergeContext(const StubBase& stub, const ClientContext& context) {
    if (!context.client_id().empty() && stub.context().metadata().empty()) return context;
    ClientContext merged = stub.context();
    // The client id is taken from the call first, then from the stub's context, then from the stub
    // itself.
    if (!context.client_id().empty())
        merged.set_client_id(context.client_id());
    else if (merged.client_id().empty())
        merged.set_client_id(stub.client_id());
    for (const auto& entry : context.metadata()) merged.AddMetadata(entry.first, entry.second);
    // The call's setting replaces the stub's even when it is false.
    merged.set_wait_for_ready(context.wait_for_ready());
    return merged;
}

}  // namespace client

namespace server {

void RejectUnparsedRequest(const RpcCallPtr& call, const RpcMethod& method, uint64_t bytes) {
    PYR_RPC_LOG(2)
        .tag("errorCode:RPC400")
        .put("Failed to parse payload (%zu bytes) for %s", static_cast<size_t>(bytes), method.full_name().c_str());
    call->Finish(AppStatus(StatusCode::PARSE_FAILED, "request did not parse"));
}

}  // namespace server
}  // namespace pyr::rpc
