/*
 * Keeps one client's view of the configuration database: the stubs it holds, the monitor sessions
 * and callbacks of each vdb, and a queue of write batches. Monitor and write requests change these
 * tables under the client mutex and go to the server when the needed stubs are held. Otherwise
 * they stay stored, and SetupMonitorsAndSendModify brings them to the server once connected.
 * Replies arrive in the nested observers, which for monitor streams and writes hold the client
 * weakly, look up its tables and call the components back.
 */
#pragma once

#include <google/protobuf/repeated_field.h>

#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/recursive_mutex.hpp>
#include <boost/tuple/tuple.hpp>
#include <boost/unordered_map.hpp>
#include <boost/unordered_set.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/weak_ptr.hpp>
#include <chrono>
#include <cstdint>
#include <list>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/MetricCounters.h"
#include "keeldb/KeelDbClientInterface.h"
#include "keeldb/KeelDbPlatform.h"

namespace pyr::keeldb {

// Records of the client are built only when this level and the logger's both reach the record's level.
extern int32_t library_log_level;

using quorin::pyr::keeldb::ModifyMsg;
using quorin::pyr::keeldb::ObjectType;

// Fills set from ids (cut to 16 bits) when ids holds anything; leaves it unchanged otherwise.
void UpdateVDbIdsSet(google::protobuf::RepeatedField<uint32_t> const& ids, std::set<uint16_t>* set);
// Removes the entry at index, keeping the order of the others.
void RemoveModifyMsg(int index, google::protobuf::RepeatedPtrField<ModifyMsg>* modifies);
// Removes the first vdb_id from ids by moving the last element into its place.
void RemoveVDbFromRepeatedField(uint16_t vdb_id, google::protobuf::RepeatedField<unsigned int>* ids);

// An instance has to be owned by a boost::shared_ptr, because sending a write or opening a monitor
// stream calls shared_from_this() to give the observer its weak pointer.
class KeelDbClient : public KeelDbClientInterface,
                     public boost::enable_shared_from_this<KeelDbClient>,
                     private boost::noncopyable {
public:
    // CONNECTED is the one state in which SetupMonitorsAndSendModify does its work; in the others
    // it returns without opening streams, reporting the channel or sending queued writes.
    enum State : int32_t {
        NONE = 0,
        INIT = 1,
        CONNECTING = 2,
        REQUEST_OPS_STUB = 3,
        REQUEST_DAEMON_HEALTH_STUB = 4,
        CONNECTED = 5,
        DISCONNECTED = 6,
        ERROR = 7,
    };

    using KeelDbStub = quorin::pyr::keeldb::KeelDb::Stub;
    using KeelDbOpsStub = quorin::pyr::keeldb::KeelDbOps::Stub;
    using DaemonHealthStub = quorin::pyr::daemon::DaemonHealth::Stub;
    using ObjectsCallback = boost::function<void(std::list<TypedObjectMsg> const&, pyr::rpc::Status const&)>;
    using VersionCallback = boost::function<void(std::string const&, pyr::rpc::Status const&)>;
    using SchemaCallback = boost::function<void(std::string const&, std::string const&, pyr::rpc::Status const&)>;
    using Batch = boost::tuple<std::list<ModifyRequestMsg>, std::list<boost::function<void()>>, bool>;

    KeelDbClient(std::string const& name, pyr::net::Endpoint const& endpoint, pyr::AsioPyrProvider& provider,
                 boost::recursive_mutex* mutex, bool createDefaultMonitorSession, bool enableMonitorSessionCreation,
                 bool checkServerSchema);
    ~KeelDbClient() override;

    // KeelDbClientInterface
    bool RegisterMonitorCallback(uint32_t module_id, boost::function<void(MonitorUpdateMsg const&)> const& update,
                                 boost::function<void()> const& barrier, uint16_t vdb_id) override;
    void AddChannelStatusCallback(boost::function<void(bool)> const& callback) override;
    bool AddMonitorSession(uint16_t vdb_id) override;
    bool RemoveMonitorSession(uint16_t vdb_id) override;
    bool EnableMonitorSessionCreation() override;
    bool ConfigureMonitor(std::list<MonitorStatementMsg> const& add, std::list<MonitorStatementMsg> const& remove,
                          uint32_t module_id, uint16_t vdb_id) override;
    bool UpdateMonitor(std::list<MonitorStatementUpdateMsg> const& updates, uint16_t vdb_id) override;
    bool GetServerSchemaVersion(VersionCallback const& callback) override;
    bool GetServerSchema(SchemaCallback const& callback) override;
    void Modify(std::list<ModifyRequestMsg> const& requests, boost::function<void()> const& done) override;
    bool Get(std::list<ObjectRequestMsg> const& requests, ObjectsCallback const& callback, uint16_t vdb_id) override;
    bool Query(StatementMsg const& statement, ObjectsCallback const& callback, uint16_t vdb_id) override;
    bool CreateVDb(std::string const& name,
                   boost::function<void(uint32_t vdb_id, pyr::rpc::Status const&)> const& callback) override;
    bool DeleteVDb(std::string const& name, boost::function<void(pyr::rpc::Status const&)> const& callback,
                   uint16_t vdb_id) override;
    bool GetVDbId(std::string const& name,
                  boost::function<void(std::list<VDbMsg> const&, pyr::rpc::Status const&)> const& callback) override;
    bool Echo(std::string const& text,
              boost::function<void(std::string const& reply, pyr::rpc::Status const&)> const& callback) override;
    void Start() override;

    void StartAsync();
    bool IsPendingModificationReqEmpty();
    bool SetVersionConstraint(ObjectType type, std::string const& version,
                              boost::function<void(ObjectType const&)> const& callback);
    // A false result makes ModifyMsgVersionCheck drop the modifications of that type from a batch
    // before it is sent.
    bool CheckVersionConstraint(ObjectType type);
    // When checkServerSchema_ is set, a false result removes the type's modifications from a batch
    // and its stored statement from the monitors.
    bool IsObjectInServerSchema(ObjectType const& type);
    void SetVersionResponseTimeout(std::chrono::seconds timeout);

    // Read-only views for the holder's users and for tests; each takes clientMutex_.
    State GetState();
    uint32_t ServerObjectTypeCount();
    bool SchemaCheckDone();
    boost::optional<boost::uuids::uuid> MonitorId(uint16_t vdb_id);
    // Includes the batch in flight, which leaves the queue only when its call has ended. Batches
    // merged into the front one no longer count on their own.
    size_t PendingBatchCount();
    unsigned long PendingRequestGauge();
    // Stores a barrier callback alone, a state the interface never leaves, to reach its duplicate check.
    void SetBarrierCallbackForTest(uint32_t module_id, boost::function<void()> const& barrier, uint16_t vdb_id);

    // The observers are nested classes so that they can reach the client's private tables, mutexes
    // and send methods from their reply handlers.
    class EchoResponseObserver;
    class ConfigureMonitorResponseObserver;
    class MonitorResponseObserver;
    class ModifyResponseObserver;
    class GetResponseObserver;
    class QueryResponseObserver;
    class CreateVDbResponseObserver;
    class DeleteVDbResponseObserver;
    class GetVDbIdResponseObserver;
    class GetSchemaVersionResponseObserver;
    class GetSchemaResponseObserver;

private:
    // Connection (state machine and stubs).
    void ChangeState(State target);
    void OnEnter(State state);
    void OnExit(State state);
    void RequestStub();
    void RequestOpsStub();
    void RequestDaemonHealthStub();
    static void RequestStub_(boost::weak_ptr<KeelDbClient> const& weak);
    static void RequestOpsStub_(boost::weak_ptr<KeelDbClient> const& weak);
    static void RequestDaemonHealthStub_(boost::weak_ptr<KeelDbClient> const& weak);
    void SetStub(boost::optional<KeelDbStub> const& stub, pyr::rpc::StubCreationStatus status);
    void SetOpsStub(boost::optional<KeelDbOpsStub> const& stub, pyr::rpc::StubCreationStatus status);
    void SetDaemonHealthStub(boost::optional<DaemonHealthStub> const& stub, pyr::rpc::StubCreationStatus status);
    // The three static setters have the signature that CreateStub expects of its completion, one
    // for each stub type, and are given the client as a weak pointer.
    static void SetStub_(boost::weak_ptr<KeelDbClient> const& weak, boost::optional<KeelDbStub> const& stub,
                         pyr::rpc::StubCreationStatus status);
    static void SetOpsStub_(boost::weak_ptr<KeelDbClient> const& weak, boost::optional<KeelDbOpsStub> const& stub,
                            pyr::rpc::StubCreationStatus status);
    static void SetDaemonHealthStub_(boost::weak_ptr<KeelDbClient> const& weak,
                                     boost::optional<DaemonHealthStub> const& stub,
                                     pyr::rpc::StubCreationStatus status);
    static void OnRpcStreamDown_(boost::weak_ptr<KeelDbClient> const& weak, pyr::rpc::CloseReason reason);
    // Called with true after the streams of a connection have been requested, and with false then
    // true when a monitor stream ends with status 12.
    void NotifyChannelStatus(bool up);
    // target is a plain function pointer, so it carries no state of its own; RequestStub_,
    // RequestOpsStub_ and RequestDaemonHealthStub_ have the matching signature.
    void ScheduleRetry(void (*target)(boost::weak_ptr<KeelDbClient> const&), int64_t delayMs);
    template <typename Stub>
    void CreateStub(void (*completion)(boost::weak_ptr<KeelDbClient> const&, boost::optional<Stub> const&,
                                       pyr::rpc::StubCreationStatus));

    // Monitors.
    void GenerateMonitorId(uint16_t vdb_id);
    void SetupMonitors();
    void SetupMonitor(uint16_t vdb_id, boost::uuids::uuid const& monitor_id);
    void SetupMonitorsAndSendModify();
    // While this is false, ConfigureMonitor and UpdateMonitor only change the stored statements
    // and send nothing.
    bool AllStubsHeld() const;

    // Modifications.
    void SendModifyRequest();
    // May leave the list empty, in which case SendModifyRequest drops the batch instead of sending
    // it.
    void ModifyMsgVersionCheck(std::list<ModifyRequestMsg>* requests);
    // Writes an absolute count, used after a merge has changed the queue length by more than one;
    // AddPendingGauge moves the value by single batches.
    void SetPendingGauge(unsigned long value);
    void AddPendingGauge(long delta);

    // Schema and version.
    void GetServerSchemaAndVersion();
    void KeelDbServerSchemaResponseHandler(std::string const& first, std::string const& schema,
                                           pyr::rpc::Status const& status);
    void GetServerSchemaTimeoutHandler();
    void KeelDbServerSchemaVersionHandler(std::string const& version, pyr::rpc::Status const& status);
    void GetServerSchemaVersionTimeoutHandler();
    bool CheckSchemaCallbackStates();
    bool CheckServerSchemaState();
    bool CheckServerSchemaVersionState();
    // False when the text holds no usable object-type enumeration; the count then stays as it was.
    bool PreProcessServerSchema();

    boost::optional<KeelDbOpsStub> opsStub_;
    std::string clientName_;
    pyr::net::Endpoint endpoint_;
    pyr::rpc::ClientContext context_;
    // vdb id to the monitor id that names its stream in requests to the server. The id is replaced
    // when the stream ends with status 2 or 12. vdb 1 may have callbacks and statements before it
    // has an entry here; other vdbs need the entry first.
    boost::unordered_map<uint16_t, boost::uuids::uuid> monitorSessions_;
    pyr::uuids::UuidGenerator<pyr::policy::threading::Lockless> uuidGenerator_;
    // This and rpcProvider_ are references, so the objects behind them have to outlive the client.
    pyr::TimerFactory& timerFactory_;
    pyr::rpc::AsioPyrRpcProvider& rpcProvider_;
    // Carries the Modify, Monitor and ConfigureMonitor calls. While it is empty, writes stay
    // queued and SetupMonitor returns without a stream.
    boost::optional<KeelDbStub> stub_;
    boost::optional<DaemonHealthStub> daemonHealthStub_;
    TimerHandle retryTimer_;
    pyr::RetryPolicy retryPolicy_;
    // vdb id, then module id, to the callback for updates. The first registration of a module
    // wins; later ones are refused.
    boost::unordered_map<uint16_t, boost::unordered_map<uint32_t, boost::function<void(MonitorUpdateMsg const&)>>>
        updateCallbacks_;
    // Keyed like updateCallbacks_. A callback here runs at a barrier only if its module was handed
    // an update since the last one.
    boost::unordered_map<uint16_t, boost::unordered_map<uint32_t, boost::function<void()>>> barrierCallbacks_;
    std::vector<boost::function<void(bool)>> channelStatusCallbacks_;
    // vdb id, then object type, to the serialized statement. A type has one statement per vdb,
    // shared by its modules and compared byte by byte, and each new stream is opened with what is
    // stored here.
    boost::unordered_map<uint16_t, boost::unordered_map<ObjectType, std::string>> monitorStatements_;
    // The modules that share each stored statement. If modules 3 and 8 watch a type, removing it
    // for 3 changes only this set; removing it for 8 as well also drops the statement and tells
    // the server.
    boost::unordered_map<uint16_t, boost::unordered_map<ObjectType, boost::unordered_set<uint32_t>>> monitoredModules_;
    // Modules handed an update since the last barrier of their vdb. It is a set, so ten updates
    // still lead to one barrier call.
    boost::unordered_map<uint16_t, boost::unordered_set<uint32_t>> pendingBarrierModules_;
    // Oldest batch first. Only the front one can be in flight, marked by its third element; the
    // batches behind it wait to be merged.
    std::list<Batch> pendingModifications_;
    // The gauge of queued batches in the provider's registry: its key, its value and the typed counter in one
    // handle, shared with any other client of the same provider.
    pyr::metrics::Metric<pyr::metrics::UnitCounterT<unsigned long>> pendingRequestGauge_;
    // Guards the tables and the write queue. It has to be recursive: callbacks for updates,
    // barriers and finished writes run with it held and may call straight back into Modify or
    // ConfigureMonitor.
    boost::recursive_mutex* clientMutex_;
    bool ownsClientMutex_;
    // The reply handlers take this before clientMutex_. New code that needs both must keep that
    // order, or two threads could each wait for the other's mutex.
    boost::recursive_mutex observerMutex_;
    // Lets SetupMonitors create a session for vdb 1 when there are no sessions at all.
    bool createDefaultMonitorSession_;
    // While false, a new connection opens no monitor streams and ConfigureMonitor only stores its
    // statements. AddMonitorSession does not look at it.
    bool monitorSessionCreationEnabled_;
    boost::condition_variable_any connectedCondition_;
    // Turns on two things: writes wait for schemaCheckDone_, and object types that the server
    // schema lacks are taken out of writes and monitor requests.
    bool checkServerSchema_;
    TimerHandle versionTimeoutTimer_;
    std::string serverSchemaVersion_;
    uint64_t versionResponseTimeout_;
    // The observers of the schema requests in flight. They free themselves when their call ends; these only
    // mark which one is current, so a client destroyed mid-call leaves nothing for the runtime to touch.
    GetSchemaVersionResponseObserver* versionObserver_;
    boost::unordered_map<ObjectType, std::pair<std::string, boost::function<void(ObjectType const&)>>>
        versionConstraints_;
    std::string serverSchema_;
    TimerHandle schemaTimeoutTimer_;
    GetSchemaResponseObserver* schemaObserver_;
    uint32_t schemaCallbackState_;
    uint32_t versionCallbackState_;
    bool schemaRequestAllowed_;
    bool versionRequestAllowed_;
    // Releases the writes of a client that checks the schema; without that check SendModifyRequest
    // does not consult it.
    bool schemaCheckDone_;
    uint32_t serverObjectTypeCount_;
    State state_;
    State nextState_;
    // Counts entries to CONNECTED, so that a write whose call belonged to an earlier connection can tell.
    uint64_t connectionGeneration_;
};

char const* to_string(KeelDbClient::State state);

}  // namespace pyr::keeldb
