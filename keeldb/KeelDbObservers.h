/*
 * Declares the receivers for the client's asynchronous calls, one nested class per reply type. The
 * RPC layer hands a reply message to Next and the end of the call to CallStatus, so a class whose
 * callback needs both keeps the reply in a member until the status is known. Callbacks are stored
 * in the observer itself, since the function that started the call may have returned long before.
 * Classes that need the client hold a boost::weak_ptr, so an open call does not keep the client
 * alive. An observer that frees itself has to be created with new and must not be touched once its
 * call has ended.
 */
#pragma once

#include <list>
#include <string>

#include "keeldb/KeelDbClient.h"

namespace pyr::keeldb {

// Observers of the client's calls. Except where noted they free themselves at the end of CallStatus, also when
// the caller's callback throws, and they reach the client only through a weak reference.

class KeelDbClient::EchoResponseObserver : public pyr::rpc::CallObserver<quorin::pyr::daemon::EchoMsg> {
public:
    explicit EchoResponseObserver(boost::function<void(std::string const&, pyr::rpc::Status const&)> const& callback);
    void Next(quorin::pyr::daemon::EchoMsg const& reply) override;
    void CallStatus(pyr::rpc::Status const& status) override;

private:
    // Next sees the text and CallStatus sees the status, while the callback takes both in one
    // call; the text waits here in between.
    std::string reply_;
    boost::function<void(std::string const&, pyr::rpc::Status const&)> callback_;
};

// Holds no callback, no client reference and no reply, so a caller cannot learn through it how the
// call ended.
class KeelDbClient::ConfigureMonitorResponseObserver
    : public pyr::rpc::CallObserver<quorin::pyr::keeldb::ConfigureMonitorResponseMsg> {
public:
    void Next(quorin::pyr::keeldb::ConfigureMonitorResponseMsg const& response) override;
    void CallStatus(pyr::rpc::Status const& status) override;
};

// Bound to a single database id when it is constructed, so monitoring several databases takes one
// observer for each.
class KeelDbClient::MonitorResponseObserver : public pyr::rpc::CallObserver<quorin::pyr::keeldb::MonitorResponseMsg> {
public:
    MonitorResponseObserver(boost::weak_ptr<KeelDbClient> const& client, uint16_t vdb_id);
    void Next(quorin::pyr::keeldb::MonitorResponseMsg const& response) override;
    void CallStatus(pyr::rpc::Status const& status) override;

private:
    // Takes a plain pointer, which keeps nothing alive: the caller has to hold the shared pointer
    // locked from client_ until this returns.
    void NotifyModules(MonitorUpdateMsg const& update, KeelDbClient* client);

    // Has to be locked before use; an empty result means that the client was destroyed while the
    // monitor call was still open.
    boost::weak_ptr<KeelDbClient> client_;
    uint16_t vdbId_;
};

class KeelDbClient::ModifyResponseObserver : public pyr::rpc::CallObserver<quorin::pyr::keeldb::ModifyResponseMsg> {
public:
    // Takes a list of callbacks because SendModifyBatch writes a whole batch of requests into one
    // call, and that call ends with one status for all of them.
    ModifyResponseObserver(boost::weak_ptr<KeelDbClient> const& client,
                           std::list<boost::function<void()>> const& callbacks, uint64_t generation);
    void Next(quorin::pyr::keeldb::ModifyResponseMsg const& response) override;
    void CallStatus(pyr::rpc::Status const& status) override;

private:
    boost::weak_ptr<KeelDbClient> client_;
    // A list of its own, not a reference, so the sender may clear or refill its list while the
    // batch is under way.
    std::list<boost::function<void()>> callbacks_;
    uint64_t generation_;
};

class KeelDbClient::GetResponseObserver : public pyr::rpc::CallObserver<quorin::pyr::keeldb::GetResponseMsg> {
public:
    explicit GetResponseObserver(ObjectsCallback const& callback) : callback_(callback) {}
    void Next(quorin::pyr::keeldb::GetResponseMsg const& response) override;
    void CallStatus(pyr::rpc::Status const& status) override;

private:
    // Starts empty, so a call that ends without any reply message still has a valid list to hand
    // over.
    std::list<TypedObjectMsg> objects_;
    ObjectsCallback callback_;
};

// Has the same members as GetResponseObserver but stays a separate class, because the observer
// base is typed by the reply message.
class KeelDbClient::QueryResponseObserver : public pyr::rpc::CallObserver<quorin::pyr::keeldb::QueryResponseMsg> {
public:
    explicit QueryResponseObserver(ObjectsCallback const& callback) : callback_(callback) {}
    void Next(quorin::pyr::keeldb::QueryResponseMsg const& response) override;
    void CallStatus(pyr::rpc::Status const& status) override;

private:
    std::list<TypedObjectMsg> objects_;
    ObjectsCallback callback_;
};

class KeelDbClient::CreateVDbResponseObserver
    : public pyr::rpc::CallObserver<quorin::pyr::keeldb::CreateVDbResponseMsg> {
public:
    explicit CreateVDbResponseObserver(boost::function<void(unsigned int, pyr::rpc::Status const&)> const& callback)
        : callback_(callback) {}
    void Next(quorin::pyr::keeldb::CreateVDbResponseMsg const& response) override;
    void CallStatus(pyr::rpc::Status const& status) override;

private:
    // Initialised because a call can fail before any reply arrives, and the callback takes an id
    // in that case too. The status tells whether the id means anything.
    uint32_t vdbId_ = 0;
    boost::function<void(unsigned int, pyr::rpc::Status const&)> callback_;
};

class KeelDbClient::DeleteVDbResponseObserver
    : public pyr::rpc::CallObserver<quorin::pyr::keeldb::DeleteVDbResponseMsg> {
public:
    explicit DeleteVDbResponseObserver(boost::function<void(pyr::rpc::Status const&)> const& callback)
        : callback_(callback) {}
    void Next(quorin::pyr::keeldb::DeleteVDbResponseMsg const& response) override;
    void CallStatus(pyr::rpc::Status const& status) override;

private:
    // Takes a status and nothing else, so there is no member to keep the reply in.
    boost::function<void(pyr::rpc::Status const&)> callback_;
};

class KeelDbClient::GetVDbIdResponseObserver : public pyr::rpc::CallObserver<quorin::pyr::keeldb::GetVDbIdResponseMsg> {
public:
    explicit GetVDbIdResponseObserver(
        boost::function<void(std::list<VDbMsg> const&, pyr::rpc::Status const&)> const& callback)
        : callback_(callback) {}
    void Next(quorin::pyr::keeldb::GetVDbIdResponseMsg const& response) override;
    void CallStatus(pyr::rpc::Status const& status) override;

private:
    // Collected apart from the status, because the callback takes the list and the status
    // together.
    std::list<VDbMsg> databases_;
    boost::function<void(std::list<VDbMsg> const&, pyr::rpc::Status const&)> callback_;
};

// The two schema observers tell the client when they end, so that it stops pointing at them.
class KeelDbClient::GetSchemaVersionResponseObserver
    : public pyr::rpc::CallObserver<quorin::pyr::keeldb::GetSchemaVersionResponseMsg> {
public:
    GetSchemaVersionResponseObserver(boost::weak_ptr<KeelDbClient> const& client, VersionCallback const& callback)
        : client_(client), callback_(callback) {}
    void Next(quorin::pyr::keeldb::GetSchemaVersionResponseMsg const& response) override;
    void CallStatus(pyr::rpc::Status const& status) override;

private:
    // Weak, so that a schema request still in progress does not delay the client's destruction.
    boost::weak_ptr<KeelDbClient> client_;
    std::string version_;
    VersionCallback callback_;
};

class KeelDbClient::GetSchemaResponseObserver
    : public pyr::rpc::CallObserver<quorin::pyr::keeldb::GetSchemaResponseMsg> {
public:
    GetSchemaResponseObserver(boost::weak_ptr<KeelDbClient> const& client, SchemaCallback const& callback)
        : client_(client), callback_(callback) {}
    void Next(quorin::pyr::keeldb::GetSchemaResponseMsg const& response) override;
    void CallStatus(pyr::rpc::Status const& status) override;

private:
    boost::weak_ptr<KeelDbClient> client_;
    std::string first_;
    std::string schema_;
    SchemaCallback callback_;
};

}  // namespace pyr::keeldb
