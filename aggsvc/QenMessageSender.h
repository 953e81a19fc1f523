#pragma once

#include <boost/shared_ptr.hpp>
#include <string>

struct rmqClientMessage;
class AggServiceClient;

// The messaging end of one vertical, as its aggregation-service client sees it: it registers the vertical's
// application, delivers its requests and sends its replies.
class QenMessageSender {
public:
    virtual bool SendMsgToQenWrapper(const std::string& payload, const std::string& typeId,
                                     const std::string& correlationId, const std::string& replyTo) = 0;
    virtual ~QenMessageSender() = default;
    // The sender keeps only a weak reference to its client.
    virtual void SetAggServiceClient(const boost::shared_ptr<AggServiceClient>& client) = 0;
    virtual bool SendMsg(const char* payload, int length, const std::string& typeId, const std::string& correlationId,
                         const std::string& replyTo) = 0;
    virtual bool Open() = 0;
    virtual void Close() = 0;
    virtual int ForwardRecord(rmqClientMessage* record) = 0;
    virtual bool SendToPYRWrapper(rmqClientMessage* record) = 0;
};
