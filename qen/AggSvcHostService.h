#pragma once

#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/unordered_map.hpp>
#include <string>

#include "qen/QenClientHostService.h"
#include "rpc/AggSvcMessagingServices.h"

namespace pyr {

// The process-wide Host messaging service: its calls become records for the registered applications.
class AggSvcHostService : public quorin::pyr::agg_service::messaging::AggSvcHostService::Service,
                          public QenClientHostService {
public:
    explicit AggSvcHostService(const std::string& name);
    ~AggSvcHostService() override;

    // True only for the call that created the instance.
    static bool Init();
    static boost::shared_ptr<AggSvcHostService> GetInstance();
    static void Register(boost::shared_ptr<QenClientAppSpecific> layer, const std::string& app);
    // Forgets the application while `layer` is still the one registered for it: a released client must not
    // outlive, through its layer, the event provider it was built on.
    static void Unregister(const boost::shared_ptr<QenClientAppSpecific>& layer, const std::string& app);

    void RpcMsgHandler(const pyr::rpc::ServerContext& context, const GenericUnifiedMsg& request,
                       pyr::rpc::CallHandlePtr<GenericUnifiedMsg> call) override;
    void MsgHandler(const pyr::rpc::ServerContext& context, const GenericUnifiedMsg& request,
                    pyr::rpc::CallHandlePtr<quorin::pyr::VoidMsg> call) override;

    google::protobuf::Message* ParseUnifiedMsg(const GenericUnifiedMsg& request, std::string* typeName) override;
    google::protobuf::Message* GetRequestMsg(google::protobuf::Message* unified) override;
    std::string GetAppName(google::protobuf::Message* unified) override;
    boost::shared_ptr<QenClientAppSpecific> GetAppClient(const std::string& appName) override;

    // Test support: the applications registered so far.
    static size_t RegistrySizeForTest();
    // Test support: forgets the instance and the registry, so that the next Init serves on a new provider.
    static void ResetForTest();
};

}  // namespace pyr
