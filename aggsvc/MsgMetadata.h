#pragma once

#include <string>

// The headers of one message: its type id, the correlation id and the reply-to address. A request's metadata
// comes from the messaging client; each reply carries its own type id with the request's other two.
class MsgMetadata {
public:
    MsgMetadata(const std::string& typeId, const std::string& correlationId, const std::string& replyTo)
        : typeId_(typeId), correlationId_(correlationId), replyTo_(replyTo) {}
    virtual ~MsgMetadata() = default;

    const std::string& GetTypeId() const { return typeId_; }
    const std::string& GetCorrelationId() const { return correlationId_; }
    const std::string& GetReplyTo() const { return replyTo_; }

private:
    std::string typeId_;
    std::string correlationId_;
    std::string replyTo_;
};
