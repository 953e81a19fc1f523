// One-shot reads, virtual databases and the echo observer.
#include <memory>

#include "keeldb/KeelDbClient.h"
#include "keeldb/KeelDbLog.h"
#include "keeldb/KeelDbObservers.h"

namespace pyr::keeldb {

using quorin::pyr::keeldb::CreateVDbRequestMsg;
using quorin::pyr::keeldb::DeleteVDbRequestMsg;
using quorin::pyr::keeldb::GetRequestMsg;
using quorin::pyr::keeldb::GetVDbIdRequestMsg;
using quorin::pyr::keeldb::QueryRequestMsg;

namespace {

// Hands back its first argument, so callers can fold the test and the log entry into one
// condition. Invoking an empty boost::function throws, so the request methods turn one away before
// anything is sent.
bool RefuseEmpty(bool empty, char const* operation) {
    if (empty) {
        KLB_LOG(2).tag("KLB116").put("KeelDbClient::%s: refusing an empty callback", operation);
    }
    return empty;
}

// The target databases of a modification's operation, or null when it carries none.
google::protobuf::RepeatedField<uint32_t>* TargetVDbIds(ModifyMsg* modify) {
    // The has_ tests matter because a protobuf mutable_ accessor creates a message that was not
    // set. The returned pointer refers to the list inside the given modification, so edits through
    // it change that message.
    if (modify->has_put()) {
        return modify->mutable_put()->mutable_vdb_ids();
    }
    if (modify->has_delete_()) {
        return modify->mutable_delete_()->mutable_vdb_ids();
    }
    if (modify->has_flush()) {
        return modify->mutable_flush()->mutable_vdb_ids();
    }
    if (modify->has_patch()) {
        return modify->mutable_patch()->mutable_vdb_ids();
    }
    if (modify->has_copy()) {
        return modify->mutable_copy()->mutable_vdb_ids();
    }
    return nullptr;
}

}  // namespace

// Swaps the match with the last element and drops the tail, so order is lost: removing 4 from 4,
// 7, 9 leaves 9, 7. It stops at the first match, and an absent id changes nothing.
void RemoveVDbFromRepeatedField(uint16_t vdb_id, google::protobuf::RepeatedField<unsigned int>* ids) {
    for (int i = 0; i < ids->size(); ++i) {
        if (ids->Get(i) == vdb_id) {
            ids->SwapElements(i, ids->size() - 1);
            ids->RemoveLast();
            return;
        }
    }
}

// False means nothing was sent, for want of a stub or a callback. True means the request was
// handed to the stub, and its outcome reaches the callback through the observer's CallStatus.
bool KeelDbClient::Get(std::list<ObjectRequestMsg> const& requests, ObjectsCallback const& callback, uint16_t vdb_id) {
    boost::lock_guard<boost::recursive_mutex> guard(*clientMutex_);
    if (!stub_ || RefuseEmpty(callback.empty(), "Get")) {
        return false;
    }
    GetRequestMsg request;
    for (ObjectRequestMsg const& object : requests) {
        *request.add_objects() = object;
    }
    // Id 0 means no database was chosen, so the field stays unset.
    if (vdb_id != 0) {
        request.set_vdb_id(vdb_id);
    }
    // A bare new, because the observer owns itself and is deleted in its CallStatus.
    stub_->Get(context_, request, new GetResponseObserver(callback));
    return true;
}

bool KeelDbClient::Query(StatementMsg const& statement, ObjectsCallback const& callback, uint16_t vdb_id) {
    boost::lock_guard<boost::recursive_mutex> guard(*clientMutex_);
    if (!stub_ || RefuseEmpty(callback.empty(), "Query")) {
        return false;
    }
    QueryRequestMsg request;
    *request.mutable_statement() = statement;
    if (vdb_id != 0) {
        request.set_vdb_id(vdb_id);
    }
    stub_->Query(context_, request, new QueryResponseObserver(callback));
    return true;
}

bool KeelDbClient::CreateVDb(std::string const& name,
                             boost::function<void(uint32_t vdb_id, pyr::rpc::Status const&)> const& callback) {
    boost::lock_guard<boost::recursive_mutex> guard(*clientMutex_);
    if (!stub_ || RefuseEmpty(callback.empty(), "CreateVDb")) {
        return false;
    }
    CreateVDbRequestMsg request;
    request.set_name(name);
    stub_->CreateVDb(context_, request, new CreateVDbResponseObserver(callback));
    return true;
}

bool KeelDbClient::DeleteVDb(std::string const& name, boost::function<void(pyr::rpc::Status const&)> const& callback,
                             uint16_t vdb_id) {
    boost::lock_guard<boost::recursive_mutex> guard(*clientMutex_);
    if (!stub_ || RefuseEmpty(callback.empty(), "DeleteVDb")) {
        return false;
    }
    // Queued modifications for the database are pruned before the delete request goes out, under
    // the same lock. With id 0 the queue is left alone. The id serves just this pruning; the
    // server is given the name.
    if (vdb_id != 0) {
        for (auto batch = pendingModifications_.begin(); batch != pendingModifications_.end();) {
            // Batches with this flag set are passed over whole, so they may still name the deleted
            // database.
            if (batch->get<2>()) {
                ++batch;
                continue;
            }
            auto& requests = batch->get<0>();
            for (auto request = requests.begin(); request != requests.end();) {
                auto* modifies = request->mutable_modifies();
                for (int i = 0; i < modifies->size();) {
                    ModifyMsg* modify = modifies->Mutable(i);
                    google::protobuf::RepeatedField<uint32_t>* ids = TargetVDbIds(modify);
                    if (ids == nullptr) {
                        ++i;
                        continue;
                    }
                    // A copy carries a database id of its own besides its target list. If that is
                    // the one being deleted, the modification goes whatever its targets are. The
                    // index stays put after a removal, since slot i then holds a message not yet
                    // examined or lies past the end.
                    if (modify->has_copy() && !modify->has_put() && !modify->has_delete_() && !modify->has_flush() &&
                        !modify->has_patch() && modify->copy().vdb_id() == vdb_id) {
                        RemoveModifyMsg(i, modifies);
                        continue;
                    }
                    // The set starts with database 1, and UpdateVDbIdsSet then works on it with
                    // the listed ids. When deleting 3, a result of 3 alone removes the
                    // modification, while a result of 2 and 3 just takes 3 off the list and keeps
                    // the modification for 2.
                    std::set<uint16_t> targets{1};
                    UpdateVDbIdsSet(*ids, &targets);
                    if (targets.count(vdb_id) == 0) {
                        ++i;
                    } else if (targets.size() == 1) {
                        RemoveModifyMsg(i, modifies);
                    } else {
                        RemoveVDbFromRepeatedField(vdb_id, ids);
                        ++i;
                    }
                }
                // Emptied requests, and then emptied batches, are erased. Since erase returns the
                // next iterator, the loops advance by hand. The gauge drops by one for each erased
                // batch to keep step with the queue.
                if (modifies->empty()) {
                    request = requests.erase(request);
                } else {
                    ++request;
                }
            }
            if (requests.empty()) {
                batch = pendingModifications_.erase(batch);
                AddPendingGauge(-1);
            } else {
                ++batch;
            }
        }
    }
    DeleteVDbRequestMsg request;
    request.set_name(name);
    stub_->DeleteVDb(context_, request, new DeleteVDbResponseObserver(callback));
    return true;
}

bool KeelDbClient::GetVDbId(std::string const& name,
                            boost::function<void(std::list<VDbMsg> const&, pyr::rpc::Status const&)> const& callback) {
    boost::lock_guard<boost::recursive_mutex> guard(*clientMutex_);
    if (!stub_ || RefuseEmpty(callback.empty(), "GetVDbId")) {
        return false;
    }
    GetVDbIdRequestMsg request;
    request.add_names(name);
    stub_->GetVDbId(context_, request, new GetVDbIdResponseObserver(callback));
    return true;
}

void KeelDbClient::GetResponseObserver::Next(quorin::pyr::keeldb::GetResponseMsg const& response) {
    KLB_LOG(5).put("Received Get response");
    // Appends, so objects from several responses gather in order of arrival until CallStatus hands
    // them over.
    objects_.insert(objects_.end(), response.objects().begin(), response.objects().end());
}

void KeelDbClient::GetResponseObserver::CallStatus(pyr::rpc::Status const& status) {
    // Frees this observer when the function returns or the callback throws. The callback and the
    // list are both members, so the deletion has to wait until the call is over.
    std::unique_ptr<GetResponseObserver> self(this);
    callback_(objects_, status);
}

void KeelDbClient::QueryResponseObserver::Next(quorin::pyr::keeldb::QueryResponseMsg const& response) {
    KLB_LOG(5).put("Received Query response");
    objects_.insert(objects_.end(), response.objects().begin(), response.objects().end());
}

void KeelDbClient::QueryResponseObserver::CallStatus(pyr::rpc::Status const& status) {
    std::unique_ptr<QueryResponseObserver> self(this);
    callback_(objects_, status);
}

void KeelDbClient::CreateVDbResponseObserver::Next(quorin::pyr::keeldb::CreateVDbResponseMsg const& response) {
    KLB_LOG(5).put("Received CreateVDb response");
    // Overwrites instead of gathering, so the last response wins. If none arrives, the callback
    // gets the value vdbId_ started with.
    vdbId_ = response.vdb_id();
}

void KeelDbClient::CreateVDbResponseObserver::CallStatus(pyr::rpc::Status const& status) {
    std::unique_ptr<CreateVDbResponseObserver> self(this);
    callback_(vdbId_, status);
}

void KeelDbClient::DeleteVDbResponseObserver::Next(quorin::pyr::keeldb::DeleteVDbResponseMsg const&) {
    // The reply's content is not used; CallStatus alone reports the outcome.
    KLB_LOG(5).put("Received DeleteVDb response");
}

void KeelDbClient::DeleteVDbResponseObserver::CallStatus(pyr::rpc::Status const& status) {
    std::unique_ptr<DeleteVDbResponseObserver> self(this);
    callback_(status);
}

void KeelDbClient::GetVDbIdResponseObserver::Next(quorin::pyr::keeldb::GetVDbIdResponseMsg const& response) {
    KLB_LOG(5).put("Received GetVDb response");
    databases_.insert(databases_.end(), response.vdbs().begin(), response.vdbs().end());
}

// The list is passed by reference and dies with the observer, so a callback that needs it later
// has to copy it.
void KeelDbClient::GetVDbIdResponseObserver::CallStatus(pyr::rpc::Status const& status) {
    std::unique_ptr<GetVDbIdResponseObserver> self(this);
    callback_(databases_, status);
}

KeelDbClient::EchoResponseObserver::EchoResponseObserver(
    boost::function<void(std::string const&, pyr::rpc::Status const&)> const& callback)
    : callback_(callback) {}

void KeelDbClient::EchoResponseObserver::Next(quorin::pyr::daemon::EchoMsg const& reply) {
    KLB_LOG(5).put("Received Echo response");
    // Holds one text; a further reply replaces it.
    reply_ = reply.text();
}

void KeelDbClient::EchoResponseObserver::CallStatus(pyr::rpc::Status const& status) {
    std::unique_ptr<EchoResponseObserver> self(this);
    callback_(reply_, status);
}

}  // namespace pyr::keeldb
