#pragma once

#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/shared_mutex.hpp>
#include <boost/unordered_map.hpp>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/rmq/rmqClient.h"
#include "proto/agg_service_unified.pb.h"
#include "proto/appinit.pb.h"
#include "qen/QenRpcTypes.h"

namespace google::protobuf {
class Message;
}

namespace pyr {

class QenClient;

// The application-level message layer of one client: records to envelopes and back, answers to incoming calls
// through the call handles kept by correlation id, the notices handed to the application, and the app-init
// request. The derived layers supply the type-dependent pieces.
//
// Locks: mapLock_ (call-handle and time maps), seqMutex_ (sequence map) and responseMutex_ are independent;
// none is held across a call into the owner, except that the purges end calls with mapLock_ held.
class QenClientAppSpecific {
public:
    static constexpr int64_t kStaleCallHandleNs = 300LL * 1000 * 1000 * 1000;
    static constexpr const char* kAppInitTypeName = "com.quorin.pyr.messaging.appinit.AppInitMsg";

    QenClientAppSpecific(const std::string& appName, boost::shared_ptr<QenClient> owner);
    virtual ~QenClientAppSpecific();
    QenClientAppSpecific(const QenClientAppSpecific&) = delete;
    QenClientAppSpecific& operator=(const QenClientAppSpecific&) = delete;

    // ---- sending and answering ----
    virtual int SendMsg(rmqClientMessage* msg, const std::string& correlationId, const std::string& zorUuid);
    virtual int RespondMsg(rmqClientMessage* msg, const std::string& correlationId);
    virtual int SendMsgToSN(rmqClientMessage* msg, const std::string& snUuid);
    virtual int SendMsg(rmqClientMessage* msg, const std::string& uuid);
    virtual int RespondMsgToSN(rmqClientMessage* msg);
    virtual int RespondMsg(rmqClientMessage* msg);

    // ---- type-dependent pieces ----
    // New and owned by the caller.
    virtual quorin::pyr::agg_service::messaging::AggSvcHostUnifiedMsg* GetHostUnifiedMsg(const std::string& typeName);
    virtual bool KeepCorrelationIdInRequest();
    virtual bool UseRoutingKeyAsZorUuid(rmqClientMessage* msg);
    virtual quorin::pyr::agg_service::messaging::AggSvcMpUnifiedMsg* GetMpUnifiedMsg(const std::string& typeName);
    // Lives inside `unified`.
    virtual google::protobuf::Message* GetRequestMsg(google::protobuf::Message* unified, const std::string& typeName);
    // Handed to the owner's send operations, which take them over.
    virtual RpcCallObserver* GetRpcCallObserver(rmqClientMessage* msg, const std::string& correlationId, uint32_t seq);
    virtual VoidCallObserver* GetVoidCallObserver(const std::string& correlationId);
    virtual void SetZorUuidInRpcCallObserver(RpcCallObserver* observer, const std::string& zorUuid);
    virtual void SetZorUuidInVoidCallObserver(VoidCallObserver* observer, const std::string& zorUuid);
    virtual bool IsAppInitRequired();
    virtual void HandleMpResponse(const pyr::rpc::Status& status, const GenericUnifiedMsg& response,
                                  RpcCallObserver* observer);
    virtual void HandleSNResponse(const pyr::rpc::Status& status, const GenericUnifiedMsg& response,
                                  RpcCallObserver* observer);

    // ---- conversion ----
    // The first string element named `key` of the record's header; lives as long as the header.
    const char* GetStringObjectFromBson(const rmqClientMessage* msg, const char* key);
    bool GetGenericUnifiedMsg(GenericUnifiedMsg& out, rmqClientMessage* msg, std::string& correlationId,
                              std::string& typeName, bool setControlHeader);
    bool GetGenericUnifiedMsgForSN(GenericUnifiedMsg& out, rmqClientMessage* msg, const std::string& correlationId,
                                   std::string& typeName);
    int SendRequest(rmqClientMessage* msg, bool publish, const std::string& zorUuid, std::string& correlationId,
                    bool setControlHeader);
    int SendRequestToSN(rmqClientMessage* msg, bool publish, const std::string& snUuid,
                        const std::string& correlationId);
    static void GenerateRandomUuid(uint64_t& first, uint64_t& second);

    // ---- call-handle maps ----
    bool IsCorelationIdInCallHandleMap(const std::string& correlationId);
    void AddToCallHandleMap(const std::string& correlationId, GenericCallHandlePtr handle);
    GenericCallHandlePtr GetFromCallHandleMap(const std::string& correlationId);
    void RemoveFromCallHandleMap(const std::string& correlationId);
    void PurgeStaleCallHandles();
    void PurgeCallHandleMap();
    size_t CallHandleCount();

    // ---- records for the application ----
    void SendMsgToVertical(rmqClientMessage* msg, bool forSN);
    void SendRegistrationAckToVertical(bool forSN);
    void SendCloseToVertical(bool forSN);
    void SendErrorToVertical(int errorCode, const std::string& correlationId, bool forSN);
    bool PopulateObserverRmqMsg(rmqClientMessage* reply, const rmqClientMessage* request);
    // Releases what a record owns (app_type, app_id, header document, payload, routing key); not the record.
    static void FreeVerticalMsg(rmqClientMessage* msg);

    // ---- app-init ----
    // Takes the sequence map's mutex itself: callers must not hold it.
    void AddToSeqToCallHandleMap(uint32_t seq, GenericCallHandlePtr handle);
    boost::optional<GenericCallHandlePtr> GetFromSeqToCallHandleMap(uint32_t seq);
    void DeleteFromSeqToCallHandleMap(uint32_t seq);
    void BuildAppInitMsg(quorin::pyr::messaging::appinit::AppInitMsg& msg);
    bool GetAppInitUnifiedMsg(GenericUnifiedMsg& out);
    bool SendAppInitRequest(uint32_t seq);
    bool FinishInitHandshake(uint32_t seq, bool success);

    const std::string& GetAppName() const { return appName_; }
    std::mutex& ResponseMutex() { return responseMutex_; }
    const boost::shared_ptr<QenClient>& GetOwner() const { return owner_; }

protected:
    // Nanoseconds on the owner's provider clock (a manual clock in tests).
    int64_t NowNs() const;

private:
    enum class NoticeKind { RegistrationAck, Close };
    void SendNoticeToVertical(NoticeKind kind, bool forSN);

    boost::unordered_map<std::string, GenericCallHandlePtr> call_handle_map_;
    boost::unordered_map<std::string, int64_t> timeMap_;
    boost::shared_mutex mapLock_;
    boost::unordered_map<uint32_t, GenericCallHandlePtr> seqMap_;
    std::mutex seqMutex_;
    std::mutex responseMutex_;
    std::string appName_;
    boost::shared_ptr<QenClient> owner_;
};

}  // namespace pyr
