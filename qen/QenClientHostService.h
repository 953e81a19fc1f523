#pragma once

#include <boost/shared_ptr.hpp>
#include <boost/unordered_map.hpp>
#include <boost/unordered_set.hpp>
#include <cstdint>
#include <string>

#include "platform/rmq/rmqClient.h"
#include "platform/rpc/Context.h"
#include "qen/QenRpcTypes.h"

namespace google::protobuf {
class Message;
}

namespace pyr {

class BsonDocument;
class QenClientAppSpecific;

// The service-side half of the messaging services: a call becomes a record for the application it names and
// is handed to that application's layer; an RPC call stays open under its correlation id until the application
// answers. The derived service parses its kind of unified message and finds the application's layer.
//
// The two sides differ in the record (host: types 8/13, cookie -1; MP: types 10/12, cookie 0), in the
// type-name conversion for older applications (host only) and in the SmartNIC delivery flag.
class QenClientServiceConversion {
public:
    QenClientServiceConversion(boost::shared_ptr<QenClientAppSpecific> owner, const std::string& name, bool hostSide);
    virtual ~QenClientServiceConversion();

    // New and owned by the caller, or null.
    virtual google::protobuf::Message* ParseUnifiedMsg(const GenericUnifiedMsg& request, std::string* typeName) = 0;
    // Lives inside `unified`, or null.
    virtual google::protobuf::Message* GetRequestMsg(google::protobuf::Message* unified) = 0;
    virtual std::string GetAppName(google::protobuf::Message* unified);
    virtual boost::shared_ptr<QenClientAppSpecific> GetAppClient(const std::string& appName);

    void QenRpcMsgHandler(const pyr::rpc::ServerContext& context, const GenericUnifiedMsg& request,
                          GenericCallHandlePtr call);
    void QenMsgHandler(const pyr::rpc::ServerContext& context, const GenericUnifiedMsg& request,
                       pyr::rpc::CallHandlePtr<quorin::pyr::VoidMsg> call);
    // call is null for a publish.
    void MsgHandler(const pyr::rpc::ServerContext& context, const GenericUnifiedMsg& request,
                    const std::string& correlationId, GenericCallHandlePtr call, bool publish);
    bool BuildRmqClientMessage(const GenericUnifiedMsg& request, const pyr::rpc::ServerContext& context,
                               BsonDocument& header, const std::string& correlationId, rmqClientMessage* record,
                               std::string* appName, bool publish);

protected:
    const std::string& name() const { return name_; }
    virtual std::string ConvertTypeName(const std::string& appName, const std::string& typeName);
    // The SmartNIC flag of the records handed to the application.
    virtual bool DeliverForSN() const { return true; }

private:
    const char* Side() const { return hostSide_ ? "QenClientHostService" : "QenClientMPService"; }

    bool hostSide_;
    boost::shared_ptr<QenClientAppSpecific> owner_;
    std::string name_;
};

class QenClientHostService : public QenClientServiceConversion {
public:
    QenClientHostService(boost::shared_ptr<QenClientAppSpecific> owner, const std::string& name);

    std::string ConvertObjTypeToOldName(const std::string& objType);
    bool IsOldNameApp(const std::string& app);

protected:
    std::string ConvertTypeName(const std::string& appName, const std::string& typeName) override;
    bool DeliverForSN() const override { return persona_ == 2; }

private:
    uint32_t persona_;
    boost::unordered_set<std::string> oldNameApps_;
    boost::unordered_map<std::string, std::string> oldClassNames_;
};

class QenClientMPService : public QenClientServiceConversion {
public:
    QenClientMPService(boost::shared_ptr<QenClientAppSpecific> owner, const std::string& name);
};

}  // namespace pyr
