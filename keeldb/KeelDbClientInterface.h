/*
 * Declares the operations through which components watch, read and change the configuration
 * database. A component registers its callbacks for a vdb and then adds monitor statements under
 * the same module id, which is what links an incoming update to its callback. Reads and writes
 * report through the callback passed along with them.
 */
#pragma once

#include <boost/function.hpp>
#include <cstdint>
#include <list>
#include <string>

#include "platform/rpc/Status.h"
#include "proto/daemon.pb.h"
#include "proto/keeldb.pb.h"

namespace pyr::keeldb {

using quorin::pyr::keeldb::ModifyRequestMsg;
using quorin::pyr::keeldb::MonitorStatementMsg;
using quorin::pyr::keeldb::MonitorStatementUpdateMsg;
using quorin::pyr::keeldb::MonitorUpdateMsg;
using quorin::pyr::keeldb::ObjectRequestMsg;
using quorin::pyr::keeldb::StatementMsg;
using quorin::pyr::keeldb::TypedObjectMsg;
using quorin::pyr::keeldb::VDbMsg;

// What the components are given of the configuration-database client. The order of the operations is part of the
// interface the components are compiled against.
class KeelDbClientInterface {
public:
    virtual ~KeelDbClientInterface() = default;

    // KeelDbClient wants both callbacks non-empty and accepts a module id once per vdb, until the
    // vdb's session is removed.
    virtual bool RegisterMonitorCallback(uint32_t module_id,
                                         boost::function<void(MonitorUpdateMsg const&)> const& update,
                                         boost::function<void()> const& barrier, uint16_t vdb_id) = 0;
    virtual void AddChannelStatusCallback(boost::function<void(bool)> const& callback) = 0;
    virtual bool AddMonitorSession(uint16_t vdb_id) = 0;
    virtual bool RemoveMonitorSession(uint16_t vdb_id) = 0;
    virtual bool EnableMonitorSessionCreation() = 0;
    // KeelDbClient works through remove before add, so one call can replace a type's statement if
    // no other module still shares it.
    virtual bool ConfigureMonitor(std::list<MonitorStatementMsg> const& add,
                                  std::list<MonitorStatementMsg> const& remove, uint32_t module_id,
                                  uint16_t vdb_id) = 0;
    // Changes the where clauses of statements already stored; the modules that share them stay the
    // same.
    virtual bool UpdateMonitor(std::list<MonitorStatementUpdateMsg> const& updates, uint16_t vdb_id) = 0;
    virtual bool GetServerSchemaVersion(
        boost::function<void(std::string const& version, pyr::rpc::Status const&)> const& callback) = 0;
    virtual bool GetServerSchema(
        boost::function<void(std::string const&, std::string const&, pyr::rpc::Status const&)> const& callback) = 0;
    // done runs only after a call that succeeded and may be empty. Writes queued together share
    // one call, so their callbacks run together, in queue order.
    virtual void Modify(std::list<ModifyRequestMsg> const& requests, boost::function<void()> const& done) = 0;
    virtual bool Get(std::list<ObjectRequestMsg> const& requests,
                     boost::function<void(std::list<TypedObjectMsg> const&, pyr::rpc::Status const&)> const& callback,
                     uint16_t vdb_id) = 0;
    virtual bool Query(StatementMsg const& statement,
                       boost::function<void(std::list<TypedObjectMsg> const&, pyr::rpc::Status const&)> const& callback,
                       uint16_t vdb_id) = 0;
    virtual bool CreateVDb(std::string const& name,
                           boost::function<void(uint32_t vdb_id, pyr::rpc::Status const&)> const& callback) = 0;
    virtual bool DeleteVDb(std::string const& name, boost::function<void(pyr::rpc::Status const&)> const& callback,
                           uint16_t vdb_id) = 0;
    virtual bool GetVDbId(std::string const& name,
                          boost::function<void(std::list<VDbMsg> const&, pyr::rpc::Status const&)> const& callback) = 0;
    virtual bool Echo(std::string const& text,
                      boost::function<void(std::string const& reply, pyr::rpc::Status const&)> const& callback) = 0;
    virtual void Start() = 0;
};

}  // namespace pyr::keeldb
