#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rpc/keeldb_service.h"

namespace pyr {
class AsioPyrProvider;
class ManualClock;
namespace rpc {
class Server;
}
}  // namespace pyr

namespace pyr::sim {

// A configuration-database server for tests and the demo: tables of typed objects per virtual database, monitor
// streams, modifications, reads, virtual databases, schema, version and echo, served on a loopback port by a
// provider thread of its own. Tests can make it fail calls, end monitor streams, drop connections, or stop and
// start again on the same port.
class KeelDbServer {
public:
    using ObjectType = quorin::pyr::keeldb::ObjectType;

    struct Options {
        // "tcp://127.0.0.1:<port>"; port 0 picks a free one, which later starts reuse.
        std::string listen = "tcp://127.0.0.1:0";
        std::string schemaVersion = "3.2.0";
        // Empty: a schema text listing the object types of the message schema.
        std::string schemaText;
    };

    explicit KeelDbServer(const Options& options);
    KeelDbServer();
    ~KeelDbServer();
    KeelDbServer(const KeelDbServer&) = delete;
    KeelDbServer& operator=(const KeelDbServer&) = delete;

    // Listens (again, on the same port after a Stop); false when the port cannot be bound.
    bool Start();
    // Closes the listener and every connection; monitors are forgotten, tables kept.
    void Stop();
    bool IsRunning() const;
    uint16_t Port() const;
    std::string Endpoint() const;

    // Tables from a JSON file: {"schema_version": "...", "vdbs": [{"id": 1, "name": "...", "objects": [
    // {"type": 108 or "CCP_SESSION", "id": "...", then "message" and "text" (text form of a message of the
    // schema), or "hex", or "value" (raw bytes)}]}]}.
    bool LoadTables(const std::string& path, std::string* error);

    // Applies one batch as a client's Modify would (monitors see it); returns the status code.
    int ApplyModify(const std::vector<quorin::pyr::keeldb::ModifyRequestMsg>& batch);
    void PutObject(uint16_t vdb, ObjectType type, const std::string& id, const std::string& value);
    bool HasObject(uint16_t vdb, ObjectType type, const std::string& id) const;
    std::string ObjectValue(uint16_t vdb, ObjectType type, const std::string& id) const;
    size_t ObjectCount(uint16_t vdb, ObjectType type) const;

    // Fault injection. The next `count` calls of the method ("Modify", "Get", "GetSchema", ...) end with code.
    void FailNext(const std::string& method, int code, int count = 1);
    // Calls of the method get no answer while held; Release answers them.
    void Hold(const std::string& method);
    void Release(const std::string& method);
    // Ends the monitor streams (of one vdb, or all when vdb is 0) with the code.
    void EndMonitorStreams(int code, uint16_t vdb = 0);
    // Closes every connection as a lost socket would: the clients' streams go down.
    void DropConnections();
    void SetSchemaVersion(const std::string& version);
    void SetSchemaText(const std::string& text);

    // What clients sent.
    std::vector<quorin::pyr::keeldb::MonitorRequestMsg> MonitorRequests() const;
    std::vector<quorin::pyr::keeldb::ConfigureMonitorRequestMsg> ConfigureRequests() const;
    // Every Modify call that the server accepted, with its requests in order.
    std::vector<std::vector<quorin::pyr::keeldb::ModifyRequestMsg>> ModifyBatches() const;
    size_t CallCount(const std::string& method) const;
    size_t OpenMonitorCount() const;
    // Waits (up to the timeout, real time) until the predicate holds; it runs under the server's lock.
    bool WaitFor(const std::function<bool()>& predicate, int timeoutMs = 5000) const;

    class Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace pyr::sim
