// The write path: queued batches, one Modify call in flight, and the outcome of each call.
#include <memory>

#include "core/ProcessExit.h"
#include "keeldb/KeelDbClient.h"
#include "keeldb/KeelDbLog.h"
#include "keeldb/KeelDbObservers.h"

namespace pyr::keeldb {

namespace {

// Tests the kinds of operation in turn and takes the type from the first one present. A message
// with none of them yields 0, which then goes through the schema and version checks like any other
// type.
ObjectType ModifyObjectType(ModifyMsg const& modify) {
    if (modify.has_put()) {
        return modify.put().object().object_type();
    }
    if (modify.has_delete_()) {
        return modify.delete_().object().object_type();
    }
    if (modify.has_flush()) {
        return modify.flush().object_type();
    }
    if (modify.has_patch()) {
        return modify.patch().object_type();
    }
    if (modify.has_copy()) {
        return modify.copy().object().object_type();
    }
    return static_cast<ObjectType>(0);
}

}  // namespace

void RemoveModifyMsg(int index, google::protobuf::RepeatedPtrField<ModifyMsg>* modifies) {
    if (index < 0 || index >= modifies->size()) {
        return;
    }
    // Copies each later entry one place down and then drops the last: for [A, B, C] and index 0
    // the list becomes [B, C, C] and ends as [B, C].
    for (int i = index; i + 1 < modifies->size(); ++i) {
        modifies->Mutable(i)->CopyFrom(modifies->Get(i + 1));
    }
    modifies->Mutable(modifies->size() - 1)->Clear();
    modifies->RemoveLast();
}

bool KeelDbClient::IsPendingModificationReqEmpty() { return pendingModifications_.empty(); }

size_t KeelDbClient::PendingBatchCount() {
    boost::lock_guard<boost::recursive_mutex> guard(*clientMutex_);
    return pendingModifications_.size();
}

// Queues the batch as unsent and tries to send. With a call in flight, no stub or an unsettled
// schema check it simply waits, and a later SendModifyRequest picks it up.
void KeelDbClient::Modify(std::list<ModifyRequestMsg> const& requests, boost::function<void()> const& done) {
    boost::lock_guard<boost::recursive_mutex> guard(*clientMutex_);
    pendingModifications_.push_back(Batch(requests, std::list<boost::function<void()>>(1, done), false));
    AddPendingGauge(1);
    SendModifyRequest();
}

// Keeps at most one call in flight: the flag on the front batch is set here and cleared only by a
// failed call, while success removes the batch. This keeps writes in the order they were queued.
void KeelDbClient::SendModifyRequest() {
    if (pendingModifications_.empty() || !stub_ || pendingModifications_.front().get<2>()) {
        return;
    }
    // Until the schema check has settled the filter below would drop every write: they wait for it instead.
    if (checkServerSchema_ && !schemaCheckDone_) {
        return;
    }
    Batch& front = pendingModifications_.front();
    front.get<2>() = true;
    // Moves the waiting batches into the front one. Batches of 1, 2 and 1 requests become a single
    // batch with four requests and three callbacks, in queue order. The reference front stays
    // valid, since only later list nodes are erased.
    for (auto it = std::next(pendingModifications_.begin()); it != pendingModifications_.end();) {
        front.get<0>().splice(front.get<0>().end(), it->get<0>());
        front.get<1>().splice(front.get<1>().end(), it->get<1>());
        it = pendingModifications_.erase(it);
    }
    SetPendingGauge(pendingModifications_.size());
    if (checkServerSchema_) {
        ModifyMsgVersionCheck(&front.get<0>());
        if (front.get<0>().empty()) {
            pendingModifications_.pop_front();
            AddPendingGauge(-1);
            return;
        }
    }
    if (!front.get<0>().empty()) {
        KLB_LOG(5).put("Sending modification %s to KeelDb", front.get<0>().front().DebugString().c_str());
    } else {
        KLB_LOG(5).put("Sending modification %s to KeelDb", "");
    }
    // The observer frees itself in CallStatus. The batch stays at the front with its callbacks
    // until the call has ended, so that a failed one can be sent again with a new observer.
    auto* observer = new ModifyResponseObserver(shared_from_this(), front.get<1>(), connectionGeneration_);
    SendModifyBatch(*stub_, context_, front.get<0>(), observer);
}

// Takes out the modifications that the server schema or a version constraint rules out. The index
// advances only past an entry that stays: after removing entry 1 of [X, Y, Z], Z sits at 1 and is
// looked at next. Requests left without modifications are erased, including those that arrived
// with none.
void KeelDbClient::ModifyMsgVersionCheck(std::list<ModifyRequestMsg>* requests) {
    for (auto request = requests->begin(); request != requests->end();) {
        auto* modifies = request->mutable_modifies();
        for (int i = 0; i < modifies->size();) {
            ObjectType type = ModifyObjectType(modifies->Get(i));
            if (checkServerSchema_ && !IsObjectInServerSchema(type)) {
                KLB_LOG(5).put("Removing object type %s from Modify, as as server schema does not support it",
                               ObjectTypeName(type).c_str());
                RemoveModifyMsg(i, modifies);
            } else if (!CheckVersionConstraint(type)) {
                KLB_LOG(5).put("Removing object type %s from Modify due to version mismatch of object",
                               ObjectTypeName(type).c_str());
                RemoveModifyMsg(i, modifies);
            } else {
                ++i;
            }
        }
        if (modifies->empty()) {
            request = requests->erase(request);
        } else {
            ++request;
        }
    }
}

KeelDbClient::ModifyResponseObserver::ModifyResponseObserver(boost::weak_ptr<KeelDbClient> const& client,
                                                             std::list<boost::function<void()>> const& callbacks,
                                                             uint64_t generation)
    : client_(client), callbacks_(callbacks), generation_(generation) {}

void KeelDbClient::ModifyResponseObserver::Next(quorin::pyr::keeldb::ModifyResponseMsg const&) {
    KLB_LOG(5).put("Received Modify response");
}

// Settles the front batch, which is the one this call carried. Success removes it and runs its
// callbacks; failure normally clears its sent flag so it can be sent again.
void KeelDbClient::ModifyResponseObserver::CallStatus(pyr::rpc::Status const& status) {
    // Takes ownership first, so that the observer is freed on each return below.
    std::unique_ptr<ModifyResponseObserver> self(this);
    boost::shared_ptr<KeelDbClient> client = client_.lock();
    if (!client) {
        KLB_LOG(5).put("MonitorResponseObserver: KeelDbClient is already destroyed");
        return;
    }
    boost::lock_guard<boost::recursive_mutex> observerGuard(client->observerMutex_);
    boost::lock_guard<boost::recursive_mutex> clientGuard(*client->clientMutex_);
    auto& pending = client->pendingModifications_;
    int const code = StatusCode(status);
    if (code == 0) {
        if (!pending.empty()) {
            KLB_LOG(5).put(
                "Successfully modified %s, removing from pending_modification_requests",
                pending.front().get<0>().empty() ? "" : pending.front().get<0>().front().DebugString().c_str());
            pending.pop_front();
            client->AddPendingGauge(-1);
        }
        // The batch is removed before its callbacks run. Were it still at the front, its sent flag
        // would hold back a write that a callback queues.
        for (auto const& done : callbacks_) {
            if (!done.empty()) {
                done();
            }
        }
        // Sends what was queued while the call was in flight.
        client->SendModifyRequest();
        return;
    }
    if (pending.empty()) {
        return;
    }
    Batch& front = pending.front();
    // Without the schema check an empty list of requests does get sent. If that fails there is
    // nothing worth repeating, so the batch is dropped.
    if (front.get<0>().empty()) {
        KLB_LOG(4).put("Modify request is empty. Server returned an error status %s.Canceling the request.",
                       StatusText(status).c_str());
        pending.pop_front();
        client->AddPendingGauge(-1);
    } else {
        KLB_LOG(4).put("Failed to modify %s. Server returned an error status %s.Changing send status to false",
                       front.get<0>().front().DebugString().c_str(), StatusText(status).c_str());
        // The batch keeps its place at the front, so writes queued meanwhile are merged in behind
        // it on the next attempt.
        front.get<2>() = false;
    }
    // These codes end the process instead of sending the same batch again.
    if (code == 2 || code == 5 || code == 6 || code == NotFoundCode()) {
        KLB_LOG(2).tag("KLB100").put("Server reported error due to invalid client request, unrecoverable on client!");
        ExitProcess(1);
        return;
    }
    if (code == 53) {
        // The connection of this call is gone. When the client has already entered CONNECTED again, that
        // entry found the batch still marked sent and skipped it: send now, or it would wait for the next write.
        if (client->state_ == CONNECTED && client->connectionGeneration_ != generation_) {
            client->SendModifyRequest();
        }
        return;
    }
    // For the remaining codes the failed batch is sent again at once, together with whatever has
    // been queued since.
    client->SendModifyRequest();
}

}  // namespace pyr::keeldb
