/*
 * Declares the interface of a vertical that reports software status: Register binds the three pure
 * methods, and the concrete class does the collecting and comparing.
 */
#pragma once

#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <string>
#include <vector>

#include "aggsvc/AggServiceClient.h"
#include "aggsvc/PullTarget.h"
#include "aggsvc/Vertical.h"
#include "proto/agg_service_status.pb.h"
#include "proto/runtime_status.pb.h"

// The base of the fabric software-status vertical: one message type, served by pull and as runtime status.
class FabricVertical : public Vertical {
public:
    using StatusPtr = AggServiceClient::StatusPtr;

    explicit FabricVertical(const std::string& name) : Vertical(name, true) {}
    ~FabricVertical() override = default;

    // The pointer belongs to the vertical's own string, so it must not be used after the vertical
    // is gone.
    const char* GetName() override { return name.c_str(); }
    void Register(const boost::shared_ptr<AggServiceClient>& client) override;

    virtual void CollectSoftwareStatus(
        const std::vector<boost::shared_ptr<PullTarget>>& targets,
        std::vector<boost::shared_ptr<quorin::pyr::agg_service::SoftwareStatusMsg>>& out) = 0;
    // An empty optional stands for no status.
    virtual boost::optional<StatusPtr> BuildEntityStatusUpdate() = 0;
    // True means unchanged, as for the other runtime-status comparers.
    virtual bool CompareSoftwareStatus(const StatusPtr& previous, const StatusPtr& current) = 0;
};
