#pragma once

#include <string>

#include "proto/common.pb.h"
#include "verticals/framework/FabricVertical.h"

// The node's software status, as the health-check program leaves it in a small file, by pull and as the node's
// runtime status.
class FabricVerticalImpl : public FabricVertical {
public:
    explicit FabricVerticalImpl(const std::string& name) : FabricVertical(name) {}
    ~FabricVerticalImpl() override = default;

    void CollectSoftwareStatus(
        const std::vector<boost::shared_ptr<PullTarget>>& targets,
        std::vector<boost::shared_ptr<quorin::pyr::agg_service::SoftwareStatusMsg>>& out) override;
    boost::optional<StatusPtr> BuildEntityStatusUpdate() override;
    bool CompareSoftwareStatus(const StatusPtr& previous, const StatusPtr& current) override;
    virtual void FillSoftwareStatus(quorin::pyr::agg_service::SoftwareStatusMsg& msg);

    static bool IsManagerNode();
    static std::string ReadManagerNodeUuid();
    static std::string ReadHostNodeUuid();
    // The node uuid, read once found; empty (and tried again next time) while none can be read.
    static std::string LoadNodeUuid();
    // Tests: forget the cached uuid.
    static void ResetNodeUuidForTest();
};

// Both halves from a canonical uuid text; 0 and 0 for any other text.
void UuidStringToUuidMsg(const std::string& text, quorin::pyr::UuidMsg& msg);
