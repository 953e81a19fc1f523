#pragma once

#include <boost/functional/hash.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/recursive_mutex.hpp>
#include <boost/unordered_map.hpp>
#include <cstdint>
#include <string>
#include <utility>

#include "keeldb/KeelDbClientExporter.h"
#include "proto/keeldb.pb.h"
#include "verticals/framework/BaseTransportNodeStatusVertical.h"

// The transport node's connections to the controllers of the central control plane, from the control-plane
// session records of the configuration database (module 1, object type 108, vdb 1), cached by session id. The
// bond and tunnel handlers come from the derived TransportNodeStatusReporter.
//
// Threads: the channel and monitor callbacks run on the configuration-database client's event-loop thread with
// that client's locks held (its locks first, then ours); the handlers on the aggregation-service client's and
// the status source's threads; GetControlConnectionStatus on the layer-2 vertical's. The cache and the two
// flags live in a state object of their own that the callbacks hold weakly: a callback arriving after the
// vertical is gone does nothing.
class TransportNodeStatusVertical : public BaseTransportNodeStatusVertical {
public:
    static constexpr uint32_t kModuleId = 1;
    static constexpr uint16_t kVdbId = 1;
    static constexpr const char* kMetricsKey = "tn.ccp_connection_status_from_tn";

    // Registers the callbacks and the monitor with the holder's client (no registration without one).
    explicit TransportNodeStatusVertical(boost::shared_ptr<pyr::keeldb::KeelDbClientExporter> holder);
    ~TransportNodeStatusVertical() override = default;

    // Whether the first cached master session is connected; false (leaving *isUp) without one.
    bool GetControlConnectionStatus(bool* isUp);

    void GetControlConnStatuses(const Targets& targets,
                                Out<quorin::pyr::agg_service::ControlConnStatusesMsg>& out) override;
    boost::optional<StatusPtr> GetControlConnRuntimeStatus() override;
    bool CompareControlConnRuntimeStatus(const StatusPtr& previous, const StatusPtr& current) override;
    boost::optional<RuntimeStatus> GetControlConnRuntimeStatusWithMetrics(const RuntimeStatusOptionsGet& options) override;
    bool CompareControlConnRuntimeStatusWithMetrics(const StatusPtr& previous, const StatusPtr& current,
                                                    RuntimeStatus& status) override;
    virtual boost::shared_ptr<MetricsAgentMessage> GetControlConnMetricsAgentMessage(const StatusPtr& status);
    virtual void CollectControllerStatuses(boost::shared_ptr<quorin::pyr::agg_service::ControlConnStatusesMsg>& msg);

    // The configuration-database callbacks, as the client calls them.
    void OnChannelStatus(bool up);
    void OnMonitorUpdate(const quorin::pyr::keeldb::MonitorUpdateMsg& update);

protected:
    // A runtime status of one entity named by the UUID text, stamped now in milliseconds; throws
    // boost::bad_lexical_cast when the text is not a UUID.
    static StatusPtr NewRuntimeStatus(const std::string& entityUuid,
                                      quorin::pyr::agg_service::status::EntityStatusUpdateMsg** entity);

private:
    using SessionKey = std::pair<uint64_t, uint64_t>;  // the session id's two halves
    struct Sessions {
        Sessions();
        boost::unordered_map<SessionKey, quorin::pyr::keeldb::CcpSessionMsg, boost::hash<SessionKey>> cache;
        boost::recursive_mutex mutex;  // guards the cache and both flags; taken after the client's locks
        uint8_t resyncPending = 0;     // set on channel up; the next update first empties the cache
        uint8_t channelUp = 0;
    };

    static void ApplyChannelStatus(Sessions& sessions, bool up);
    static void ApplyUpdate(Sessions& sessions, const quorin::pyr::keeldb::MonitorUpdateMsg& update);

    boost::shared_ptr<pyr::keeldb::KeelDbClientExporter> holder_;
    boost::shared_ptr<Sessions> sessions_;
};
