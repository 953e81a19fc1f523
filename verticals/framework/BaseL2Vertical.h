#pragma once

#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <map>
#include <string>
#include <vector>

#include "aggsvc/AggServiceClient.h"
#include "aggsvc/PullTarget.h"
#include "proto/agg_l2.pb.h"
#include "proto/runtime_status.pb.h"
#include "verticals/framework/BaseLogicalVertical.h"

// The base of the layer-2 switching vertical: four pull handlers and the logical-port state's runtime status,
// whose comparer lives here, with the MAC-table answer of a host that has no per-port MAC tables.
class BaseL2Vertical : public BaseLogicalVertical {
public:
    using StatusPtr = AggServiceClient::StatusPtr;
    using Targets = std::vector<boost::shared_ptr<PullTarget>>;

    BaseL2Vertical() : BaseLogicalVertical("AggSvc-L2-Switching") {}
    ~BaseL2Vertical() override { client_.reset(); }

    void RegisterPullHandlers(boost::shared_ptr<AggServiceClient> client) override;

    virtual void UpdateLogicalPortStatus(
        const Targets& targets,
        std::vector<boost::shared_ptr<quorin::pyr::agg_service::l2::HostLogicalPortStatusMsg>>& out) = 0;
    virtual boost::optional<StatusPtr> GetLogicalPortStateGenericRuntimeMsg() = 0;
    // True when both give every port the same status, whatever the order of the entries.
    virtual bool LogicalPortStateGenericRuntimeDiff(const StatusPtr& previous, const StatusPtr& current);
    // One message, "Not supported in the host", whatever the targets.
    virtual void UpdateLogicalPortMacTable(
        const Targets& targets,
        std::vector<boost::shared_ptr<quorin::pyr::agg_service::l2::LogicalPortMacTableMsg>>& out);
    virtual void UpdateMacTable(const Targets& targets,
                                std::vector<boost::shared_ptr<quorin::pyr::agg_service::l2::MacTableMsg>>& out) = 0;
    virtual void UpdateVtepTable(const Targets& targets,
                                 std::vector<boost::shared_ptr<quorin::pyr::agg_service::l2::VtepTableMsg>>& out) = 0;
    // Adds port id -> status of every entity that carries a port state; a later entry of one id wins. A null
    // status adds nothing.
    virtual void GetLogicalPortStatusMap(const StatusPtr& status, std::map<std::string, int>& map);

    const boost::shared_ptr<AggServiceClient>& GetClient() const { return client_; }
    // The client holds this vertical too; whoever ends that cycle early (a test) drops the vertical's side.
    void ReleaseClient() { client_.reset(); }

private:
    boost::shared_ptr<AggServiceClient> client_;
};
