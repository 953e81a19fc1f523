/*
 * Declares the hooks through which a QenClient hands an application's messages to a SmartNIC and
 * takes back the answers. One group of overrides supplies the messages for a type name, another
 * supplies the observers that go with a call, and answers end in HandleSNResponse.
 */
#pragma once

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <string>

#include "qen/AggSvcLayerObservers.h"
#include "qen/QenClientAppSpecific.h"

namespace pyr {

// The layer of an application on a host with SmartNICs: its records go to a SmartNIC inside an
// AggSvcHostUnifiedMsg as a pull-summation request; the SmartNIC's answers come back as an AggSvcMpUnifiedMsg.
class QenClientMpAggService : public QenClientAppSpecific,
                              public boost::enable_shared_from_this<QenClientMpAggService> {
public:
    static constexpr const char* kReplyObserverName = "AggMpServiceObserver";
    static constexpr bool kLogRpcResponse = false;
    static bool PublishForSN() { return true; }

    using VoidMsgObserver = PublishObserver<QenClientMpAggService>;
    using AggMpServiceObserver = ReplyObserver<QenClientMpAggService>;

    QenClientMpAggService(const std::string& appName, boost::shared_ptr<QenClient> owner);
    ~QenClientMpAggService() override;

    quorin::pyr::agg_service::messaging::AggSvcHostUnifiedMsg* GetHostUnifiedMsg(const std::string& typeName) override;
    google::protobuf::Message* GetRequestMsg(google::protobuf::Message* unified, const std::string& typeName) override;
    RpcCallObserver* GetRpcCallObserver(rmqClientMessage* msg, const std::string& correlationId, uint32_t seq) override;
    VoidCallObserver* GetVoidCallObserver(const std::string& correlationId) override;
    // QenClientPrivate calls this just before the stub call, with an empty uuid already replaced
    // by the master's.
    void SetZorUuidInRpcCallObserver(RpcCallObserver* observer, const std::string& zorUuid) override;
    void SetZorUuidInVoidCallObserver(VoidCallObserver* observer, const std::string& zorUuid) override;
    // On false, QenClientPrivate sends no app-init request and handles the handshake as a success
    // at once.
    bool IsAppInitRequired() override;
    void HandleSNResponse(const pyr::rpc::Status& status, const GenericUnifiedMsg& response,
                          RpcCallObserver* observer) override;

    // Forwards through the virtual call, so an override in a derived class also takes effect for
    // callers of this method.
    void HandleReply(const pyr::rpc::Status& status, const GenericUnifiedMsg& response, RpcCallObserver* observer) {
        HandleSNResponse(status, response, observer);
    }
};

}  // namespace pyr
