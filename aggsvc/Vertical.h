#pragma once

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <string>

#include "proto/metrics_agent.pb.h"
#include "proto/runtime_status.pb.h"

class AggServiceClient;

// Which request a poll serves; one poll handler serves both.
enum class PollStatType : int {
    OVERWRITE = 0,  // absolute values
    SUMMATION = 1,  // deltas against the previous pull (absolute on a SmartNIC and for a full sync)
};

// What an extended status getter returns and an extended comparer fills: the status update and, optionally, a
// metrics record for the health agent.
struct RuntimeStatus {
    boost::shared_ptr<quorin::pyr::agg_service::status::GenericRuntimeStatusUpdateMsg> status;
    boost::shared_ptr<MetricsAgentMessage> metrics;
};

// Handed to an extended status getter: whether the health agent takes metrics, so that the getter builds them
// only then.
struct RuntimeStatusOptionsGet {
    bool includeMetrics = false;
};

// The root of every vertical. The manager files the vertical and its client under `name`, and the client reads
// the members directly, so they are fixed at construction (the management plane's version aside, which only the
// vertical's client writes, on its receive thread).
class Vertical {
public:
    Vertical(const std::string& name, bool skipFirstDelta) : name(name), skipFirstDelta(skipFirstDelta) {}
    virtual ~Vertical() = default;
    Vertical(const Vertical&) = delete;
    Vertical& operator=(const Vertical&) = delete;

    virtual const char* GetName() = 0;
    // Binds the vertical's handlers into its client; called once, on the main thread, before any client runs.
    virtual void Register(const boost::shared_ptr<AggServiceClient>& client) = 0;

    const std::string name;
    // True: a target without a previous sample adds nothing to a delta response (its values become the
    // baseline); false: its values are reported in full.
    const bool skipFirstDelta;
    // The management plane's version, 0.0 until the client's first SetMPVersion.
    uint32_t mpMajorVersion = 0;
    uint32_t mpMinorVersion = 0;
};
