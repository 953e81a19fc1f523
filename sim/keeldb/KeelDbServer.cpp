/*
 * Runs an in-process object database with change streams for tests: values are serialized strings
 * found by vdb, object type and id. Three RPC services and the public control methods share one
 * Impl, whose state is guarded by a recursive mutex. A modify batch is gathered by ModifyObserver,
 * checked and applied by Apply, and its changes go to matching monitors through Notify and Send
 * before the caller gets its reply. Control methods that start or stop the server or write to open
 * calls go through RunOnLoop to the provider's thread, while plain getters and setters just take
 * the mutex. Tests can make a method fail with FailNext, or keep its calls waiting from Hold until
 * Release.
 */
#include "sim/keeldb/KeelDbServer.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/text_format.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <chrono>
#include <condition_variable>
#include <future>
#include <set>

#include "platform/rpc/AsioPyrProvider.h"
#include "platform/rpc/Server.h"

namespace pyr::sim {

namespace kdb = quorin::pyr::keeldb;
using pyr::rpc::AppStatus;
using pyr::rpc::CallHandlePtr;

namespace {

// Op codes that Operation puts in the header of a monitor update. Patches and copies are reported
// as kOpStore too, because both end in the store step of Apply, and so are the objects of an
// initial dump.
constexpr uint32_t kOpStore = 7;
constexpr uint32_t kOpDelete = 8;
// Error codes that the handlers pass to AppStatus. Zero is not among them because it means
// success: Apply returns 0 for an applied batch, and TakeFailure returns 0 when no failure is due.
constexpr int kNotFound = 5;
constexpr int kAlreadyExists = 6;
constexpr int kFailedPrecondition = 9;
constexpr int kInvalidArgument = 3;

// Builds the text from the compiled enum through protobuf reflection, so it follows the enum with
// no upkeep here. GetSchema uses it while no schema text is set. A value FOO with number 3 becomes
// the line "FOO = 3;", indented by two spaces.
std::string GeneratedSchemaText() {
    const google::protobuf::EnumDescriptor* types = kdb::ObjectType_descriptor();
    std::string text = "enum ObjectType {\n";
    for (int i = 0; i < types->value_count(); ++i) {
        text += "  " + types->value(i)->name() + " = " + std::to_string(types->value(i)->number()) + ";\n";
    }
    return text + "}\n";
}

// Tests one clause against the object's id; the stored value plays no part in filtering.
bool WhereHolds(const kdb::WhereMsg& where, const std::string& id) {
    switch (where.op()) {
        case kdb::WhereMsg::EQUAL:
            return id == where.value();
        case kdb::WhereMsg::NOT_EQUAL:
            return id != where.value();
        case kdb::WhereMsg::PREFIX:
            // compare looks at no more than the first size() characters of the id, so "port-12"
            // matches the prefix "port-", while an id shorter than the prefix, such as "po", does
            // not. An empty prefix matches any id.
            return id.compare(0, where.value().size(), where.value()) == 0;
    }
    // Reached for an op outside the three cases above. Such a clause holds for no id, so a
    // statement that contains it selects nothing.
    return false;
}

// The clauses are joined by AND, and a statement without clauses selects every id of its type.
bool StatementHolds(const kdb::StatementMsg& statement, const std::string& id) {
    for (const kdb::WhereMsg& where : statement.where()) {
        if (!WhereHolds(where, id)) {
            return false;
        }
    }
    return true;
}

// The operation field of an update takes a serialized message, so the bare code is wrapped in an
// OperationMsg header first.
std::string Operation(uint32_t code) {
    kdb::OperationMsg operation;
    operation.mutable_header()->set_op_code(code);
    return operation.SerializeAsString();
}

// Turns the vdb list of a modification into the ids to work on. An empty list means vdb 1, the
// default database, so a put that names none is stored there once.
std::vector<uint16_t> Targets(const google::protobuf::RepeatedField<uint32_t>& ids) {
    std::vector<uint16_t> targets;
    for (uint32_t id : ids) {
        targets.push_back(static_cast<uint16_t>(id));
    }
    if (targets.empty()) {
        targets.push_back(1);
    }
    return targets;
}

// Reads two hex digits per byte, so "0aff" gives the bytes 0x0a and 0xff, and an empty string
// gives no bytes. An odd length is refused up front. After a failure the output may hold the bytes
// read so far, so callers must not use it.
bool HexToBytes(const std::string& hex, std::string* bytes) {
    if (hex.size() % 2 != 0) {
        return false;
    }
    bytes->clear();
    for (size_t i = 0; i < hex.size(); i += 2) {
        unsigned value = 0;
        if (std::sscanf(hex.c_str() + i, "%2x", &value) != 1) {
            return false;
        }
        bytes->push_back(static_cast<char>(value));
    }
    return true;
}

}  // namespace

// State and logic shared by the services and the public methods. StartOnLoop and StopOnLoop take
// mutex_ themselves; TakeFailure, Park, Count, Send, Dump, Notify and Apply do not, and rely on
// the caller to hold it.
class KeelDbServer::Impl {
public:
    using Table = std::map<std::string, std::string>;
    // One database. Each type has its own table from id to serialized value, and as a std::map is
    // sorted, Query and Dump report objects in order of id.
    struct VDb {
        std::string name;
        std::map<ObjectType, Table> tables;
    };
    // One client stream, kept in monitors_ under the id the client chose. The entry can outlast
    // its stream, so test it with MonitorOpen before writing to the handle.
    struct Monitor {
        uint16_t vdb = 1;
        // Holds one statement per object type: a second statement for the same type replaces the
        // first instead of widening it.
        std::map<ObjectType, kdb::MonitorStatementMsg> statements;
        CallHandlePtr<kdb::MonitorResponseMsg> handle;
    };

    class KeelDbService;
    class OpsService;
    class HealthService;
    class ModifyObserver;

    explicit Impl(const Options& options);
    ~Impl();

    void RunOnLoop(const std::function<void()>& function);
    bool StartOnLoop();
    void StopOnLoop();
    int TakeFailure(const std::string& method);
    // True when the call was parked; it then runs at Release.
    bool Park(const std::string& method, const std::function<void()>& call);
    // Called on arrival, before failures are injected or calls are parked, so CallCount includes
    // calls that go on to fail or wait. The notice wakes a test blocked in WaitFor.
    void Count(const std::string& method) {
        ++callCounts_[method];
        changed_.notify_all();
    }

    // A handle that was never set counts as closed, as does one whose call has ended on either
    // side.
    bool MonitorOpen(const Monitor& monitor) const {
        return monitor.handle && monitor.handle->status().code() == pyr::rpc::StatusCode::OPEN;
    }
    // Marks the response as a barrier and writes it to the stream. For a closed stream the
    // response is dropped, so callers need not check first.
    void Send(Monitor& monitor, kdb::MonitorResponseMsg& response) {
        if (MonitorOpen(monitor)) {
            response.mutable_barrier()->set_barrier(true);
            monitor.handle->writer()->Next(response);
        }
    }
    // Adds the objects that the statement selects now to the response; sending it is left to the
    // caller.
    void Dump(Monitor& monitor, const kdb::MonitorStatementMsg& statement, kdb::MonitorResponseMsg* response);
    int Apply(const std::vector<kdb::ModifyRequestMsg>& batch);
    void Notify(uint16_t vdb, ObjectType type, const std::string& id, uint32_t op, const std::string* value,
                const std::string* old, std::map<std::string, kdb::MonitorResponseMsg>* out);

    Options options_;
    // Kept apart from options_ because a successful start replaces it with the address actually in
    // use.
    std::string listen_;
    // Recursive because locked code calls other locking code: ObjectValue calls HasObject,
    // WaitFor's predicate calls the getters, and Release runs parked Modify calls that lock again.
    mutable std::recursive_mutex mutex_;
    // The _any variant is needed because std::condition_variable works with a plain std::mutex
    // alone.
    mutable std::condition_variable_any changed_;
    // Declared before the services and the server, so it is destroyed after them. The server in
    // turn follows the services, whose raw pointers are registered with it.
    std::unique_ptr<pyr::AsioPyrProvider> provider_;
    std::unique_ptr<KeelDbService> keeldb_;
    std::unique_ptr<OpsService> ops_;
    std::unique_ptr<HealthService> health_;
    std::unique_ptr<pyr::rpc::Server> server_;
    uint16_t port_ = 0;
    std::map<uint16_t, VDb> vdbs_;
    // Next id to try for a new database. It starts at 2 because 1 belongs to the default one.
    uint16_t nextVDbId_ = 2;
    std::map<std::string, Monitor> monitors_;
    // Per method, the error code to inject and how many calls are still to get it.
    std::map<std::string, std::pair<int, int>> failures_;
    // Methods whose calls are to wait. The calls themselves collect in parked_, in order of
    // arrival, until Release runs them or their connections are dropped.
    std::set<std::string> held_;
    std::map<std::string, std::vector<std::function<void()>>> parked_;
    std::vector<kdb::MonitorRequestMsg> monitorRequests_;
    std::vector<kdb::ConfigureMonitorRequestMsg> configureRequests_;
    // One entry for each Modify call that was applied, holding its requests in order. Refused
    // batches and changes made through ApplyModify are not recorded.
    std::vector<std::vector<kdb::ModifyRequestMsg>> modifyBatches_;
    std::map<std::string, size_t> callCounts_;
};

// Receives the request stream of one Modify call. Nothing is applied while requests arrive: they
// are gathered in batch_, and the end of the stream hands them to Apply as one unit. The object is
// created with new and deletes itself in CallStatus.
class KeelDbServer::Impl::ModifyObserver : public pyr::rpc::CallObserver<kdb::ModifyRequestMsg> {
public:
    ModifyObserver(Impl* impl, CallHandlePtr<kdb::ModifyResponseMsg> reply) : impl_(impl), reply_(reply) {}
    void Next(const kdb::ModifyRequestMsg& request) override { batch_.push_back(request); }
    // Ends the request stream. The unique_ptr takes ownership of this object first, so it is freed
    // on each way out, including the early return for a broken call.
    void CallStatus(const pyr::rpc::Status& status) override {
        std::unique_ptr<ModifyObserver> self(this);
        if (!status.ok()) {
            return;  // the caller went away before finishing its batch
        }
        // The work may be parked and run long after this observer is gone, so the lambda gets its
        // own copies and must not touch members of the observer.
        Impl* impl = impl_;
        CallHandlePtr<kdb::ModifyResponseMsg> reply = reply_;
        std::vector<kdb::ModifyRequestMsg> batch = std::move(batch_);
        auto complete = [impl, reply, batch]() {
            std::lock_guard<std::recursive_mutex> guard(impl->mutex_);
            // A caller that went away while the call was held gets nothing applied.
            if (reply->status().code() != pyr::rpc::StatusCode::OPEN) {
                return;
            }
            // Taken after the check for an open call, so a caller that has left does not use up an
            // injected failure meant for a later one.
            if (int code = impl->TakeFailure("Modify")) {
                reply->writer()->Error(AppStatus(code, "injected failure"));
                return;
            }
            int code = impl->Apply(batch);
            if (code != 0) {
                reply->writer()->Error(AppStatus(code, "modification refused"));
                return;
            }
            // Recorded after Apply succeeded and before the reply, so a test that sees the reply
            // can also find the batch.
            impl->modifyBatches_.push_back(batch);
            impl->changed_.notify_all();
            kdb::ModifyResponseMsg response;
            // Counts the request messages of the stream, not the modifications inside them: two
            // requests with three modifications each give 2.
            response.set_applied(static_cast<uint32_t>(batch.size()));
            reply->writer()->Last(response);
        };
        // The lock spans the test for a hold and the run that may follow, so a Hold or Release
        // from another thread cannot slip in between.
        std::lock_guard<std::recursive_mutex> guard(impl->mutex_);
        if (!impl->Park("Modify", complete)) {
            complete();
        }
    }

private:
    Impl* impl_;
    CallHandlePtr<kdb::ModifyResponseMsg> reply_;
    std::vector<kdb::ModifyRequestMsg> batch_;
};

// The database calls. Handlers count the call first, then let TakeFailure turn it into an error,
// then do the work. A request that carries no vdb id is meant for vdb 1.
class KeelDbServer::Impl::KeelDbService : public kdb::KeelDb::Service {
public:
    explicit KeelDbService(Impl* impl) : impl_(impl) {}

    // Opens a change stream and answers with the objects that exist now. The request is recorded
    // before a failure can be injected, so MonitorRequests also shows refused attempts.
    void Monitor(const Context&, const kdb::MonitorRequestMsg& request, Reply<kdb::MonitorResponseMsg> reply) override {
        std::lock_guard<std::recursive_mutex> guard(impl_->mutex_);
        impl_->Count("Monitor");
        impl_->monitorRequests_.push_back(request);
        if (int code = impl_->TakeFailure("Monitor")) {
            reply->writer()->Error(AppStatus(code, "injected failure"));
            return;
        }
        // Creates the entry, or takes over the one with the same id: the database, statements and
        // handle are all replaced, so a client that reconnects starts from its new request alone.
        Impl::Monitor& monitor = impl_->monitors_[request.monitor_id()];
        monitor.vdb = request.has_vdb_id() ? static_cast<uint16_t>(request.vdb_id()) : 1;
        monitor.statements.clear();
        monitor.handle = reply;
        kdb::MonitorResponseMsg response;
        for (const kdb::MonitorStatementMsg& statement : request.statements()) {
            monitor.statements[statement.statement().object_type()] = statement;
            impl_->Dump(monitor, statement, &response);
        }
        // Sent even when the dump is empty, so the client gets a barrier and knows that the
        // initial state is complete.
        impl_->Send(monitor, response);
    }

    // Changes the statements of an existing monitor in a fixed order: removals, additions, then
    // edits to the clauses. An edit can therefore reach a statement added by the same request, and
    // removing and adding one type swaps its statement.
    void ConfigureMonitor(const Context&, const kdb::ConfigureMonitorRequestMsg& request,
                          Reply<kdb::ConfigureMonitorResponseMsg> reply) override {
        std::lock_guard<std::recursive_mutex> guard(impl_->mutex_);
        impl_->Count("ConfigureMonitor");
        impl_->configureRequests_.push_back(request);
        if (int code = impl_->TakeFailure("ConfigureMonitor")) {
            reply->writer()->Error(AppStatus(code, "injected failure"));
            return;
        }
        auto found = impl_->monitors_.find(request.monitor_id());
        if (found == impl_->monitors_.end()) {
            reply->writer()->Error(AppStatus(kNotFound, "no such monitor"));
            return;
        }
        Impl::Monitor& monitor = found->second;
        for (const kdb::MonitorStatementMsg& statement : request.remove()) {
            monitor.statements.erase(statement.statement().object_type());
        }
        // Filled by added statements alone, and before the updates below are applied. Changing the
        // clauses of a statement sends no objects; it affects which later changes Notify reports.
        kdb::MonitorResponseMsg dump;
        for (const kdb::MonitorStatementMsg& statement : request.add()) {
            monitor.statements[statement.statement().object_type()] = statement;
            impl_->Dump(monitor, statement, &dump);
        }
        for (const kdb::MonitorStatementUpdateMsg& update : request.updates()) {
            auto stored = monitor.statements.find(update.object_type());
            if (stored == monitor.statements.end()) {
                continue;
            }
            auto* where = stored->second.mutable_statement()->mutable_where();
            for (const kdb::WhereMsg& clause : update.remove_where()) {
                // Clauses are compared by their serialized bytes. The first match is swapped to
                // the end and dropped, which is cheap and may change the order; that is harmless
                // because the clauses are joined by AND. One removal takes out one clause, even if
                // the same clause is present twice.
                for (int i = 0; i < where->size(); ++i) {
                    if (where->Get(i).SerializeAsString() == clause.SerializeAsString()) {
                        where->SwapElements(i, where->size() - 1);
                        where->RemoveLast();
                        break;
                    }
                }
            }
            for (const kdb::WhereMsg& clause : update.add_where()) {
                *where->Add() = clause;
            }
        }
        // Goes out on the monitor's own stream, ahead of the reply to this call. Unlike in
        // Monitor, an empty dump is not sent.
        if (dump.updates_size() > 0) {
            impl_->Send(monitor, dump);
        }
        kdb::ConfigureMonitorResponseMsg response;
        response.set_monitor_id(request.monitor_id());
        // The reply lists the statements as they stand after the request, sorted by object type.
        for (const auto& entry : monitor.statements) {
            *response.add_statements() = entry.second.statement();
        }
        reply->writer()->Last(response);
    }

    // Counts the call when it opens and returns the observer that collects the stream. Holding and
    // failure injection come later, once the batch is complete.
    pyr::rpc::CallObserver<kdb::ModifyRequestMsg>* Modify(const Context&,
                                                          Reply<kdb::ModifyResponseMsg> reply) override {
        std::lock_guard<std::recursive_mutex> guard(impl_->mutex_);
        impl_->Count("Modify");
        return new ModifyObserver(impl_, reply);
    }

    // Looks up objects by exact type and id, and can be held. The lambda copies the request
    // because the reference would not outlive this handler if the call is parked, and a released
    // call reads the tables as they are then, not as they were on arrival.
    void Get(const Context&, const kdb::GetRequestMsg& request, Reply<kdb::GetResponseMsg> reply) override {
        std::lock_guard<std::recursive_mutex> guard(impl_->mutex_);
        impl_->Count("Get");
        auto run = [impl = impl_, request, reply]() {
            if (int code = impl->TakeFailure("Get")) {
                reply->writer()->Error(AppStatus(code, "injected failure"));
                return;
            }
            uint16_t vdb = request.has_vdb_id() ? static_cast<uint16_t>(request.vdb_id()) : 1;
            auto found = impl->vdbs_.find(vdb);
            if (found == impl->vdbs_.end()) {
                reply->writer()->Error(AppStatus(kNotFound, "no such vdb"));
                return;
            }
            // One message per object: readers must gather several responses.
            for (const kdb::ObjectRequestMsg& object : request.objects()) {
                auto table = found->second.tables.find(object.object_type());
                // Objects that do not exist are passed over without an error, so a client finds
                // out by their absence; if none exists the stream ends with no message at all.
                if (table == found->second.tables.end()) {
                    continue;
                }
                auto stored = table->second.find(object.id());
                if (stored == table->second.end()) {
                    continue;
                }
                kdb::GetResponseMsg response;
                kdb::TypedObjectMsg* typed = response.add_objects();
                typed->set_object_type(object.object_type());
                typed->set_id(stored->first);
                typed->set_value(stored->second);
                reply->writer()->Next(response);
            }
            reply->writer()->Done();
        };
        if (!impl_->Park("Get", run)) {
            run();
        }
    }

    // Streams the objects of one type whose ids pass the clauses, one message each, then ends the
    // stream. An unknown database is an error, but a type with no table gives an empty result.
    void Query(const Context&, const kdb::QueryRequestMsg& request, Reply<kdb::QueryResponseMsg> reply) override {
        std::lock_guard<std::recursive_mutex> guard(impl_->mutex_);
        impl_->Count("Query");
        if (int code = impl_->TakeFailure("Query")) {
            reply->writer()->Error(AppStatus(code, "injected failure"));
            return;
        }
        uint16_t vdb = request.has_vdb_id() ? static_cast<uint16_t>(request.vdb_id()) : 1;
        auto found = impl_->vdbs_.find(vdb);
        if (found == impl_->vdbs_.end()) {
            reply->writer()->Error(AppStatus(kNotFound, "no such vdb"));
            return;
        }
        ObjectType type = request.statement().object_type();
        auto table = found->second.tables.find(type);
        if (table != found->second.tables.end()) {
            for (const auto& object : table->second) {
                if (!StatementHolds(request.statement(), object.first)) {
                    continue;
                }
                kdb::QueryResponseMsg response;
                kdb::TypedObjectMsg* typed = response.add_objects();
                typed->set_object_type(type);
                typed->set_id(object.first);
                typed->set_value(object.second);
                reply->writer()->Next(response);
            }
        }
        reply->writer()->Done();
    }

    // Adds an empty database under a new name. Names must not be empty or already in use, because
    // DeleteVDb and GetVDbId find databases by name.
    void CreateVDb(const Context&, const kdb::CreateVDbRequestMsg& request,
                   Reply<kdb::CreateVDbResponseMsg> reply) override {
        std::lock_guard<std::recursive_mutex> guard(impl_->mutex_);
        impl_->Count("CreateVDb");
        if (int code = impl_->TakeFailure("CreateVDb")) {
            reply->writer()->Error(AppStatus(code, "injected failure"));
            return;
        }
        if (request.name().empty()) {
            reply->writer()->Error(AppStatus(kInvalidArgument, "empty name"));
            return;
        }
        for (const auto& vdb : impl_->vdbs_) {
            if (vdb.second.name == request.name()) {
                reply->writer()->Error(AppStatus(kAlreadyExists, "vdb exists"));
                return;
            }
        }
        // Skips ids that LoadTables brought in: with 1, 2 and 3 loaded and the counter at 2, the
        // new database gets 4. The counter moves on after each use, so creating, deleting and
        // creating again gives 2 and then 3.
        while (impl_->vdbs_.count(impl_->nextVDbId_) != 0) {
            ++impl_->nextVDbId_;
        }
        uint16_t id = impl_->nextVDbId_++;
        impl_->vdbs_[id].name = request.name();
        kdb::CreateVDbResponseMsg response;
        response.set_vdb_id(id);
        reply->writer()->Last(response);
    }

    // Deletes the database found by name, along with the monitors that watch it.
    void DeleteVDb(const Context&, const kdb::DeleteVDbRequestMsg& request,
                   Reply<kdb::DeleteVDbResponseMsg> reply) override {
        std::lock_guard<std::recursive_mutex> guard(impl_->mutex_);
        impl_->Count("DeleteVDb");
        if (int code = impl_->TakeFailure("DeleteVDb")) {
            reply->writer()->Error(AppStatus(code, "injected failure"));
            return;
        }
        for (auto vdb = impl_->vdbs_.begin(); vdb != impl_->vdbs_.end(); ++vdb) {
            if (vdb->second.name != request.name()) {
                continue;
            }
            // Vdb 1 has to stay because requests without a vdb id fall back on it.
            if (vdb->first == 1) {
                reply->writer()->Error(AppStatus(kFailedPrecondition, "the default vdb stays"));
                return;
            }
            // The id is copied first, since erasing the entry invalidates the iterator and the
            // loop below still needs the id.
            uint16_t id = vdb->first;
            impl_->vdbs_.erase(vdb);
            // The monitors of a deleted database end with the code that tells clients the session is gone.
            for (auto monitor = impl_->monitors_.begin(); monitor != impl_->monitors_.end();) {
                if (monitor->second.vdb == id) {
                    // A stream that has already ended gets no error, but its entry is removed all
                    // the same.
                    if (impl_->MonitorOpen(monitor->second)) {
                        monitor->second.handle->writer()->Error(AppStatus(kFailedPrecondition, "vdb deleted"));
                    }
                    monitor = impl_->monitors_.erase(monitor);
                } else {
                    ++monitor;
                }
            }
            reply->writer()->Last(kdb::DeleteVDbResponseMsg());
            return;
        }
        reply->writer()->Error(AppStatus(kNotFound, "no such vdb"));
    }

    // Resolves names to ids. Unknown names are left out of the reply instead of failing the call,
    // so the client must match results by name, not by position.
    void GetVDbId(const Context&, const kdb::GetVDbIdRequestMsg& request,
                  Reply<kdb::GetVDbIdResponseMsg> reply) override {
        std::lock_guard<std::recursive_mutex> guard(impl_->mutex_);
        impl_->Count("GetVDbId");
        if (int code = impl_->TakeFailure("GetVDbId")) {
            reply->writer()->Error(AppStatus(code, "injected failure"));
            return;
        }
        kdb::GetVDbIdResponseMsg response;
        for (const std::string& name : request.names()) {
            for (const auto& vdb : impl_->vdbs_) {
                if (vdb.second.name == name) {
                    kdb::VDbMsg* found = response.add_vdbs();
                    found->set_name(name);
                    found->set_vdb_id(vdb.first);
                }
            }
        }
        reply->writer()->Last(response);
    }

private:
    Impl* impl_;
};

// The schema calls. Both can be held, and both read options_ when they run, so a change made
// between Hold and Release shows up in the replies of the held calls.
class KeelDbServer::Impl::OpsService : public kdb::KeelDbOps::Service {
public:
    explicit OpsService(Impl* impl) : impl_(impl) {}

    void GetSchema(const pyr::rpc::ServerContext&, const kdb::GetSchemaRequestMsg&,
                   CallHandlePtr<kdb::GetSchemaResponseMsg> reply) override {
        std::lock_guard<std::recursive_mutex> guard(impl_->mutex_);
        impl_->Count("GetSchema");
        auto run = [impl = impl_, reply]() {
            if (int code = impl->TakeFailure("GetSchema")) {
                reply->writer()->Error(AppStatus(code, "injected failure"));
                return;
            }
            kdb::GetSchemaResponseMsg response;
            response.set_name("keeldb");
            response.set_schema(impl->options_.schemaText.empty() ? GeneratedSchemaText() : impl->options_.schemaText);
            reply->writer()->Last(response);
        };
        if (!impl_->Park("GetSchema", run)) {
            run();
        }
    }

    void GetSchemaVersion(const pyr::rpc::ServerContext&, const kdb::GetSchemaVersionRequestMsg&,
                          CallHandlePtr<kdb::GetSchemaVersionResponseMsg> reply) override {
        std::lock_guard<std::recursive_mutex> guard(impl_->mutex_);
        impl_->Count("GetSchemaVersion");
        auto run = [impl = impl_, reply]() {
            if (int code = impl->TakeFailure("GetSchemaVersion")) {
                reply->writer()->Error(AppStatus(code, "injected failure"));
                return;
            }
            kdb::GetSchemaVersionResponseMsg response;
            response.set_version(impl->options_.schemaVersion);
            reply->writer()->Last(response);
        };
        if (!impl_->Park("GetSchemaVersion", run)) {
            run();
        }
    }

private:
    Impl* impl_;
};

// Answers Echo with the request itself. It can be made to fail through FailNext but is not subject
// to Hold.
class KeelDbServer::Impl::HealthService : public quorin::pyr::daemon::DaemonHealth::Service {
public:
    explicit HealthService(Impl* impl) : impl_(impl) {}

    void Echo(const pyr::rpc::ServerContext&, const quorin::pyr::daemon::EchoMsg& request,
              CallHandlePtr<quorin::pyr::daemon::EchoMsg> reply) override {
        std::lock_guard<std::recursive_mutex> guard(impl_->mutex_);
        impl_->Count("Echo");
        if (int code = impl_->TakeFailure("Echo")) {
            reply->writer()->Error(AppStatus(code, "injected failure"));
            return;
        }
        reply->writer()->Last(request);
    }

private:
    Impl* impl_;
};

KeelDbServer::Impl::Impl(const Options& options)
    : options_(options),
      listen_(options.listen),
      provider_(new pyr::AsioPyrProvider(pyr::AsioPyrProvider::Options(), "keeldb-server")),
      keeldb_(new KeelDbService(this)),
      ops_(new OpsService(this)),
      health_(new HealthService(this)) {
    // The default database exists from the start, and the provider's thread is started last, when
    // the state it works on is ready.
    vdbs_[1].name = "default";
    provider_->RunAsync(1);
}

// Stopping has to come before the provider ends, because RunOnLoop waits for a function that the
// provider's thread must still run.
KeelDbServer::Impl::~Impl() {
    RunOnLoop([this]() { StopOnLoop(); });
    provider_->StopAndWait(true);
}

// Runs the function on the provider's thread and returns when it is done. A caller on another
// thread must not hold mutex_: the functions passed in take it, so the two threads would wait for
// each other.
void KeelDbServer::Impl::RunOnLoop(const std::function<void()>& function) {
    // Already on that thread, the function runs in place; posting it and waiting would block the
    // thread that has to run it.
    if (provider_->InProviderThread()) {
        function();
        return;
    }
    // Shared with the posted lambda, so the promise lives until set_value has returned even if the
    // waiter wakes and leaves sooner.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    provider_->dispatcher().Post([function, done]() {
        function();
        done->set_value();
    });
    finished.wait();
}

// Starting a running server succeeds and changes nothing. If the server cannot be built, server_
// stays null and a later Start can try again.
bool KeelDbServer::Impl::StartOnLoop() {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    if (server_) {
        return true;
    }
    pyr::rpc::ServerBuilder builder(provider_->rpc());
    builder.RegisterService(keeldb_.get()).RegisterService(ops_.get()).RegisterService(health_.get());
    builder.AddListeningPort(listen_);
    server_ = builder.BuildStarted();
    if (!server_) {
        return false;
    }
    port_ = server_->port();
    // From now on the real port is part of the address, so a Stop followed by a Start comes back
    // where clients expect it, even if the first port was picked by the system.
    listen_ = "tcp://127.0.0.1:" + std::to_string(port_);
    return true;
}

// Ends the server and forgets its calls, but keeps the databases, failures, holds, counts and
// recorded requests, so a restart looks like the same database after an outage. Stopping twice
// does nothing.
void KeelDbServer::Impl::StopOnLoop() {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    if (!server_) {
        return;
    }
    server_->Shutdown();
    server_.reset();
    provider_->rpc().transport().DropConnections(pyr::net::Endpoint(), pyr::rpc::CloseReason::CONNECTION_LOST);
    monitors_.clear();
    // Parked calls die with their connections.
    parked_.clear();
    changed_.notify_all();
}

// Uses up one injected failure for the method and returns its code, or 0 if none is due. With a
// count of 2, the first call leaves 1, the second removes the entry, and the third gets 0.
int KeelDbServer::Impl::TakeFailure(const std::string& method) {
    auto found = failures_.find(method);
    if (found == failures_.end() || found->second.second <= 0) {
        return 0;
    }
    int code = found->second.first;
    if (--found->second.second == 0) {
        failures_.erase(found);
    }
    return code;
}

// Keeps the call for later if its method is held. On false the caller must run the call itself, or
// it would never be answered.
bool KeelDbServer::Impl::Park(const std::string& method, const std::function<void()>& call) {
    if (held_.count(method) == 0) {
        return false;
    }
    parked_[method].push_back(call);
    return true;
}

void KeelDbServer::Impl::Dump(Monitor& monitor, const kdb::MonitorStatementMsg& statement,
                              kdb::MonitorResponseMsg* response) {
    // Statements that do not ask for the initial state report later changes alone.
    if (!statement.initial()) {
        return;
    }
    auto vdb = vdbs_.find(monitor.vdb);
    // A monitor may name a database that does not exist; it then opens with an empty dump.
    if (vdb == vdbs_.end()) {
        return;
    }
    ObjectType type = statement.statement().object_type();
    auto table = vdb->second.tables.find(type);
    if (table == vdb->second.tables.end()) {
        return;
    }
    for (const auto& object : table->second) {
        if (!StatementHolds(statement.statement(), object.first)) {
            continue;
        }
        kdb::MonitorUpdateMsg* update = response->add_updates();
        update->set_object_type(type);
        update->set_operation(Operation(kOpStore));
        update->set_value(object.second);
        update->set_id(object.first);
    }
}

// Adds one change to the pending response of each monitor that watches this database and type and
// whose clauses accept the id. Nothing is sent here: out collects the updates by monitor id until
// Apply has finished the batch. A null value marks a deletion, and a null old means the object is
// new.
void KeelDbServer::Impl::Notify(uint16_t vdb, ObjectType type, const std::string& id, uint32_t op,
                                const std::string* value, const std::string* old,
                                std::map<std::string, kdb::MonitorResponseMsg>* out) {
    for (auto& entry : monitors_) {
        Monitor& monitor = entry.second;
        if (monitor.vdb != vdb) {
            continue;
        }
        auto statement = monitor.statements.find(type);
        if (statement == monitor.statements.end() || !StatementHolds(statement->second.statement(), id)) {
            continue;
        }
        kdb::MonitorUpdateMsg* update = (*out)[entry.first].add_updates();
        update->set_object_type(type);
        update->set_operation(Operation(op));
        update->set_id(id);
        if (value != nullptr) {
            update->set_value(*value);
        }
        if (old != nullptr) {
            update->set_old_value(*old);
        }
    }
}

// Applies a batch as a unit and returns 0, or returns kNotFound with nothing changed. The first
// pass checks the databases; the second makes the changes in order, so a patch sees what an
// earlier put in the same batch stored.
int KeelDbServer::Impl::Apply(const std::vector<kdb::ModifyRequestMsg>& batch) {
    // Refuse the whole batch before changing anything when it names a database that does not exist.
    for (const kdb::ModifyRequestMsg& request : batch) {
        for (const kdb::ModifyMsg& modify : request.modifies()) {
            const google::protobuf::RepeatedField<uint32_t>* ids = nullptr;
            if (modify.has_put()) {
                ids = &modify.put().vdb_ids();
            } else if (modify.has_delete_()) {
                ids = &modify.delete_().vdb_ids();
            } else if (modify.has_flush()) {
                ids = &modify.flush().vdb_ids();
            } else if (modify.has_patch()) {
                ids = &modify.patch().vdb_ids();
            } else if (modify.has_copy()) {
                ids = &modify.copy().vdb_ids();
                if (vdbs_.count(static_cast<uint16_t>(modify.copy().vdb_id())) == 0) {
                    return kNotFound;
                }
            }
            // A modification of none of the known kinds is ignored here and in the second pass,
            // and does not fail the batch.
            if (ids == nullptr) {
                continue;
            }
            // Since the targets are checked here, the vdbs_[vdb] lookups of the second pass find
            // existing databases and do not create new ones by accident.
            for (uint16_t vdb : Targets(*ids)) {
                if (vdbs_.count(vdb) == 0) {
                    return kNotFound;
                }
            }
        }
    }
    std::map<std::string, kdb::MonitorResponseMsg> out;
    auto store = [&](uint16_t vdb, ObjectType type, const std::string& id, const std::string& value) {
        Table& table = vdbs_[vdb].tables[type];
        auto existing = table.find(id);
        // Keeps the previous value before it is overwritten, because monitors are told both. A
        // store that changes nothing is still reported.
        std::string old;
        bool had = existing != table.end();
        if (had) {
            old = existing->second;
        }
        table[id] = value;
        Notify(vdb, type, id, kOpStore, &value, had ? &old : nullptr, &out);
    };
    auto erase = [&](uint16_t vdb, ObjectType type, const std::string& id) {
        Table& table = vdbs_[vdb].tables[type];
        auto existing = table.find(id);
        // Deleting an object that does not exist is not an error, and monitors hear nothing of it.
        if (existing == table.end()) {
            return;
        }
        // Copied before the erase, which frees the string that the iterator points at.
        std::string old = existing->second;
        table.erase(existing);
        Notify(vdb, type, id, kOpDelete, nullptr, &old, &out);
    };
    for (const kdb::ModifyRequestMsg& request : batch) {
        for (const kdb::ModifyMsg& modify : request.modifies()) {
            if (modify.has_put()) {
                const kdb::TypedObjectMsg& object = modify.put().object();
                for (uint16_t vdb : Targets(modify.put().vdb_ids())) {
                    store(vdb, object.object_type(), object.id(), object.value());
                }
            } else if (modify.has_delete_()) {
                const kdb::ObjectRequestMsg& object = modify.delete_().object();
                for (uint16_t vdb : Targets(modify.delete_().vdb_ids())) {
                    erase(vdb, object.object_type(), object.id());
                }
            } else if (modify.has_flush()) {
                for (uint16_t vdb : Targets(modify.flush().vdb_ids())) {
                    // Works on a copy because erase removes entries from the live table, which
                    // would invalidate the loop's iterator and free the id while Notify still uses
                    // it. Each flushed object is reported as its own deletion.
                    Table copy = vdbs_[vdb].tables[modify.flush().object_type()];
                    for (const auto& object : copy) {
                        erase(vdb, modify.flush().object_type(), object.first);
                    }
                }
            } else if (modify.has_patch()) {
                // Joins the patch to the stored bytes and stores the result as a whole. When the
                // message is parsed, a later single scalar field wins and repeated fields add up.
                // If there is no such object, the patch becomes its value.
                const kdb::PatchMsg& patch = modify.patch();
                for (uint16_t vdb : Targets(patch.vdb_ids())) {
                    Table& table = vdbs_[vdb].tables[patch.object_type()];
                    auto existing = table.find(patch.id());
                    // Serialized fields appended to a message merge into it.
                    std::string merged = (existing != table.end() ? existing->second : std::string()) + patch.value();
                    store(vdb, patch.object_type(), patch.id(), merged);
                }
            } else if (modify.has_copy()) {
                const kdb::CopyMsg& copy = modify.copy();
                Table& source = vdbs_[static_cast<uint16_t>(copy.vdb_id())].tables[copy.object().object_type()];
                auto object = source.find(copy.object().id());
                // Copying an object that the source does not hold is skipped, and the rest of the
                // batch goes on.
                if (object == source.end()) {
                    continue;
                }
                // Copied out so that store does not get a reference into a table it may be writing
                // to, as when the source is also a target.
                std::string value = object->second;
                for (uint16_t vdb : Targets(copy.vdb_ids())) {
                    store(vdb, copy.object().object_type(), copy.object().id(), value);
                }
            }
        }
    }
    // Sending after the last change gives each affected monitor one response per batch: two puts
    // and a delete that it matches arrive as three updates in order.
    for (auto& entry : out) {
        auto monitor = monitors_.find(entry.first);
        if (monitor != monitors_.end()) {
            Send(monitor->second, entry.second);
        }
    }
    return 0;
}

KeelDbServer::KeelDbServer(const Options& options) : impl_(new Impl(options)) {}
KeelDbServer::KeelDbServer() : KeelDbServer(Options()) {}
KeelDbServer::~KeelDbServer() = default;

// Returns once the server listens or has failed to, so Port and Endpoint can be used straight
// after a true result.
bool KeelDbServer::Start() {
    bool started = false;
    impl_->RunOnLoop([this, &started]() { started = impl_->StartOnLoop(); });
    return started;
}

void KeelDbServer::Stop() {
    impl_->RunOnLoop([this]() { impl_->StopOnLoop(); });
}

bool KeelDbServer::IsRunning() const {
    std::lock_guard<std::recursive_mutex> guard(impl_->mutex_);
    return impl_->server_ != nullptr;
}

// 0 until the first successful start. After Stop it keeps the last port, which the next start asks
// for again.
uint16_t KeelDbServer::Port() const {
    std::lock_guard<std::recursive_mutex> guard(impl_->mutex_);
    return impl_->port_;
}

std::string KeelDbServer::Endpoint() const { return "tcp://127.0.0.1:" + std::to_string(Port()); }

// Replaces the databases with those of a JSON file. On failure it returns false with the reason in
// error, which must not be null. It does not go through Apply, so open monitors are not told of
// the new contents.
bool KeelDbServer::LoadTables(const std::string& path, std::string* error) {
    namespace pt = boost::property_tree;
    pt::ptree root;
    try {
        pt::read_json(path, root);
    } catch (const std::exception& e) {
        *error = e.what();
        return false;
    }
    // Everything is read into a local map and swapped in at the end, so a bad file leaves the
    // current databases as they were. Vdb 1 is added first so that it exists even if the file does
    // not list it.
    std::map<uint16_t, Impl::VDb> vdbs;
    vdbs[1].name = "default";
    try {
        const pt::ptree none;
        auto vdbList = root.get_child_optional("vdbs");
        for (const auto& entry : vdbList ? *vdbList : none) {
            const pt::ptree& node = entry.second;
            uint16_t id = node.get<uint16_t>("id");
            Impl::VDb& vdb = vdbs[id];
            // The name is optional: id 1 becomes "default" and id 3 becomes "vdb3". The id itself
            // is required, and get throws without it, which the catch below turns into an error.
            vdb.name = node.get<std::string>("name", id == 1 ? "default" : "vdb" + std::to_string(id));
            auto objects = node.get_child_optional("objects");
            for (const auto& objectEntry : objects ? *objects : none) {
                const pt::ptree& object = objectEntry.second;
                std::string typeText = object.get<std::string>("type");
                kdb::ObjectType type;
                // The type may be an enum name or its number as text. Text that is neither makes
                // stoi throw, and a number outside the enum is refused.
                if (!kdb::ObjectType_Parse(typeText, &type)) {
                    int number = std::stoi(typeText);
                    if (!kdb::ObjectType_IsValid(number)) {
                        *error = "unknown object type " + typeText;
                        return false;
                    }
                    type = static_cast<kdb::ObjectType>(number);
                }
                std::string value;
                // The value comes from the first key found: "message" names a protobuf type whose
                // text format is in "text", "hex" gives raw bytes, and otherwise "value" is taken
                // as it stands, empty if absent. The message type must be linked into this
                // program, as it is looked up in the generated pool.
                if (auto message = object.get_optional<std::string>("message")) {
                    const google::protobuf::Descriptor* descriptor =
                        google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(*message);
                    if (descriptor == nullptr) {
                        *error = "unknown message " + *message;
                        return false;
                    }
                    // Declared before the message because a DynamicMessageFactory must outlive the
                    // messages made from it.
                    google::protobuf::DynamicMessageFactory factory;
                    std::unique_ptr<google::protobuf::Message> parsed(factory.GetPrototype(descriptor)->New());
                    if (!google::protobuf::TextFormat::ParseFromString(object.get<std::string>("text", ""),
                                                                       parsed.get())) {
                        *error = "bad text for " + *message;
                        return false;
                    }
                    value = parsed->SerializeAsString();
                } else if (auto hex = object.get_optional<std::string>("hex")) {
                    if (!HexToBytes(*hex, &value)) {
                        *error = "bad hex value";
                        return false;
                    }
                } else {
                    value = object.get<std::string>("value", "");
                }
                // A later object with the same type and id replaces the earlier one.
                vdb.tables[type][object.get<std::string>("id", "")] = value;
            }
        }
    } catch (const std::exception& e) {
        *error = e.what();
        return false;
    }
    std::lock_guard<std::recursive_mutex> guard(impl_->mutex_);
    impl_->vdbs_ = std::move(vdbs);
    // Optional: without it the version set before stays in force.
    if (auto version = root.get_optional<std::string>("schema_version")) {
        impl_->options_.schemaVersion = *version;
    }
    return true;
}

// Applies a batch as a Modify call would, with updates to monitors and the same result codes, but
// without counting a call, recording the batch or being subject to Hold and FailNext. It runs on
// the provider's thread because Apply writes to monitor streams.
int KeelDbServer::ApplyModify(const std::vector<kdb::ModifyRequestMsg>& batch) {
    int code = 0;
    impl_->RunOnLoop([&]() {
        std::lock_guard<std::recursive_mutex> guard(impl_->mutex_);
        code = impl_->Apply(batch);
        impl_->changed_.notify_all();
    });
    return code;
}

// Stores one object through ApplyModify, so monitors see it like a client's put. The result code
// is not passed on, and a vdb that does not exist stores nothing.
void KeelDbServer::PutObject(uint16_t vdb, ObjectType type, const std::string& id, const std::string& value) {
    kdb::ModifyRequestMsg request;
    kdb::PutMsg* put = request.add_modifies()->mutable_put();
    put->mutable_object()->set_object_type(type);
    put->mutable_object()->set_id(id);
    put->mutable_object()->set_value(value);
    put->add_vdb_ids(vdb);
    ApplyModify({request});
}

bool KeelDbServer::HasObject(uint16_t vdb, ObjectType type, const std::string& id) const {
    std::lock_guard<std::recursive_mutex> guard(impl_->mutex_);
    auto found = impl_->vdbs_.find(vdb);
    if (found == impl_->vdbs_.end()) {
        return false;
    }
    auto table = found->second.tables.find(type);
    return table != found->second.tables.end() && table->second.count(id) != 0;
}

// Gives an empty string both for an object that does not exist and for one stored empty; HasObject
// tells them apart. The lock is held across the check and the read, so at() cannot fail in
// between.
std::string KeelDbServer::ObjectValue(uint16_t vdb, ObjectType type, const std::string& id) const {
    std::lock_guard<std::recursive_mutex> guard(impl_->mutex_);
    if (!HasObject(vdb, type, id)) {
        return std::string();
    }
    return impl_->vdbs_.at(vdb).tables.at(type).at(id);
}

size_t KeelDbServer::ObjectCount(uint16_t vdb, ObjectType type) const {
    std::lock_guard<std::recursive_mutex> guard(impl_->mutex_);
    auto found = impl_->vdbs_.find(vdb);
    if (found == impl_->vdbs_.end()) {
        return 0;
    }
    auto table = found->second.tables.find(type);
    return table == found->second.tables.end() ? 0 : table->second.size();
}

// Makes the next count calls of the method fail with code, replacing any earlier setting. A count
// of zero or less injects nothing and so cancels one. Code 0 does not fail a call, because
// handlers take 0 to mean no failure.
void KeelDbServer::FailNext(const std::string& method, int code, int count) {
    std::lock_guard<std::recursive_mutex> guard(impl_->mutex_);
    impl_->failures_[method] = std::make_pair(code, count);
}

// Takes effect for Modify, Get, GetSchema and GetSchemaVersion, the calls that ask Park; others
// run at once. Held calls are still counted, so a test can wait for CallCount to see that one has
// arrived.
void KeelDbServer::Hold(const std::string& method) {
    std::lock_guard<std::recursive_mutex> guard(impl_->mutex_);
    impl_->held_.insert(method);
}

// Lifts the hold and runs the waiting calls in order of arrival before it returns. Failures set
// with FailNext are used up now, not when the calls came in.
void KeelDbServer::Release(const std::string& method) {
    impl_->RunOnLoop([this, method]() {
        std::lock_guard<std::recursive_mutex> guard(impl_->mutex_);
        impl_->held_.erase(method);
        std::vector<std::function<void()>> calls;
        // Moved out first, so the list being walked stays fixed whatever the calls do to parked_.
        calls.swap(impl_->parked_[method]);
        for (const auto& call : calls) {
            call();
        }
    });
}

// Ends open monitor streams with the given code, for one database or, with vdb 0, for all. The
// entries stay in monitors_, so a ConfigureMonitor for such an id still finds its statements.
void KeelDbServer::EndMonitorStreams(int code, uint16_t vdb) {
    impl_->RunOnLoop([this, code, vdb]() {
        std::lock_guard<std::recursive_mutex> guard(impl_->mutex_);
        for (auto& entry : impl_->monitors_) {
            if ((vdb == 0 || entry.second.vdb == vdb) && impl_->MonitorOpen(entry.second)) {
                entry.second.handle->writer()->Error(AppStatus(code, "stream ended by test"));
            }
        }
    });
}

// Cuts the connections but leaves the server and the monitor entries in place, unlike Stop. Send
// skips entries whose call is no longer open.
void KeelDbServer::DropConnections() {
    impl_->RunOnLoop([this]() {
        std::lock_guard<std::recursive_mutex> guard(impl_->mutex_);
        impl_->provider_->rpc().transport().DropConnections(pyr::net::Endpoint(),
                                                            pyr::rpc::CloseReason::CONNECTION_LOST);
        // Held calls die with their connections.
        impl_->parked_.clear();
    });
}

void KeelDbServer::SetSchemaVersion(const std::string& version) {
    std::lock_guard<std::recursive_mutex> guard(impl_->mutex_);
    impl_->options_.schemaVersion = version;
}

void KeelDbServer::SetSchemaText(const std::string& text) {
    std::lock_guard<std::recursive_mutex> guard(impl_->mutex_);
    impl_->options_.schemaText = text;
}

std::vector<kdb::MonitorRequestMsg> KeelDbServer::MonitorRequests() const {
    std::lock_guard<std::recursive_mutex> guard(impl_->mutex_);
    return impl_->monitorRequests_;
}

std::vector<kdb::ConfigureMonitorRequestMsg> KeelDbServer::ConfigureRequests() const {
    std::lock_guard<std::recursive_mutex> guard(impl_->mutex_);
    return impl_->configureRequests_;
}

// Returns a copy made under the lock, so a test can look through it while calls go on arriving.
std::vector<std::vector<kdb::ModifyRequestMsg>> KeelDbServer::ModifyBatches() const {
    std::lock_guard<std::recursive_mutex> guard(impl_->mutex_);
    return impl_->modifyBatches_;
}

size_t KeelDbServer::CallCount(const std::string& method) const {
    std::lock_guard<std::recursive_mutex> guard(impl_->mutex_);
    auto found = impl_->callCounts_.find(method);
    return found == impl_->callCounts_.end() ? 0 : found->second;
}

// Counts live streams, not entries, since ended streams can stay in monitors_.
size_t KeelDbServer::OpenMonitorCount() const {
    std::lock_guard<std::recursive_mutex> guard(impl_->mutex_);
    size_t open = 0;
    for (const auto& entry : impl_->monitors_) {
        open += impl_->MonitorOpen(entry.second) ? 1 : 0;
    }
    return open;
}

// Waits until the predicate holds and returns false if it still does not at the deadline. The
// predicate runs with mutex_ held, so it may call the getters, but not PutObject or another method
// that goes through RunOnLoop, which would deadlock. For the same reason the caller must not hold
// mutex_: waiting releases one level of the lock.
bool KeelDbServer::WaitFor(const std::function<bool()>& predicate, int timeoutMs) const {
    std::unique_lock<std::recursive_mutex> lock(impl_->mutex_);
    // Call states change without a notice of ours (a client going away): look again every few milliseconds.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!predicate()) {
        // Each wait lasts at most 5 ms or until the deadline, so a timeout of 12 ms is split into
        // about 5, 5 and 2. A timed-out slice before the deadline just goes round again; at the
        // deadline the predicate gets one last look.
        if (impl_->changed_.wait_until(
                lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(5))) ==
                std::cv_status::timeout &&
            std::chrono::steady_clock::now() >= deadline) {
            return predicate();
        }
    }
    return true;
}

}  // namespace pyr::sim
