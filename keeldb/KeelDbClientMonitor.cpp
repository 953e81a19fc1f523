// Monitor sessions, monitor configuration, monitor streams and the dispatch of updates and barriers.
#include <boost/uuid/uuid_io.hpp>
#include <exception>
#include <memory>

#include "keeldb/KeelDbClient.h"
#include "keeldb/KeelDbLog.h"
#include "keeldb/KeelDbObservers.h"

namespace pyr::keeldb {

using quorin::pyr::keeldb::ConfigureMonitorRequestMsg;
using quorin::pyr::keeldb::MonitorRequestMsg;
using quorin::pyr::keeldb::WhereMsg;

void UpdateVDbIdsSet(google::protobuf::RepeatedField<uint32_t> const& ids, std::set<uint16_t>* set) {
    if (ids.empty()) {
        return;
    }
    // The new ids replace the old content and are not added to it. Ids that agree in their low 16
    // bits become one entry: 1 and 65537 are both stored as 1.
    set->clear();
    for (uint32_t id : ids) {
        set->insert(static_cast<uint16_t>(id));
    }
}

bool KeelDbClient::AllStubsHeld() const { return stub_ && opsStub_ && daemonHealthStub_; }

// Returns the id by value, because the stored one may be replaced as soon as the mutex is
// released.
boost::optional<boost::uuids::uuid> KeelDbClient::MonitorId(uint16_t vdb_id) {
    boost::lock_guard<boost::recursive_mutex> guard(*clientMutex_);
    auto it = monitorSessions_.find(vdb_id);
    if (it == monitorSessions_.end()) {
        return boost::none;
    }
    return it->second;
}

// Creates the session if the vdb has none and otherwise gives it a new id, which is how an ended
// stream gets its successor.
void KeelDbClient::GenerateMonitorId(uint16_t vdb_id) { monitorSessions_[vdb_id] = uuidGenerator_(); }

// vdb 1 is accepted without a session, since SetupMonitors may create that one later; any other
// vdb needs AddMonitorSession first. The callbacks take effect for updates only once
// ConfigureMonitor has listed the module for an object type.
bool KeelDbClient::RegisterMonitorCallback(uint32_t module_id,
                                           boost::function<void(MonitorUpdateMsg const&)> const& update,
                                           boost::function<void()> const& barrier, uint16_t vdb_id) {
    boost::lock_guard<boost::recursive_mutex> guard(*clientMutex_);
    if (vdb_id != 1 && monitorSessions_.find(vdb_id) == monitorSessions_.end()) {
        KLB_LOG(2).tag("KLB103").put("Unable to find monitor session for vdb_id %u", vdb_id);
        return false;
    }
    // An empty callback would throw inside the dispatch of every later response.
    if (update.empty() || barrier.empty()) {
        KLB_LOG(2).tag("KLB116").put("KeelDbClient refuses an empty monitor callback for module_id: %u", module_id);
        return false;
    }
    auto& updates = updateCallbacks_[vdb_id];
    if (updates.find(module_id) != updates.end()) {
        KLB_LOG(5).put("KeelDbClient already has a callback registered formodule_id: %u", module_id);
        return false;
    }
    updates[module_id] = update;
    auto& barriers = barrierCallbacks_[vdb_id];
    if (barriers.find(module_id) != barriers.end()) {
        KLB_LOG(5).put("KeelDbClient already has a barrier callbackregistered for module_id: %u", module_id);
        return false;
    }
    barriers[module_id] = barrier;
    return true;
}

void KeelDbClient::SetBarrierCallbackForTest(uint32_t module_id, boost::function<void()> const& barrier,
                                             uint16_t vdb_id) {
    boost::lock_guard<boost::recursive_mutex> guard(*clientMutex_);
    barrierCallbacks_[vdb_id][module_id] = barrier;
}

// Opens the stream at once when the stub is held. Without it only the id is stored, and the next
// SetupMonitors opens the stream.
bool KeelDbClient::AddMonitorSession(uint16_t vdb_id) {
    boost::lock_guard<boost::recursive_mutex> guard(*clientMutex_);
    if (monitorSessions_.find(vdb_id) != monitorSessions_.end()) {
        KLB_LOG(2).tag("KLB104").put("An existing monitor session for vdb_id %u already exists", vdb_id);
        return false;
    }
    GenerateMonitorId(vdb_id);
    if (stub_) {
        SetupMonitor(vdb_id, monitorSessions_[vdb_id]);
    }
    return true;
}

// Forgets all that is stored for the vdb and sends nothing to the server. Responses that still
// arrive on its stream then find no modules and have no effect. After a new AddMonitorSession the
// components have to register their callbacks and statements again.
bool KeelDbClient::RemoveMonitorSession(uint16_t vdb_id) {
    boost::lock_guard<boost::recursive_mutex> guard(*clientMutex_);
    if (monitorSessions_.find(vdb_id) == monitorSessions_.end()) {
        KLB_LOG(2).tag("KLB103").put("Unable to find monitor session for vdb_id %u", vdb_id);
        return false;
    }
    monitorSessions_.erase(vdb_id);
    updateCallbacks_.erase(vdb_id);
    barrierCallbacks_.erase(vdb_id);
    monitorStatements_.erase(vdb_id);
    monitoredModules_.erase(vdb_id);
    pendingBarrierModules_.erase(vdb_id);
    return true;
}

bool KeelDbClient::EnableMonitorSessionCreation() {
    boost::lock_guard<boost::recursive_mutex> guard(*clientMutex_);
    // Returning here matters: going through SetupMonitors again would open a second stream for
    // each session.
    if (monitorSessionCreationEnabled_) {
        return true;
    }
    // The flag stays off in this case, so the caller has to ask again once the stubs are held.
    if (!AllStubsHeld()) {
        return false;
    }
    monitorSessionCreationEnabled_ = true;
    SetupMonitors();
    return true;
}

// Updates the stored statements and modules first and then sends the server only the difference: a
// statement is added with its first module and removed with its last. If module 3 adds a type and
// module 8 adds the same statement, only the first call sends it.
bool KeelDbClient::ConfigureMonitor(std::list<MonitorStatementMsg> const& add,
                                    std::list<MonitorStatementMsg> const& remove, uint32_t module_id, uint16_t vdb_id) {
    boost::lock_guard<boost::recursive_mutex> guard(*clientMutex_);
    ConfigureMonitorRequestMsg request;
    if (vdb_id != 1 && monitorSessions_.find(vdb_id) == monitorSessions_.end()) {
        KLB_LOG(2).tag("KLB103").put("Unable to find monitor session for vdb_id %u", vdb_id);
        return false;
    }
    for (MonitorStatementMsg const& statement : remove) {
        if (!statement.has_statement()) {
            KLB_LOG(2).tag("KLB105").put("MonitorStatementMsg is missing StatementMsg");
            return false;
        }
        ObjectType type = statement.statement().object_type();
        std::string const name = ObjectTypeName(type);
        auto statements = monitorStatements_.find(vdb_id);
        if (statements == monitorStatements_.end()) {
            KLB_LOG(2).tag("KLB106").put("No existing monitor found for the given vdb_id %u", vdb_id);
            return false;
        }
        auto stored = statements->second.find(type);
        if (stored == statements->second.end()) {
            KLB_LOG(2).tag("KLB107").put("No existing monitor found for the given object type: %s", name.c_str());
            return false;
        }
        // The caller has to pass the statement as it is stored now. After an UpdateMonitor that
        // means with the changed where clauses, in their stored order, because the serialized
        // bytes are compared.
        if (stored->second != statement.SerializeAsString()) {
            KLB_LOG(2).tag("KLB108").put("MonitorStatementMsg for object_type: %s does not match any existing monitor",
                                         name.c_str());
            return false;
        }
        auto modules = monitoredModules_.find(vdb_id);
        if (modules == monitoredModules_.end()) {
            KLB_LOG(2).tag("KLB109").put("No module ids found for the given vdb_id %u", vdb_id);
            return false;
        }
        auto moduleSet = modules->second.find(type);
        if (moduleSet == modules->second.end()) {
            KLB_LOG(2).tag("KLB110").put("No module ids associated with the given object type: %s", name.c_str());
            return false;
        }
        if (moduleSet->second.find(module_id) == moduleSet->second.end()) {
            KLB_LOG(2).tag("KLB110").put("No module id %u associated with the given object type: %s", module_id,
                                         name.c_str());
            return false;
        }
        moduleSet->second.erase(module_id);
        // Other modules still watch the type, so the statement stays and the server is not told.
        if (!moduleSet->second.empty()) {
            continue;
        }
        // Inner entries go before the outer ones that hold them. Erasing an emptied outer entry
        // makes later lookups report that the vdb has no monitor at all.
        statements->second.erase(stored);
        if (statements->second.empty()) {
            monitorStatements_.erase(statements);
        }
        modules->second.erase(moduleSet);
        if (modules->second.empty()) {
            monitoredModules_.erase(modules);
        }
        *request.add_remove() = statement;
    }
    for (MonitorStatementMsg const& statement : add) {
        if (!statement.has_statement()) {
            KLB_LOG(2).tag("KLB105").put("MonitorStatementMsg is missing StatementMsg");
            return false;
        }
        ObjectType type = statement.statement().object_type();
        std::string const bytes = statement.SerializeAsString();
        auto& statements = monitorStatements_[vdb_id];
        auto stored = statements.find(type);
        // A type holds one statement per vdb. The same bytes again only add the module below;
        // different bytes are refused, since the modules sharing the type would otherwise disagree
        // on what is watched.
        if (stored != statements.end()) {
            if (stored->second != bytes) {
                KLB_LOG(2).tag("KLB111").put(
                    "An existing monitor for the object type: %s with different MonitorStatementMsg already exists",
                    ObjectTypeName(type).c_str());
                return false;
            }
        } else {
            statements[type] = bytes;
            *request.add_add() = statement;
        }
        // Done for a known type as well. Adding the same module twice changes nothing, so a single
        // remove is enough to take it out.
        monitoredModules_[vdb_id][type].insert(module_id);
    }
    // The monitor request of the vdb's next stream carries whatever is stored now.
    if (!AllStubsHeld() || (request.add_size() == 0 && request.remove_size() == 0) || !monitorSessionCreationEnabled_) {
        return true;
    }
    // vdb 1 may have no session yet; its statements then wait in the table until SetupMonitor
    // opens the stream with them.
    auto session = monitorSessions_.find(vdb_id);
    if (session == monitorSessions_.end()) {
        return true;
    }
    request.set_monitor_id(boost::uuids::to_string(session->second));
    request.set_vdb_id(vdb_id);
    stub_->ConfigureMonitor(context_, request, new ConfigureMonitorResponseObserver());
    return true;
}

// Applies changes of where clauses to working copies and stores them only after every update has
// succeeded. A missing type, an unknown clause or a duplicate clause therefore leaves the stored
// statements as they were and sends nothing.
bool KeelDbClient::UpdateMonitor(std::list<MonitorStatementUpdateMsg> const& updates, uint16_t vdb_id) {
    boost::lock_guard<boost::recursive_mutex> guard(*clientMutex_);
    if (vdb_id != 1 && monitorSessions_.find(vdb_id) == monitorSessions_.end()) {
        KLB_LOG(2).tag("KLB103").put("Unable to find monitor session for vdb_id %u", vdb_id);
        return false;
    }
    auto statements = monitorStatements_.find(vdb_id);
    if (statements == monitorStatements_.end()) {
        KLB_LOG(2).tag("KLB106").put("No existing monitor found for the given vdb_id %u", vdb_id);
        return false;
    }
    ConfigureMonitorRequestMsg request;
    // One working copy per type, so that several updates of a type apply one after the other, as the server does.
    boost::unordered_map<ObjectType, MonitorStatementMsg> working;
    for (MonitorStatementUpdateMsg const& update : updates) {
        ObjectType type = update.object_type();
        std::string const name = ObjectTypeName(type);
        auto stored = statements->second.find(type);
        if (stored == statements->second.end()) {
            KLB_LOG(2).tag("KLB112").put("Monitor for the object type: %s not found", name.c_str());
            return false;
        }
        // The first update of a type parses the stored bytes; a later one in the same call
        // continues on that copy and sees the earlier changes.
        auto copy = working.find(type);
        if (copy == working.end()) {
            copy = working.emplace(type, MonitorStatementMsg()).first;
            copy->second.ParseFromString(stored->second);
        }
        auto* where = copy->second.mutable_statement()->mutable_where();
        // Removals come before additions, so one update can take a clause out and put a changed
        // one in. The clause found is swapped with the last and dropped, which does not keep the
        // order: taking a out of [a, b, c] leaves [c, b].
        for (WhereMsg const& clause : update.remove_where()) {
            std::string const bytes = clause.SerializeAsString();
            int found = -1;
            for (int i = 0; i < where->size(); ++i) {
                if (where->Get(i).SerializeAsString() == bytes) {
                    found = i;
                    break;
                }
            }
            if (found < 0) {
                KLB_LOG(2).tag("KLB113").put("Where clause (%s) for the object type: %s not found",
                                             clause.ShortDebugString().c_str(), name.c_str());
                return false;
            }
            where->SwapElements(found, where->size() - 1);
            where->RemoveLast();
        }
        // Each added clause joins the list that the next one is compared with, so the same clause
        // twice within one update is refused too.
        for (WhereMsg const& clause : update.add_where()) {
            std::string const bytes = clause.SerializeAsString();
            for (WhereMsg const& existing : *where) {
                if (existing.SerializeAsString() == bytes) {
                    KLB_LOG(2).tag("KLB114").put("Existing where clause (%s) for the object type: %s already exists",
                                                 clause.ShortDebugString().c_str(), name.c_str());
                    return false;
                }
            }
            *where->Add() = clause;
        }
        *request.add_updates() = update;
    }
    // From here on nothing can be refused, so the working copies become the stored statements.
    for (auto const& entry : working) {
        statements->second[entry.first] = entry.second.SerializeAsString();
    }
    // The change is stored already, and the next stream of the vdb is opened with it.
    if (!AllStubsHeld()) {
        return true;
    }
    auto session = monitorSessions_.find(vdb_id);
    if (session == monitorSessions_.end()) {
        return true;
    }
    request.set_monitor_id(boost::uuids::to_string(session->second));
    request.set_vdb_id(vdb_id);
    stub_->ConfigureMonitor(context_, request, new ConfigureMonitorResponseObserver());
    return true;
}

void KeelDbClient::ConfigureMonitorResponseObserver::Next(
    quorin::pyr::keeldb::ConfigureMonitorResponseMsg const& response) {
    KLB_LOG(5).put("Object types and ids currently monitored by KeelDB: %s", response.DebugString().c_str());
}

// The status ends the call, so the observer, created with new for this one call, frees itself here
// whatever the outcome.
void KeelDbClient::ConfigureMonitorResponseObserver::CallStatus(pyr::rpc::Status const&) { delete this; }

// Opens one stream per session. The default session for vdb 1 is created only when there are none:
// a client that has added vdb 7 alone gets a stream for 7 and none for 1.
void KeelDbClient::SetupMonitors() {
    if (monitorSessions_.empty()) {
        if (!createDefaultMonitorSession_) {
            return;
        }
        GenerateMonitorId(1);
    }
    // A copy: opening a stream never changes the sessions, but a failing stub call could end one inline.
    auto sessions = monitorSessions_;
    for (auto const& session : sessions) {
        SetupMonitor(session.first, session.second);
    }
}

// Opens a stream that carries all statements stored for the vdb, so that a new connection or a new
// monitor id needs no separate ConfigureMonitor call. A vdb without statements gets a stream too,
// and ConfigureMonitor can add to it later.
void KeelDbClient::SetupMonitor(uint16_t vdb_id, boost::uuids::uuid const& monitor_id) {
    if (!stub_) {
        return;
    }
    // Held by a unique_ptr while the request is built, so an exception in between does not leak
    // it.
    auto observer = std::make_unique<MonitorResponseObserver>(shared_from_this(), vdb_id);
    MonitorRequestMsg request;
    request.set_monitor_id(boost::uuids::to_string(monitor_id));
    request.set_vdb_id(vdb_id);
    auto statements = monitorStatements_.find(vdb_id);
    if (statements != monitorStatements_.end()) {
        // A type that the server schema lacks is erased from the stored table itself, not just
        // left out of this request, so later streams do not carry it either.
        for (auto it = statements->second.begin(); it != statements->second.end();) {
            if (checkServerSchema_ && !IsObjectInServerSchema(it->first)) {
                KLB_LOG(5).put("Removing object type %s from Monitor as server schema does not support it",
                               ObjectTypeName(it->first).c_str());
                it = statements->second.erase(it);
                continue;
            }
            request.add_statements()->ParseFromString(it->second);
            ++it;
        }
    }
    // From here the observer belongs to the call and frees itself in CallStatus.
    stub_->Monitor(context_, request, observer.release());
}

// Streams are requested first, then the components hear that the channel is up, and writes go
// last. A write that a status callback queues is thus covered by the final SendModifyRequest, if
// it has not gone out already.
void KeelDbClient::SetupMonitorsAndSendModify() {
    if (state_ != CONNECTED) {
        return;
    }
    if (monitorSessionCreationEnabled_) {
        SetupMonitors();
    }
    NotifyChannelStatus(true);
    SendModifyRequest();
}

KeelDbClient::MonitorResponseObserver::MonitorResponseObserver(boost::weak_ptr<KeelDbClient> const& client,
                                                               uint16_t vdb_id)
    : client_(client), vdbId_(vdb_id) {}

// Hands out the updates of a response before looking at its barrier, so a barrier callback runs
// after the updates it closes. If module 3 got two updates and module 8 one, the barrier calls
// each of them once.
void KeelDbClient::MonitorResponseObserver::Next(quorin::pyr::keeldb::MonitorResponseMsg const& response) {
    boost::shared_ptr<KeelDbClient> client = client_.lock();
    if (!client) {
        KLB_LOG(5).put("MonitorResponseObserver: KeelDbClient is already destroyed");
        return;
    }
    // Both mutexes stay held while the callbacks run. They are recursive, so a callback may use
    // the client from this thread, while other threads wait until it returns.
    boost::lock_guard<boost::recursive_mutex> observerGuard(client->observerMutex_);
    boost::lock_guard<boost::recursive_mutex> clientGuard(*client->clientMutex_);
    KLB_LOG(5).put("Received a monitor response: %s", response.DebugString().c_str());
    for (MonitorUpdateMsg const& update : response.updates()) {
        NotifyModules(update, client.get());
    }
    // Without a barrier the modules stay pending until a later response of this stream brings one.
    if (!response.barrier().barrier()) {
        return;
    }
    auto pending = client->pendingBarrierModules_.find(vdbId_);
    auto barriers = client->barrierCallbacks_.find(vdbId_);
    if (pending == client->pendingBarrierModules_.end() || barriers == client->barrierCallbacks_.end()) {
        return;
    }
    // Taken out first: a barrier callback may cause updates of its own.
    boost::unordered_set<uint32_t> modules;
    modules.swap(pending->second);
    client->pendingBarrierModules_.erase(pending);
    for (uint32_t module : modules) {
        // Looked up afresh for each module, because the callback before it may have removed the
        // session and with it this table.
        barriers = client->barrierCallbacks_.find(vdbId_);
        if (barriers == client->barrierCallbacks_.end()) {
            break;
        }
        auto callback = barriers->second.find(module);
        if (callback == barriers->second.end()) {
            continue;
        }
        // Works on a copy, since the callback may remove its own session and so destroy the stored
        // function while it runs.
        boost::function<void()> barrier = callback->second;
        // An exception is logged and goes no further, so one failing module does not keep the
        // others from their barrier.
        try {
            barrier();
        } catch (std::exception const& error) {
            KLB_LOG(2).tag("KLB115").put("Barrier callback of module_id %u failed: %s", module, error.what());
        } catch (...) {
            KLB_LOG(2).tag("KLB115").put("Barrier callback of module_id %u failed", module);
        }
    }
}

// Passes one update to the modules that watch its object type in this stream's vdb and marks them
// for the next barrier. An update for a type without modules is dropped. The caller holds both
// mutexes.
void KeelDbClient::MonitorResponseObserver::NotifyModules(MonitorUpdateMsg const& update, KeelDbClient* client) {
    ObjectType type = update.object_type();
    auto modules = client->monitoredModules_.find(vdbId_);
    if (modules == client->monitoredModules_.end()) {
        return;
    }
    auto moduleSet = modules->second.find(type);
    if (moduleSet == modules->second.end() || moduleSet->second.empty()) {
        return;
    }
    if (client->updateCallbacks_.find(vdbId_) == client->updateCallbacks_.end()) {
        return;
    }
    // A copy of the module set: a callback may reconfigure another vdb, which rehashes the outer tables.
    boost::unordered_set<uint32_t> const targets = moduleSet->second;
    for (uint32_t module : targets) {
        // Found again on each round, as the previous callback may have removed the vdb's
        // callbacks; in that case the remaining modules are not called.
        auto callbacks = client->updateCallbacks_.find(vdbId_);
        if (callbacks == client->updateCallbacks_.end()) {
            return;
        }
        auto callback = callbacks->second.find(module);
        if (callback == callbacks->second.end()) {
            continue;
        }
        // A copy for the same reason as with barriers: the callback may erase its own entry.
        boost::function<void(MonitorUpdateMsg const&)> notify = callback->second;
        try {
            notify(update);
        } catch (std::exception const& error) {
            KLB_LOG(2).tag("KLB115").put("Update callback of module_id %u failed: %s", module, error.what());
        } catch (...) {
            KLB_LOG(2).tag("KLB115").put("Update callback of module_id %u failed", module);
        }
        // Also reached after a callback that threw, so such a module still gets its barrier.
        client->pendingBarrierModules_[vdbId_].insert(module);
    }
}

// Decides what follows the end of a stream: codes 2 and 12 open a new one, and 9 removes the
// session. With other codes the session and its statements stay in place for the next
// SetupMonitors.
void KeelDbClient::MonitorResponseObserver::CallStatus(pyr::rpc::Status const& status) {
    std::unique_ptr<MonitorResponseObserver> self(this);
    boost::shared_ptr<KeelDbClient> client = client_.lock();
    if (!client) {
        KLB_LOG(5).put("MonitorResponseObserver: KeelDbClient is already destroyed");
        return;
    }
    boost::lock_guard<boost::recursive_mutex> observerGuard(client->observerMutex_);
    int const code = StatusCode(status);
    if (code == 2 || code == 12) {
        boost::lock_guard<boost::recursive_mutex> clientGuard(*client->clientMutex_);
        if (code == 12) {
            // Reports the channel as down and up again before the new stream is requested, so that
            // components that react to a lost channel do so although the connection itself stays.
            client->NotifyChannelStatus(false);
            client->NotifyChannelStatus(true);
        }
        // The new id has to be stored before the stream is opened with it. SetupMonitor sends the
        // stored statements along, so components need not configure their monitors again.
        client->GenerateMonitorId(vdbId_);
        client->SetupMonitor(vdbId_, client->monitorSessions_[vdbId_]);
    } else if (code == 9) {
        // RemoveMonitorSession takes the client mutex itself; with the observer mutex already
        // held, the usual order of the two is kept.
        client->RemoveMonitorSession(vdbId_);
    }
}

}  // namespace pyr::keeldb
