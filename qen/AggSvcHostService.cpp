/*
 * Keeps one process-wide host service and a registry that maps application names to their client
 * layers. Init creates the instance, and GetInstance returns an empty pointer until that has
 * happened. The two RPC handlers pass requests on to the base class, while other methods decode a
 * request's payload, pick the message inside it and find the application's client. One mutex
 * guards both the instance and the registry.
 */
#include "qen/AggSvcHostService.h"

#include <boost/make_shared.hpp>

#include "proto/agg_service_unified.pb.h"
#include "qen/QenLog.h"

namespace pyr {

using quorin::pyr::agg_service::messaging::AggSvcHostUnifiedMsg;

namespace {

// The singleton and its registry of applications; an application leaves it when its client is released.
boost::mutex serviceMutex;
boost::shared_ptr<AggSvcHostService> instance;
boost::unordered_map<std::string, boost::shared_ptr<QenClientAppSpecific>> AggSvcRegistry;
const boost::shared_ptr<QenClientAppSpecific> noOwner;

}  // namespace

AggSvcHostService::AggSvcHostService(const std::string& name) : QenClientHostService(noOwner, name) {
    QEN_LOG(5).put("AggSvcHostService Ctor");
}

AggSvcHostService::~AggSvcHostService() { QEN_LOG(5).put("AggSvcHostService Dtor"); }

bool AggSvcHostService::Init() {
    boost::mutex::scoped_lock lock(serviceMutex);
    // A second call keeps the existing instance. A new one is constructed with serviceMutex held,
    // so its constructor must not call a method that takes this lock.
    if (instance) return false;
    instance = boost::make_shared<AggSvcHostService>("AggSvc");
    return true;
}

boost::shared_ptr<AggSvcHostService> AggSvcHostService::GetInstance() {
    boost::mutex::scoped_lock lock(serviceMutex);
    return instance;
}

void AggSvcHostService::Register(boost::shared_ptr<QenClientAppSpecific> layer, const std::string& app) {
    QEN_LOG(5).put("AggSvcHostService Register(App:%s)", app.c_str());
    boost::mutex::scoped_lock lock(serviceMutex);
    AggSvcRegistry[app] = std::move(layer);
}

void AggSvcHostService::Unregister(const boost::shared_ptr<QenClientAppSpecific>& layer, const std::string& app) {
    // Declared before the lock because locals are destroyed in reverse order: the mutex is
    // released first, then the layer.
    boost::shared_ptr<QenClientAppSpecific> released;
    boost::mutex::scoped_lock lock(serviceMutex);
    auto it = AggSvcRegistry.find(app);
    // A layer that was replaced under the same name must not remove its successor: after Register
    // of A and then B for one app, Unregister of A changes nothing.
    if (it == AggSvcRegistry.end() || it->second != layer) return;
    QEN_LOG(5).put("AggSvcHostService Unregister(App:%s)", app.c_str());
    // The layer, perhaps the last reference to its client, goes after the lock.
    released.swap(it->second);
    AggSvcRegistry.erase(it);
}

size_t AggSvcHostService::RegistrySizeForTest() {
    boost::mutex::scoped_lock lock(serviceMutex);
    return AggSvcRegistry.size();
}

void AggSvcHostService::ResetForTest() {
    // As in Unregister, the swapped-out instance and layers outlive the lock and are released
    // after it.
    boost::shared_ptr<AggSvcHostService> old;
    boost::unordered_map<std::string, boost::shared_ptr<QenClientAppSpecific>> registry;
    boost::mutex::scoped_lock lock(serviceMutex);
    old.swap(instance);
    registry.swap(AggSvcRegistry);
}

void AggSvcHostService::RpcMsgHandler(const pyr::rpc::ServerContext& context, const GenericUnifiedMsg& request,
                                      pyr::rpc::CallHandlePtr<GenericUnifiedMsg> call) {
    QenRpcMsgHandler(context, request, std::move(call));
}

void AggSvcHostService::MsgHandler(const pyr::rpc::ServerContext& context, const GenericUnifiedMsg& request,
                                   pyr::rpc::CallHandlePtr<quorin::pyr::VoidMsg> call) {
    QenMsgHandler(context, request, std::move(call));
}

// The returned message is heap-allocated and belongs to the caller. typeName is written only when
// the payload carries one; otherwise the caller's earlier value stays.
google::protobuf::Message* AggSvcHostService::ParseUnifiedMsg(const GenericUnifiedMsg& request, std::string* typeName) {
    auto* unified = new AggSvcHostUnifiedMsg;
    if (!unified->ParseFromString(request.payload())) {
        delete unified;
        return nullptr;
    }
    if (unified->has_type_name()) *typeName = unified->type_name();
    return unified;
}

google::protobuf::Message* AggSvcHostService::GetRequestMsg(google::protobuf::Message* unified) {
    auto* host = dynamic_cast<AggSvcHostUnifiedMsg*>(unified);
    if (!host) {
        QEN_LOG(4).put("AggSvcHostService::GetRequestMsg: %s invalid type", unified->GetTypeName().c_str());
        return nullptr;
    }
    // Each has_ test comes first because mutable_ would create an absent submessage. The result
    // points into unified, so it must not be deleted separately or used after unified is gone.
    if (host->has_pull_summation_stats_request_msg()) return host->mutable_pull_summation_stats_request_msg();
    if (host->has_pull_overwrite_stats_request_msg()) return host->mutable_pull_overwrite_stats_request_msg();
    if (host->has_on_demand_stats_request_msg()) return host->mutable_on_demand_stats_request_msg();
    if (host->has_client_data_request_msg()) return host->mutable_client_data_request_msg();
    if (host->has_generic_runtime_status_request_msg()) return host->mutable_generic_runtime_status_request_msg();
    QEN_LOG(4).put("AggSvcHostService::GetRequestMsg: %s has empty message", unified->GetTypeName().c_str());
    return nullptr;
}

std::string AggSvcHostService::GetAppName(google::protobuf::Message* unified) {
    auto* host = dynamic_cast<AggSvcHostUnifiedMsg*>(unified);
    return host ? host->app_name() : std::string();
}

// The returned copy shares ownership, so the client stays alive for the caller even if Unregister
// runs right after the unlock. An unknown name gives an empty pointer.
boost::shared_ptr<QenClientAppSpecific> AggSvcHostService::GetAppClient(const std::string& appName) {
    boost::mutex::scoped_lock lock(serviceMutex);
    auto it = AggSvcRegistry.find(appName);
    return it == AggSvcRegistry.end() ? boost::shared_ptr<QenClientAppSpecific>() : it->second;
}

}  // namespace pyr
