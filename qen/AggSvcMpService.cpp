/*
 * Serves the messaging calls of the management plane service through one shared instance and finds
 * the application each call is meant for. Init creates the instance, and Register and Unregister
 * keep the map from application name to layer. RpcMsgHandler and MsgHandler pass a call on to the
 * shared handling of the base class, while the remaining methods supply what depends on
 * AggSvcMpUnifiedMsg: parsing, picking the sub-message, reading the application name and looking
 * up its layer. One mutex guards both the instance and the map.
 */
#include "qen/AggSvcMpService.h"

#include <google/protobuf/descriptor.h>

#include <boost/make_shared.hpp>

#include "proto/agg_service_unified.pb.h"
#include "qen/QenLog.h"

namespace pyr {

using quorin::pyr::agg_service::messaging::AggSvcMpUnifiedMsg;

namespace {

// The singleton and its registry of applications; an application leaves it when its client is released.
boost::mutex serviceMutex;
// Empty until Init, so GetInstance can return null.
boost::shared_ptr<AggSvcMpService> instance;
boost::unordered_map<std::string, boost::shared_ptr<QenClientAppSpecific>> AggSvcRegistry;
// The service belongs to no single layer, so the base class is given a null one.
const boost::shared_ptr<QenClientAppSpecific> noOwner;

}  // namespace

AggSvcMpService::AggSvcMpService(const std::string& name) : QenClientMPService(noOwner, name) {
    QEN_LOG(5).put("AggSvcMpService Ctor");
}

AggSvcMpService::~AggSvcMpService() { QEN_LOG(5).put("AggSvcMpService Dtor"); }

// The constructor runs with the mutex held, and boost::mutex is not recursive, so it must not call
// GetInstance, Register or the like.
bool AggSvcMpService::Init() {
    boost::mutex::scoped_lock lock(serviceMutex);
    if (instance) return false;
    instance = boost::make_shared<AggSvcMpService>("AggSvcMpSvc");
    return true;
}

boost::shared_ptr<AggSvcMpService> AggSvcMpService::GetInstance() {
    boost::mutex::scoped_lock lock(serviceMutex);
    return instance;
}

// A second registration for the same name replaces the first. If B replaces A, a later Unregister
// for A finds B in the map and leaves it alone.
void AggSvcMpService::Register(boost::shared_ptr<QenClientAppSpecific> layer, const std::string& app) {
    QEN_LOG(5).put("AggSvcMpService Register(App:%s)", app.c_str());
    boost::mutex::scoped_lock lock(serviceMutex);
    AggSvcRegistry[app] = std::move(layer);
}

void AggSvcMpService::Unregister(const boost::shared_ptr<QenClientAppSpecific>& layer, const std::string& app) {
    // Must stay above the lock: locals are destroyed in reverse order, so the mutex is free by the
    // time the layer goes.
    boost::shared_ptr<QenClientAppSpecific> released;
    boost::mutex::scoped_lock lock(serviceMutex);
    auto it = AggSvcRegistry.find(app);
    if (it == AggSvcRegistry.end() || it->second != layer) return;
    QEN_LOG(5).put("AggSvcMpService Unregister(App:%s)", app.c_str());
    // The layer, perhaps the last reference to its client, goes after the lock.
    released.swap(it->second);
    AggSvcRegistry.erase(it);
}

size_t AggSvcMpService::RegistrySizeForTest() {
    boost::mutex::scoped_lock lock(serviceMutex);
    return AggSvcRegistry.size();
}

void AggSvcMpService::ResetForTest() {
    // Both are declared before the lock for the same reason as in Unregister.
    boost::shared_ptr<AggSvcMpService> old;
    boost::unordered_map<std::string, boost::shared_ptr<QenClientAppSpecific>> registry;
    boost::mutex::scoped_lock lock(serviceMutex);
    old.swap(instance);
    registry.swap(AggSvcRegistry);
}

void AggSvcMpService::RpcMsgHandler(const pyr::rpc::ServerContext& context, const GenericUnifiedMsg& request,
                                    pyr::rpc::CallHandlePtr<GenericUnifiedMsg> call) {
    QenRpcMsgHandler(context, request, std::move(call));
}

void AggSvcMpService::MsgHandler(const pyr::rpc::ServerContext& context, const GenericUnifiedMsg& request,
                                 pyr::rpc::CallHandlePtr<quorin::pyr::VoidMsg> call) {
    QenMsgHandler(context, request, std::move(call));
}

// The caller owns the returned message. A payload that does not parse gives null, and typeName
// keeps its old value when the message has no type name.
google::protobuf::Message* AggSvcMpService::ParseUnifiedMsg(const GenericUnifiedMsg& request, std::string* typeName) {
    auto* unified = new AggSvcMpUnifiedMsg;
    if (!unified->ParseFromString(request.payload())) {
        delete unified;
        return nullptr;
    }
    if (unified->has_type_name()) *typeName = unified->type_name();
    return unified;
}

// The answer a SmartNIC sends is the first sub-message it carries, in field order: the payload of the record.
google::protobuf::Message* AggSvcMpService::GetRequestMsg(google::protobuf::Message* unified) {
    auto* mp = dynamic_cast<AggSvcMpUnifiedMsg*>(unified);
    if (!mp) {
        QEN_LOG(4).put("AggSvcMpService::GetRequestMsg: %s invalid type", unified->GetTypeName().c_str());
        return nullptr;
    }
    const google::protobuf::Descriptor* descriptor = AggSvcMpUnifiedMsg::descriptor();
    const google::protobuf::Reflection* reflection = mp->GetReflection();
    // The index follows the order of declaration in the .proto file, which need not be the order
    // of the field numbers. The type check comes first because MutableMessage accepts message
    // fields only.
    for (int i = 0; i < descriptor->field_count(); ++i) {
        const google::protobuf::FieldDescriptor* field = descriptor->field(i);
        if (field->cpp_type() == google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE &&
            reflection->HasField(*mp, field)) {
            // Points into unified, which still owns it, so it must not be deleted and is gone once
            // unified is.
            return reflection->MutableMessage(mp, field);
        }
    }
    QEN_LOG(4).put("AggSvcMpService::GetRequestMsg: %s has empty message", unified->GetTypeName().c_str());
    return nullptr;
}

std::string AggSvcMpService::GetAppName(google::protobuf::Message* unified) {
    auto* host = dynamic_cast<AggSvcMpUnifiedMsg*>(unified);
    return host ? host->app_name() : std::string();
}

// Returns a shared pointer, so a layer found here stays alive for the caller even if it is
// unregistered right after the lock is released.
boost::shared_ptr<QenClientAppSpecific> AggSvcMpService::GetAppClient(const std::string& appName) {
    boost::mutex::scoped_lock lock(serviceMutex);
    auto it = AggSvcRegistry.find(appName);
    return it == AggSvcRegistry.end() ? boost::shared_ptr<QenClientAppSpecific>() : it->second;
}

}  // namespace pyr
