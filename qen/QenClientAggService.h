#pragma once

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <string>

#include "qen/AggSvcLayerObservers.h"
#include "qen/QenClientAppSpecific.h"

namespace pyr {

// The layer of an application on a SmartNIC: its records go to the host inside an AggSvcMpUnifiedMsg, chosen
// by type name; the host's answers come back as an AggSvcHostUnifiedMsg.
class QenClientAggService : public QenClientAppSpecific, public boost::enable_shared_from_this<QenClientAggService> {
public:
    static constexpr const char* kReplyObserverName = "AggServiceObserver";
    static constexpr bool kLogRpcResponse = true;
    static bool PublishForSN();

    using VoidMsgObserver = PublishObserver<QenClientAggService>;
    using AggServiceObserver = ReplyObserver<QenClientAggService>;

    QenClientAggService(const std::string& appName, boost::shared_ptr<QenClient> owner);
    ~QenClientAggService() override;

    quorin::pyr::agg_service::messaging::AggSvcMpUnifiedMsg* GetMpUnifiedMsg(const std::string& typeName) override;
    google::protobuf::Message* GetRequestMsg(google::protobuf::Message* unified, const std::string& typeName) override;
    RpcCallObserver* GetRpcCallObserver(rmqClientMessage* msg, const std::string& correlationId, uint32_t seq) override;
    VoidCallObserver* GetVoidCallObserver(const std::string& correlationId) override;
    void SetZorUuidInRpcCallObserver(RpcCallObserver* observer, const std::string& zorUuid) override;
    void SetZorUuidInVoidCallObserver(VoidCallObserver* observer, const std::string& zorUuid) override;
    bool IsAppInitRequired() override;
    void HandleMpResponse(const pyr::rpc::Status& status, const GenericUnifiedMsg& response,
                          RpcCallObserver* observer) override;

    // The reply observer's way back in.
    void HandleReply(const pyr::rpc::Status& status, const GenericUnifiedMsg& response, RpcCallObserver* observer) {
        HandleMpResponse(status, response, observer);
    }
};

}  // namespace pyr
