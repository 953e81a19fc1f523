#include "verticals/node/FabricVerticalImpl.h"

#include <sys/stat.h>

#include <boost/make_shared.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <stdexcept>

#include "aggsvc/AggSvcLog.h"
#include "base/HostPath.h"
#include "core/UuidMsg.h"

namespace agg = quorin::pyr::agg_service;

namespace {

constexpr const char* kStatusFile = "/etc/quorin/pyr-qlmt/software_status";
constexpr const char* kIssueFile = "/etc/pyr_issue";
constexpr const char* kSerialNumberFile = "/common/configs/serial_number";
constexpr const char* kHostConfigFile = "/etc/quorin/pyr/host-cfg.xml";

std::mutex g_uuidMutex;
std::string g_nodeUuid;  // under g_uuidMutex; never changes once set

}  // namespace

void FabricVerticalImpl::FillSoftwareStatus(agg::SoftwareStatusMsg& msg) {
    int32_t value = -1;
    const std::string path = pyr::HostPath(kStatusFile);
    struct stat info {};
    if (stat(path.c_str(), &info) == 0) {
        std::ifstream in(path, std::ios::binary);
        if (in) {
            // A short file leaves the bytes of -1 it did not reach.
            in.read(reinterpret_cast<char*>(&value), sizeof value);
        }
    }
    msg.set_host_software_status(value);
    AGG_LOG(aggsvc_log::kVerbose).put("[FabricStats] host_software_status %d\n", value);
}

void FabricVerticalImpl::CollectSoftwareStatus(const std::vector<boost::shared_ptr<PullTarget>>& /*targets*/,
                                               std::vector<boost::shared_ptr<agg::SoftwareStatusMsg>>& out) {
    auto msg = boost::make_shared<agg::SoftwareStatusMsg>();
    FillSoftwareStatus(*msg);
    out.push_back(msg);
}

boost::optional<FabricVerticalImpl::StatusPtr> FabricVerticalImpl::BuildEntityStatusUpdate() {
    auto update = boost::make_shared<agg::status::GenericRuntimeStatusUpdateMsg>();
    agg::status::EntityStatusUpdateMsg* entity = update->add_entity_status();
    FillSoftwareStatus(*entity->mutable_software_status());
    UuidStringToUuidMsg(LoadNodeUuid(), *entity->mutable_entity_id());
    return StatusPtr(update);
}

bool FabricVerticalImpl::CompareSoftwareStatus(const StatusPtr& /*previous*/, const StatusPtr& /*current*/) {
    return false;
}

bool FabricVerticalImpl::IsManagerNode() {
    try {
        std::ifstream in(pyr::HostPath(kIssueFile));
        in.exceptions(std::ios::badbit);
        for (std::string line; std::getline(in, line);) {
            if (line.find("node-type") == std::string::npos) {
                continue;
            }
            if (line.find("pyr-manager") != std::string::npos || line.find("global-manager") != std::string::npos) {
                AGG_LOG(aggsvc_log::kInfo).put("[FabricStats] Running on manager node");
                return true;
            }
            AGG_LOG(aggsvc_log::kInfo).put("[FabricStats] Running on non-mananger node");
        }
    } catch (const std::exception& e) {
        AGG_LOG(aggsvc_log::kWarning).put("[FabricStats] Error checking node type in %s. %s", kIssueFile, e.what());
    }
    return false;
}

std::string FabricVerticalImpl::ReadManagerNodeUuid() {
    std::string line;
    try {
        std::ifstream in(pyr::HostPath(kSerialNumberFile));
        in.exceptions(std::ios::badbit);
        std::getline(in, line);
        size_t equals = line.find('=');
        if (equals != std::string::npos) {
            line.erase(0, equals + 1);
        }
    } catch (const std::exception& e) {
        AGG_LOG(aggsvc_log::kError)
            .put("[FabricStats] Could not read node uuid from %s. %s", kSerialNumberFile, e.what());
    }
    return line;
}

std::string FabricVerticalImpl::ReadHostNodeUuid() {
    try {
        const std::string path = pyr::HostPath(kHostConfigFile);
        struct stat info {};
        if (stat(path.c_str(), &info) != 0) {
            throw std::runtime_error(std::strerror(errno));
        }
        boost::property_tree::ptree tree;
        boost::property_tree::read_xml(path, tree, boost::property_tree::xml_parser::trim_whitespace);
        std::string uuid = tree.get<std::string>("config.uuid", "");
        if (uuid.empty()) {
            throw std::runtime_error("[FabricStats] Empty uuid in config.");
        }
        return uuid;
    } catch (const std::exception& e) {
        AGG_LOG(aggsvc_log::kInfo).put("[FabricStats] Could not read node uuid. %s", e.what());
        return std::string();
    }
}

std::string FabricVerticalImpl::LoadNodeUuid() {
    // Concurrent first calls read the files one after the other, so the cache is written once.
    std::lock_guard<std::mutex> lock(g_uuidMutex);
    if (!g_nodeUuid.empty()) {
        return g_nodeUuid;
    }
    std::string uuid = IsManagerNode() ? ReadManagerNodeUuid() : ReadHostNodeUuid();
    if (!uuid.empty()) {
        AGG_LOG(aggsvc_log::kInfo).put("[FabricStats] Node-uuid: %s", uuid.c_str());
        g_nodeUuid = uuid;
    }
    return g_nodeUuid;
}

void FabricVerticalImpl::ResetNodeUuidForTest() {
    std::lock_guard<std::mutex> lock(g_uuidMutex);
    g_nodeUuid.clear();
}

void UuidStringToUuidMsg(const std::string& text, quorin::pyr::UuidMsg& msg) {
    uint64_t first = 0;
    uint64_t second = 0;
    if (!pyr::ParseUuidStrict(text, first, second)) {
        first = 0;
        second = 0;
    }
    msg.set_hi(first);
    msg.set_lo(second);
}
