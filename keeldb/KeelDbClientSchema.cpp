// Server schema and schema version: which object types the server knows, and per-type version constraints.
#include <boost/algorithm/string/split.hpp>
#include <boost/bind/bind.hpp>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <vector>

#include "keeldb/KeelDbClient.h"
#include "keeldb/KeelDbLog.h"
#include "keeldb/KeelDbObservers.h"
#include "keeldb/KeelDbSchemaText.h"

namespace pyr::keeldb {

using quorin::pyr::keeldb::GetSchemaRequestMsg;
using quorin::pyr::keeldb::GetSchemaVersionRequestMsg;

namespace {

// Ties a schema version to its object type count, for use when the count has not been read from
// the schema text.
struct SchemaVersionCount {
    char const* version;
    uint32_t count;
};

// Matched exactly, so each key needs the five characters that CheckServerSchemaVersionState cuts
// from the server's version. For example, 3.1.0 gives 187.
constexpr SchemaVersionCount kSchemaVersionCounts[] = {
    {"3.0.0", 178}, {"3.0.1", 178}, {"3.0.2", 179}, {"3.0.3", 179}, {"3.1.0", 187},
    {"3.1.1", 188}, {"3.1.2", 188}, {"3.1.3", 188}, {"3.2.0", 217},
};

// Lets the callback hold just a weak pointer to the client: a pending request does not keep the
// client alive, and a response that comes after its destruction is dropped. While the handler
// runs, the locked pointer keeps the client in being.
void SchemaResponse_(boost::weak_ptr<KeelDbClient> const& weak, std::string const& first, std::string const& schema,
                     pyr::rpc::Status const& status,
                     void (KeelDbClient::*handler)(std::string const&, std::string const&, pyr::rpc::Status const&)) {
    if (boost::shared_ptr<KeelDbClient> client = weak.lock()) {
        ((*client).*handler)(first, schema, status);
    }
}

}  // namespace

uint32_t KeelDbClient::ServerObjectTypeCount() {
    boost::lock_guard<boost::recursive_mutex> guard(*clientMutex_);
    return serverObjectTypeCount_;
}

bool KeelDbClient::SchemaCheckDone() {
    boost::lock_guard<boost::recursive_mutex> guard(*clientMutex_);
    return schemaCheckDone_;
}

// The flag goes down here and up again in KeelDbServerSchemaVersionHandler. The refusals come
// before it is touched, so a refused call blocks nothing. The client must be held by a shared
// pointer, since shared_from_this is used.
bool KeelDbClient::GetServerSchemaVersion(VersionCallback const& callback) {
    boost::lock_guard<boost::recursive_mutex> guard(*clientMutex_);
    if (!opsStub_) {
        return false;
    }
    if (!versionRequestAllowed_) {
        KLB_LOG(3).put("Response is still pending from the previous call to GetServerSchemaVersion");
        return false;
    }
    if (callback.empty()) {
        KLB_LOG(2).tag("KLB116").put("KeelDbClient::GetServerSchemaVersion: refusing an empty callback");
        return false;
    }
    versionRequestAllowed_ = false;
    // Stored before the call, so that a status arriving during it finds the pointer to clear. The
    // pointer does not own the observer, which deletes itself in CallStatus.
    versionObserver_ = new GetSchemaVersionResponseObserver(shared_from_this(), callback);
    opsStub_->GetSchemaVersion(context_, GetSchemaVersionRequestMsg(), versionObserver_);
    return true;
}

// Has its own flag and observer, so a schema request and a version request can be out side by
// side. KeelDbServerSchemaResponseHandler raises the flag again.
bool KeelDbClient::GetServerSchema(SchemaCallback const& callback) {
    boost::lock_guard<boost::recursive_mutex> guard(*clientMutex_);
    if (!opsStub_) {
        return false;
    }
    if (!schemaRequestAllowed_) {
        KLB_LOG(3).put("Response is still pending from the previous call toGetServerSchema");
        return false;
    }
    if (callback.empty()) {
        KLB_LOG(2).tag("KLB116").put("KeelDbClient::GetServerSchema: refusing an empty callback");
        return false;
    }
    schemaRequestAllowed_ = false;
    schemaObserver_ = new GetSchemaResponseObserver(shared_from_this(), callback);
    opsStub_->GetSchema(context_, GetSchemaRequestMsg(), schemaObserver_);
    return true;
}

void KeelDbClient::GetSchemaVersionResponseObserver::Next(
    quorin::pyr::keeldb::GetSchemaVersionResponseMsg const& response) {
    KLB_LOG(5).put("Received Get Schema Version Response");
    version_ = response.version();
}

void KeelDbClient::GetSchemaVersionResponseObserver::CallStatus(pyr::rpc::Status const& status) {
    std::unique_ptr<GetSchemaVersionResponseObserver> self(this);
    if (boost::shared_ptr<KeelDbClient> client = client_.lock()) {
        boost::lock_guard<boost::recursive_mutex> guard(*client->clientMutex_);
        // Clears the client's pointer before this object goes away, but just if it still refers to
        // this observer and not to another one stored since. The lock ends with the block, so this
        // guard is not held while the callback runs.
        if (client->versionObserver_ == this) {
            client->versionObserver_ = nullptr;
        }
    }
    callback_(version_, status);
}

void KeelDbClient::GetSchemaResponseObserver::Next(quorin::pyr::keeldb::GetSchemaResponseMsg const& response) {
    KLB_LOG(5).put("Received Get Schema Response");
    first_ = response.name();
    schema_ = response.schema();
}

void KeelDbClient::GetSchemaResponseObserver::CallStatus(pyr::rpc::Status const& status) {
    std::unique_ptr<GetSchemaResponseObserver> self(this);
    // If the client is gone, the clearing is skipped but the callback still runs.
    if (boost::shared_ptr<KeelDbClient> client = client_.lock()) {
        boost::lock_guard<boost::recursive_mutex> guard(*client->clientMutex_);
        if (client->schemaObserver_ == this) {
            client->schemaObserver_ = nullptr;
        }
    }
    callback_(first_, schema_, status);
}

// Starts both lookups with the same timeout, and either result can settle the object type count. A
// refused request is logged and does not hold back the other.
void KeelDbClient::GetServerSchemaAndVersion() {
    boost::weak_ptr<KeelDbClient> weak(shared_from_this());
    // Seconds to nanoseconds in 64 bits: 5 becomes 5,000,000,000, which would not fit in 32.
    uint64_t const timeoutNs = versionResponseTimeout_ * 1000000000ULL;
    SchemaCallback onSchema = boost::bind(&SchemaResponse_, weak, boost::placeholders::_1, boost::placeholders::_2,
                                          boost::placeholders::_3, &KeelDbClient::KeelDbServerSchemaResponseHandler);
    if (GetServerSchema(onSchema)) {
        // State 1 is a request in flight, 2 an answer received, and 3 a timeout or, for the
        // schema, an unusable text. The version state uses the same numbers.
        schemaCallbackState_ = 1;
        schemaTimeoutTimer_ = timerFactory_.Schedule(std::chrono::nanoseconds(timeoutNs), [weak]() {
            if (boost::shared_ptr<KeelDbClient> client = weak.lock()) {
                client->GetServerSchemaTimeoutHandler();
            }
        });
    } else {
        KLB_LOG(3).put("KeelDbClient: Failed to get server schema");
    }
    VersionCallback onVersion = [weak](std::string const& version, pyr::rpc::Status const& status) {
        if (boost::shared_ptr<KeelDbClient> client = weak.lock()) {
            client->KeelDbServerSchemaVersionHandler(version, status);
        }
    };
    if (GetServerSchemaVersion(onVersion)) {
        versionCallbackState_ = 1;
        versionTimeoutTimer_ = timerFactory_.Schedule(std::chrono::nanoseconds(timeoutNs), [weak]() {
            if (boost::shared_ptr<KeelDbClient> client = weak.lock()) {
                client->GetServerSchemaVersionTimeoutHandler();
            }
        });
    } else {
        KLB_LOG(3).put("KeelDbClient: Failed to get server schema version");
    }
}

void KeelDbClient::KeelDbServerSchemaResponseHandler(std::string const&, std::string const& schema,
                                                     pyr::rpc::Status const&) {
    boost::lock_guard<boost::recursive_mutex> guard(*clientMutex_);
    KLB_LOG(4).put("Got KeelDbSchema Response");
    schemaCallbackState_ = 2;
    serverSchema_ = schema;
    schemaTimeoutTimer_.reset();
    schemaRequestAllowed_ = true;
    // A schema that comes after the check is done is stored, but the count and the setup stay as
    // they are.
    if (schemaCheckDone_) {
        return;
    }
    // Has to precede the state check, which takes state 2 as proof that the count was read. After
    // a failure the version decides: a later answer of 3.1.0 would still give 187.
    if (!PreProcessServerSchema()) {
        // A schema without a usable enumeration tells nothing: count it like a schema that never came.
        schemaCallbackState_ = 3;
        return;
    }
    if (CheckSchemaCallbackStates()) {
        SetupMonitorsAndSendModify();
    }
}

void KeelDbClient::GetServerSchemaTimeoutHandler() {
    boost::lock_guard<boost::recursive_mutex> guard(*clientMutex_);
    KLB_LOG(4).put("Timeout on GetServerSchema request");
    schemaCallbackState_ = 3;
    // The done flag is tested first because CheckSchemaCallbackStates also returns true once the
    // check is done. Without this test a late event would run the setup a second time.
    if (!schemaCheckDone_ && CheckSchemaCallbackStates()) {
        SetupMonitorsAndSendModify();
    }
}

void KeelDbClient::KeelDbServerSchemaVersionHandler(std::string const& version, pyr::rpc::Status const&) {
    boost::lock_guard<boost::recursive_mutex> guard(*clientMutex_);
    KLB_LOG(4).put("Got KeelDb Server schema version %s", version.c_str());
    versionCallbackState_ = 2;
    serverSchemaVersion_ = version;
    versionTimeoutTimer_.reset();
    versionRequestAllowed_ = true;
    if (!schemaCheckDone_ && CheckSchemaCallbackStates()) {
        SetupMonitorsAndSendModify();
    }
}

void KeelDbClient::GetServerSchemaVersionTimeoutHandler() {
    boost::lock_guard<boost::recursive_mutex> guard(*clientMutex_);
    KLB_LOG(4).put("Timeout on server schema version request");
    versionCallbackState_ = 3;
    // Version constraints are compared against this 0 until a real answer replaces it. The type
    // count does not use it: state 3 falls back to 3.0.0, so this timeout settles an open check
    // with 178 types.
    serverSchemaVersion_ = "0";
    if (!schemaCheckDone_ && CheckSchemaCallbackStates()) {
        SetupMonitorsAndSendModify();
    }
}

bool KeelDbClient::CheckSchemaCallbackStates() {
    boost::lock_guard<boost::recursive_mutex> guard(*clientMutex_);
    KLB_LOG(5).put("schema callback state %d, schema version callback state %d", schemaCallbackState_,
                   versionCallbackState_);
    if (schemaCheckDone_) {
        return true;
    }
    // One source is enough. The schema is asked first, and once it has been read the table is not
    // consulted, so the table cannot overwrite a count taken from the schema.
    if (CheckServerSchemaState() || CheckServerSchemaVersionState()) {
        schemaCheckDone_ = true;
        return true;
    }
    return false;
}

bool KeelDbClient::CheckServerSchemaState() {
    boost::lock_guard<boost::recursive_mutex> guard(*clientMutex_);
    return schemaCallbackState_ == 2;
}

bool KeelDbClient::CheckServerSchemaVersionState() {
    boost::lock_guard<boost::recursive_mutex> guard(*clientMutex_);
    std::string key;
    if (versionCallbackState_ == 3) {
        key = "3.0.0";
    } else if (versionCallbackState_ == 2) {
        // Keeps the first five characters, so 3.1.2-7 becomes 3.1.2 and yields 188. substr accepts
        // shorter strings too.
        key = serverSchemaVersion_.substr(0, 5);
    }
    for (SchemaVersionCount const& entry : kSchemaVersionCounts) {
        if (key == entry.version) {
            serverObjectTypeCount_ = entry.count;
            KLB_LOG(5).put("Found %d objects in server schema", static_cast<int>(serverObjectTypeCount_));
            return true;
        }
    }
    // An unlisted version such as 3.3.0, or one not yet received, leaves the count alone and the
    // check open for the schema to settle.
    return false;
}

// The two failures differ just in their log text; both return false, on which the response handler
// sets state 3.
bool KeelDbClient::PreProcessServerSchema() {
    switch (ReadSchemaObjectTypeCount(serverSchema_, serverObjectTypeCount_)) {
        case SchemaCount::NO_ENUM:
            KLB_LOG(3).put("Server schema has no ObjectType enumeration; object type count stays %d",
                           static_cast<int>(serverObjectTypeCount_));
            return false;
        case SchemaCount::UNUSABLE:
            KLB_LOG(3).put("Server schema has no usable ObjectType enumeration; object type count stays %d",
                           static_cast<int>(serverObjectTypeCount_));
            return false;
        case SchemaCount::FOUND:
            break;
    }
    KLB_LOG(5).put("Found %d objects in server schema", static_cast<int>(serverObjectTypeCount_));
    return true;
}

bool KeelDbClient::IsObjectInServerSchema(ObjectType const& type) {
    KLB_LOG(5).put("Checking object type %s in server schema", ObjectTypeName(type).c_str());
    if (serverObjectTypeCount_ == 0) {
        KLB_LOG(3).put("server schema not known yet!");
        return false;
    }
    // The count serves as the highest known type number: with 187, type 187 passes and 188 does
    // not. Both sides are widened to signed 64 bits, so the comparison does not mix signedness.
    return static_cast<int64_t>(type) <= static_cast<int64_t>(static_cast<int32_t>(serverObjectTypeCount_));
}

bool KeelDbClient::SetVersionConstraint(ObjectType type, std::string const& version,
                                        boost::function<void(ObjectType const&)> const& callback) {
    boost::lock_guard<boost::recursive_mutex> guard(*clientMutex_);
    // The first constraint for a type stays; a second call returns false and changes nothing. The
    // callback may be empty, as CheckVersionConstraint tests it before calling.
    if (versionConstraints_.find(type) != versionConstraints_.end()) {
        KLB_LOG(5).put("Object type %s already inserted to version constraint map", ObjectTypeName(type).c_str());
        return false;
    }
    versionConstraints_[type] = std::make_pair(version, callback);
    return true;
}

// A type without a constraint passes. Otherwise SATISFIED is required, so a version that cannot be
// parsed counts as a failure. The callback runs inside this call, again on each failed check.
bool KeelDbClient::CheckVersionConstraint(ObjectType type) {
    auto entry = versionConstraints_.find(type);
    if (entry == versionConstraints_.end()) {
        return true;
    }
    VersionOrder const order = CompareSchemaVersions(serverSchemaVersion_, entry->second.first);
    if (order == VersionOrder::UNPARSABLE) {
        KLB_LOG(3).put("Unparsable version piece in server schema version = %s,object version = %s",
                       serverSchemaVersion_.c_str(), entry->second.first.c_str());
    }
    bool const passed = order == VersionOrder::SATISFIED;
    if (passed) {
        return true;
    }
    KLB_LOG(4).put("Version check fails for object %s, server schema version = %s,object version = %s",
                   ObjectTypeName(type).c_str(), serverSchemaVersion_.c_str(), entry->second.first.c_str());
    if (!entry->second.second.empty()) {
        entry->second.second(type);
    }
    return false;
}

void KeelDbClient::SetVersionResponseTimeout(std::chrono::seconds timeout) {
    // Read when GetServerSchemaAndVersion starts its timers, for the schema as well as the
    // version. Timers already scheduled keep their old limit.
    versionResponseTimeout_ = static_cast<uint64_t>(timeout.count());
}

}  // namespace pyr::keeldb
