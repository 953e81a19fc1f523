/*
 * Connects the layer-2 handlers to the client, compares logical-port states and answers the
 * per-port MAC table pull. The client calls back through the bound methods: pull handlers append
 * to an output vector, while the port state pairs a getter with a comparer. Both comparer inputs
 * are reduced to maps from port id to status.
 */
#include "verticals/framework/BaseL2Vertical.h"

#include <sys/time.h>

#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>
#include <cerrno>
#include <cstring>

#include "aggsvc/AggSvcLog.h"
#include "aggsvc/VerticalAdapter.h"

using namespace boost::placeholders;
namespace l2 = quorin::pyr::agg_service::l2;

namespace {

// strerror_r in either of its two forms: handlers run on several threads, and strerror's buffer is shared.
[[maybe_unused]] std::string FromStrerror(const char* text, const char* /*buffer*/) { return text; }
// This form returns a code, and the text is in the buffer only when that code is 0.
[[maybe_unused]] std::string FromStrerror(int result, const char* buffer) {
    return result == 0 ? buffer : "Unknown error";
}

std::string ErrorText(int error) {
    char buffer[128] = {};
    // The return type of strerror_r selects the overload. The form returning a pointer may leave
    // the buffer untouched, so its result has to be used.
    return FromStrerror(strerror_r(error, buffer, sizeof(buffer)), buffer);
}

}  // namespace

void BaseL2Vertical::RegisterPullHandlers(boost::shared_ptr<AggServiceClient> client) {
    client_ = client;
    // Refusals show only in the client's log; the other handlers still register.
    client->RegisterPullHandler<l2::HostLogicalPortStatusMsg>(
        boost::bind(&BaseL2Vertical::UpdateLogicalPortStatus, this, _1, _2));
    // The bindings hold a plain this, so the vertical must outlive every call made through them.
    // The methods are virtual, so a derived class's override is what runs.
    client->RegisterGenericStatusHandler<l2::LogicalPortState>(
        boost::bind(&BaseL2Vertical::GetLogicalPortStateGenericRuntimeMsg, this),
        boost::bind(&BaseL2Vertical::LogicalPortStateGenericRuntimeDiff, this, _1, _2));
    client->RegisterPullHandler<l2::LogicalPortMacTableMsg>(
        boost::bind(&BaseL2Vertical::UpdateLogicalPortMacTable, this, _1, _2));
    client->RegisterPullHandler<l2::MacTableMsg>(boost::bind(&BaseL2Vertical::UpdateMacTable, this, _1, _2));
    client->RegisterPullHandler<l2::VtepTableMsg>(boost::bind(&BaseL2Vertical::UpdateVtepTable, this, _1, _2));
}

void BaseL2Vertical::GetLogicalPortStatusMap(const StatusPtr& status, std::map<std::string, int>& map) {
    if (!status) {
        return;
    }
    for (const auto& entity : status->entity_status()) {
        if (entity.has_logical_port_state()) {
            map[entity.logical_port_state().logical_port_id()] = entity.logical_port_state().status();
        }
    }
}

// Returns true for no difference, despite the name. A port that appears or vanishes counts as a
// change, and two null statuses are equal.
bool BaseL2Vertical::LogicalPortStateGenericRuntimeDiff(const StatusPtr& previous, const StatusPtr& current) {
    std::map<std::string, int> before;
    std::map<std::string, int> after;
    GetLogicalPortStatusMap(previous, before);
    GetLogicalPortStatusMap(current, after);
    if (before == after) {
        return true;
    }
    AGG_LOG(aggsvc_log::kVerbose).put("[L2Exporter][%s] has a diff", "LogicalPortStateGenericRuntimeDiff");
    return false;
}

void BaseL2Vertical::UpdateLogicalPortMacTable(const Targets& /*targets*/,
                                               std::vector<boost::shared_ptr<l2::LogicalPortMacTableMsg>>& out) {
    auto msg = boost::make_shared<l2::LogicalPortMacTableMsg>();
    struct timeval now {};
    if (gettimeofday(&now, nullptr) == 0) {
        // Milliseconds: 5 s and 250000 us give 5250. Widening before the multiplication keeps it
        // in 64 bits.
        msg->set_timestamp(static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_usec) / 1000);
    } else {
        // Saved first, because the logging calls may overwrite errno.
        const int error = errno;
        AGG_LOG(aggsvc_log::kWarning)
            .put("Error setting timestamp of LogicalPortMacTableMsg: %s", ErrorText(error).c_str());
    }
    // Set whether or not the clock could be read, so a failure there costs only the timestamp.
    msg->mutable_error()->set_code(4);
    msg->mutable_error()->set_text("Not supported in the host");
    out.push_back(msg);
}
