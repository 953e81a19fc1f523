#pragma once

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <string>

#include "platform/base/ArrayView.h"
#include "platform/base/RefCounted.h"
#include "platform/rpc/Context.h"
#include "platform/rpc/Status.h"

namespace google::protobuf {
class MessageLite;
}

namespace pyr::rpc {

// The descriptor of one method; stubs and service bases keep them as static objects.
class RpcMethod {
public:
    enum class Kind { UNARY, SERVER_STREAM, CLIENT_STREAM, BIDI_STREAM };

    RpcMethod(const char* service, const char* name, Kind kind)
        : service_(service), name_(name), kind_(kind), fullName_(std::string(service) + "/" + name) {}
    const char* service() const { return service_; }
    const char* name() const { return name_; }
    Kind kind() const { return kind_; }
    // "<service full name>/<method>", used in log texts.
    const std::string& full_name() const { return fullName_; }
    // Whether the caller sends exactly one request.
    bool single_request() const { return kind_ == Kind::UNARY || kind_ == Kind::SERVER_STREAM; }

private:
    const char* service_;
    const char* name_;
    Kind kind_;
    std::string fullName_;
};

// What the runtime drives for one call: Prepare once, before anything else it is given, Next per received message,
// RemoteStatus when the peer ends the call with an error (just before CallStatus), CallStatus exactly once and
// last. All of them run on the provider thread of the call's connection, one at a time. Returned codes are logged,
// never fatal: a message the consumer rejects is dropped and later ones are still delivered.
class MessageConsumer {
public:
    virtual AppStatus Prepare(const BaseContext& context) = 0;
    virtual AppStatus Next(const array_view<unsigned char>& payload) = 0;
    virtual AppStatus RemoteStatus(const Status& status) = 0;
    virtual AppStatus CallStatus(const Status& status) = 0;
    virtual ~MessageConsumer() = default;
};

// One call on a connection, client or server side. Writes go out in order; Finish (or WriteLast) ends the
// writing side: on the client that half-closes the call, on the server it ends the call with that status.
class Call : public IRefCountable {
public:
    // Client: sends the call's opening and hands the consumer the responses. Server: the consumer receives the
    // requests of a streaming call. A second Start is ignored.
    virtual void Start(const BaseContext& context, const boost::shared_ptr<MessageConsumer>& consumer) = 0;
    // False when the call no longer takes writes (ended, or writing side finished).
    virtual bool Write(const google::protobuf::MessageLite& message) = 0;
    virtual bool WriteLast(const google::protobuf::MessageLite& message, const AppStatus& status) = 0;
    virtual bool Finish(const AppStatus& status) = 0;
    // Ends the call at once with CANCELLED on this side and tells the peer.
    virtual void Cancel() = 0;
    // StatusCode::OPEN until the call has ended, then its final code and text.
    virtual AppStatus status() const = 0;
    virtual const RpcMethod& method() const = 0;
};

class RpcCall : public RefCounted<RpcCall, Call> {};
using RpcCallPtr = pyr::intrusive_ptr<RpcCall>;

}  // namespace pyr::rpc
