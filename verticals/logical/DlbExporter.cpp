/*
 * Answers the load balancer's statistics queries and status pulls. A statistics query is
 * dispatched by its type to a handler, which logs it and, for the supported types, goes through
 * Answer: the service must be active on this node, the agent reads it, and WriteStats hands the
 * records to the stores. A status pull for single services reads the agent directly, while the two
 * host-wide reports ask the cache to refresh and then take its list. All status paths fill their
 * messages through FillLbServiceStatusMsg. The methods share only the agent and the cache, both
 * set up in the constructor.
 */
#include "verticals/logical/DlbExporter.h"

#include <boost/make_shared.hpp>

#include "aggsvc/AggSvcLog.h"
#include "aggsvc/AggSvcUtils.h"
#include "core/UuidMsg.h"
#include "verticals/logical/DlbIoCtlAgent.h"

namespace agg = quorin::pyr::agg_service;
namespace rs = quorin::pyr::agg_service::status;
using namespace aggsvc_log;

namespace {

// A status target ending in this suffix asks for port ids as well as counts; UpdateLbServiceStatus
// cuts it off before the lookup.
constexpr const char* kDetailSuffix = "__detail";
// These are the types of the stores written to, not of the queries: a query of type 5 writes to
// stores of type 4, one of type 7 to type 6, and one of type 1 to all three.
constexpr int kServiceStatsType = 3;
constexpr int kVirtualServerStatsType = 4;
constexpr int kPoolStatsType = 6;
// Port state kinds of a status detail.
constexpr int kReady = 1;
// The numbering differs from the order in which FillLbServiceStatusMsg adds the details (ready,
// not ready, conflict), so a detail is identified by its kind and not by its position.
constexpr int kConflict = 2;
constexpr int kNotReady = 3;

// -1 marks what this node does not report.
std::vector<int64_t> ServiceVector(const DlbServiceStats& service) {
    // Slot 0 stays -1, slots 1 to 4 take counters 0 to 3, and slots 5 to 8 stay -1. Counters 4 to
    // 7 are not copied because the module does not fill them.
    std::vector<int64_t> values(9, -1);
    for (size_t c = 0; c < 4; ++c) {
        values[1 + c] = service.counters[c];
    }
    return values;
}

std::vector<int64_t> RecordVector(const DlbCounters& counters) {
    // c0 to c11 go to slots 1 to 12; slots 0 and 13 to 15 stay -1. The unreported c12 to c14 thus
    // go out as -1 and not as the 0 they hold in DlbCounters.
    std::vector<int64_t> values(16, -1);
    for (size_t c = 0; c < 12; ++c) {
        values[1 + c] = counters[c];
    }
    return values;
}

void Write(const DlbExporter::StoreFactory& storeFactory, int type, const std::string& targetId,
           const std::string& statsId, const std::vector<int64_t>& values) {
    // The factory may give no store for a record; that record is then skipped and the caller goes
    // on with the next one.
    if (boost::shared_ptr<ITargetStatsStore> store = storeFactory->GetTargetStatsStore(type, targetId, statsId)) {
        store->AddStats(values, false);
    }
}

// The count is passed separately and not taken from the list, since a status from a summary read
// has counts but empty port lists.
void AddDetail(agg::LbServiceStatusMsg& msg, int kind, uint32_t count, const std::list<std::string>& ports,
               bool withPorts) {
    agg::LbServiceStatusMsg_LbServiceStatusDetailMsg* detail = msg.add_service_status_detail();
    detail->set_status(kind);
    detail->set_instance_number(count);
    if (withPorts) {
        for (const std::string& port : ports) {
            detail->add_instance_detail()->set_attachment_id(port);
        }
    }
}

// A null update counts the same as one without entities.
bool HasEntities(const DlbExporter::StatusPtr& update) { return update && update->entity_status_size() > 0; }

// What the five statistics queries share once the query is logged: only a service that this node serves is read,
// and what comes back is logged and written.
template <typename Read, typename Missing>
void Answer(DlbAgentIf& agent, const char* handler, const std::string& serviceId, const char* resultFormat, Read read,
            Missing missing, const DlbExporter::StoreFactory& storeFactory) {
    // The activity check comes first so that a service without ports on this node ends in a
    // verbose record, while a failed read of an active service is logged as an error by missing().
    // The check is itself a kernel status read, and it refuses an empty id.
    if (!agent.IsLbServiceActive(serviceId)) {
        AGG_LOG(kVerbose).put("[DLBExporter][%s] DLB %s is not active in this node", handler, serviceId.c_str());
        return;
    }
    boost::shared_ptr<DlbStats> stats = read();
    if (!stats) {
        missing();
        return;
    }
    // resultFormat must take exactly two strings, the handler name and then the dump.
    AGG_LOG(kVerbose).put(resultFormat, handler, DlbStatsToString(*stats).c_str());
    DlbExporter::WriteStats(*stats, storeFactory);
}

}  // namespace

// Members are initialised in the order the class declares them, so agent_ must stay declared
// before cache_; otherwise the cache would be built from a pointer that does not exist yet.
DlbExporter::DlbExporter(boost::shared_ptr<pyr::smartnic::demux::SNDemuxUtil> demux)
    : agent_(boost::make_shared<DlbIoCtlAgent>(std::move(demux))), cache_(boost::make_shared<DlbStatusCache>(agent_)) {}

DlbExporter::~DlbExporter() {
    cache_.reset();
    agent_.reset();
}

// This overload and the three methods after it accept the call and leave the store and the output
// untouched; on-demand statistics are answered through the TargetContextNew overload.
void DlbExporter::UpdateOnDemandStatistics(const std::vector<boost::shared_ptr<TargetContext>>&, StoreFactory) {}

void DlbExporter::UpdatePollStatistics(PollStatType, StoreFactory) {}

void DlbExporter::UpdateLbPoolStatus(const Targets&, Out<agg::LbPoolStatusMsg>&) {}

void DlbExporter::UpdateLbVirtualServerStatus(const Targets&, Out<agg::LbVirtualServerStatusMsg>&) {}

// ---- Statistics queries ----

void DlbExporter::UpdateOnDemandStatistics(const std::vector<boost::shared_ptr<TargetContextNew>>& contexts,
                                           StoreFactory storeFactory) {
    for (const boost::shared_ptr<TargetContextNew>& context : contexts) {
        // A null entry is skipped, so the remaining contexts are still answered.
        if (!context) {
            continue;
        }
        // Each context is handled on its own: a refused type or a failed read is logged and the
        // loop moves on to the next one.
        switch (context->metaData.statType) {
            case 1:
                LBStatsHandler(*context, storeFactory);
                break;
            case 2:
                HAStatsHandler(*context, storeFactory);
                break;
            case 3:
                ServiceStatsHandler(*context, storeFactory);
                break;
            case 4:
                VServerStatsHandler(*context, storeFactory);
                break;
            case 5:
                VServersStatsHandler(*context, storeFactory);
                break;
            case 6:
                PoolStatsHandler(*context, storeFactory);
                break;
            case 7:
                PoolsStatsHandler(*context, storeFactory);
                break;
            default:
                NullStatsHandler(*context, storeFactory);
                break;
        }
    }
}

void DlbExporter::LBStatsHandler(const TargetContextNew& context, const StoreFactory& storeFactory) {
    // The name is taken here because __func__ inside a lambda would name the lambda's call
    // operator and not the handler.
    const char* name = __func__;
    // In these handlers parentId carries the service id; targetId is read only by the queries for
    // one virtual server or one pool.
    const std::string& lbsId = context.metaData.parentId;
    int type = context.metaData.statType;
    AGG_LOG(kInfo).put("[DLBExporter][%s] Gots stats query[%d] for DLB: %s", name, type, lbsId.c_str());
    // The lambdas capture by reference, which holds because Answer runs them before it returns.
    // The agent makes three reads for this query and gives nothing unless all succeed, so no
    // partial result is written.
    Answer(
        *agent_, name, lbsId, "[DLBExporter][%s] DLB LBS stats: %s", [&] { return agent_->GetLbStats(lbsId); },
        [&] {
            AGG_LOG(kError)
                .tag("errorCode:QEN12003")
                .put("[DLBExporter][%s] Cannot get LB stats for DLB: %s", name, lbsId.c_str());
        },
        storeFactory);
}

// Refused: the query is logged as an error and no store is touched.
void DlbExporter::HAStatsHandler(const TargetContextNew& context, const StoreFactory&) {
    AGG_LOG(kError)
        .tag("errorCode:QEN12004")
        .put("[DLBExporter][%s] Do not support HA stats query[%d] for DLB", __func__, context.metaData.statType);
}

// Type 3 is refused as a query although it is the store type of the service counters; those are
// obtained with a query of type 1.
void DlbExporter::ServiceStatsHandler(const TargetContextNew& context, const StoreFactory&) {
    AGG_LOG(kError)
        .tag("errorCode:QEN12004")
        .put("[DLBExporter][%s] Do not support Service stats query[%d] for LBS", __func__, context.metaData.statType);
}

void DlbExporter::VServerStatsHandler(const TargetContextNew& context, const StoreFactory& storeFactory) {
    const char* name = __func__;
    const std::string& lbsId = context.metaData.parentId;
    // The service id decides whether the node answers at all and the object id narrows the read.
    // The record is stored under the UUID in the kernel's reply, not under this text.
    const std::string& vsId = context.targetId;
    AGG_LOG(kInfo).put("[DLBExporter][%s] Got virtual server stats query[%d] for LBS %s: VServer: %s", name,
                       context.metaData.statType, lbsId.c_str(), vsId.c_str());
    Answer(
        *agent_, name, lbsId, "[DLBExporter][%s] DLB virtual server stats: %s",
        [&] { return agent_->GetVirtualServerStats(lbsId, vsId); },
        [&] {
            AGG_LOG(kError)
                .tag("errorCode:QEN12003")
                .put("[DLBExporter][%s] Cannot get stats for vserver with DLB: %s VServer: %s", name, lbsId.c_str(),
                     vsId.c_str());
        },
        storeFactory);
}

void DlbExporter::VServersStatsHandler(const TargetContextNew& context, const StoreFactory& storeFactory) {
    const char* name = __func__;
    const std::string& lbsId = context.metaData.parentId;
    AGG_LOG(kInfo).put("[DLBExporter][%s] Got virtual servers stats query[%d] for DLB: %s", name,
                       context.metaData.statType, lbsId.c_str());
    // The result carries no service counters, so WriteStats writes only virtual-server records.
    Answer(
        *agent_, name, lbsId, "[DLBExporter][%s] DLB virtual servers stats: %s",
        [&] { return agent_->GetVirtualServersStats(lbsId); },
        [&] {
            AGG_LOG(kError)
                .tag("errorCode:QEN12003")
                .put("[DLBExporter][%s] Cannot get stats for all vservers with DLB: %s", name, lbsId.c_str());
        },
        storeFactory);
}

void DlbExporter::PoolStatsHandler(const TargetContextNew& context, const StoreFactory& storeFactory) {
    const char* name = __func__;
    const std::string& lbsId = context.metaData.parentId;
    const std::string& poolId = context.targetId;
    AGG_LOG(kInfo).put("[DLBExporter][%s] Got pool stats query[%d] for DLB: %s Pool: %s", name,
                       context.metaData.statType, lbsId.c_str(), poolId.c_str());
    // One pool query can write several records: a pool with 3 members gives 4 writes, one for each
    // member and one for the pool.
    Answer(
        *agent_, name, lbsId, "[DLBExporter][%s] DLB pool stats: %s",
        [&] { return agent_->GetPoolStats(lbsId, poolId); },
        [&] {
            AGG_LOG(kError)
                .tag("errorCode:QEN12003")
                .put("[DLBExporter][%s] Cannot get stats for pool with DLB: %s Pool: %s", name, lbsId.c_str(),
                     poolId.c_str());
        },
        storeFactory);
}

void DlbExporter::PoolsStatsHandler(const TargetContextNew& context, const StoreFactory& storeFactory) {
    const char* name = __func__;
    const std::string& lbsId = context.metaData.parentId;
    AGG_LOG(kInfo).put("[DLBExporter][%s] Got pools stats query[%d] for target %s", name, context.metaData.statType,
                       lbsId.c_str());
    // A successful read that finds no pools is not an error: the result is logged and nothing is
    // written.
    Answer(
        *agent_, name, lbsId, "[DLBExporter][%s] DLB pools stats: %s", [&] { return agent_->GetPoolsStats(lbsId); },
        [&] {
            AGG_LOG(kError)
                .tag("errorCode:QEN12003")
                .put("[DLBExporter][%s] Cannot get stats for all pools with DLB: %s", name, lbsId.c_str());
        },
        storeFactory);
}

// Takes the types outside 1 to 7, which are logged and dropped.
void DlbExporter::NullStatsHandler(const TargetContextNew& context, const StoreFactory&) {
    AGG_LOG(kError)
        .tag("errorCode:QEN12004")
        .put("[DLBExporter][%s] Unexpected stats type %d for DLBS", __func__, context.metaData.statType);
}

void DlbExporter::WriteStats(const DlbStats& stats, const StoreFactory& storeFactory) {
    // Set only for a query of type 1; for the other queries the pointer is null and no service
    // vector is written.
    if (stats.serviceStats) {
        Write(storeFactory, kServiceStatsType, stats.lbsId, stats.lbsId, ServiceVector(*stats.serviceStats));
    }
    for (const DlbVirtualServerStats& server : stats.virtualServers) {
        Write(storeFactory, kVirtualServerStatsType, server.uuid, stats.lbsId, RecordVector(server.counters));
    }
    for (const DlbPoolStats& pool : stats.pools) {
        // Members and pools go to the same store type and are told apart by target id alone: pool
        // P is stored as "P", its member web as "P__web".
        for (const DlbPoolMemberStats& member : pool.members) {
            Write(storeFactory, kPoolStatsType, DlbMemberId(pool, member), stats.lbsId, RecordVector(member.counters));
        }
        Write(storeFactory, kPoolStatsType, pool.uuid, stats.lbsId, RecordVector(pool.counters));
    }
}

// ---- Status ----

void DlbExporter::FillLbServiceStatusMsg(const DlbStatus& status, agg::LbServiceStatusMsg& msg, bool withPorts) {
    msg.set_service_id(status.uuid);
    msg.set_service_status(ComputeLbServiceStatus(status));
    // All three details are added even when a count is 0, so a service with 2 ready ports reports
    // 2, 0 and 0.
    AddDetail(msg, kReady, status.readyCnt, status.readyLsps, withPorts);
    AddDetail(msg, kNotReady, status.notReadyCnt, status.notReadyLsps, withPorts);
    AddDetail(msg, kConflict, status.conflictCnt, status.conflictLsps, withPorts);
}

void DlbExporter::UpdateLbServiceStatus(const Targets& targets, Out<agg::LbServiceStatusMsg>& out) {
    for (const boost::shared_ptr<PullTarget>& target : targets) {
        // Without a target or an id there is nothing to look up, and the entry gets no message.
        if (!target || target->GetId().empty()) {
            continue;
        }
        std::string lbsId = target->GetId();
        AGG_LOG(kInfo).put("[DLBExporter][%s] DLB Update LB %s status", __func__, lbsId.c_str());
        const size_t suffix = std::char_traits<char>::length(kDetailSuffix);
        // The length test must come first, because the unsigned subtraction would wrap for an id
        // shorter than the 8-character suffix. "abc__detail" has 11 characters, so the comparison
        // starts at 3 and "abc" remains.
        bool withPorts = lbsId.size() >= suffix && lbsId.compare(lbsId.size() - suffix, suffix, kDetailSuffix) == 0;
        if (withPorts) {
            lbsId.erase(lbsId.size() - suffix);
        }
        // Each target needs a fresh list: the agent's detail read adds to the last entry it finds,
        // so a shared list would add up the ports of different services.
        DlbStatusList list;
        // "__detail" alone names no service: an empty id would read all of them.
        if (!lbsId.empty()) {
            agent_->GetLbStatus(lbsId, list);
        }
        // The list is empty when the first kernel call failed or the id was only the suffix. A
        // service the kernel reports as not found still has an entry.
        if (list.empty() || !list.back()) {
            AGG_LOG(kError)
                .tag("errorCode:QEN12003")
                .put("[DLBExporter][%s] DLB failed to get status for %s", __func__, lbsId.c_str());
            continue;
        }
        auto msg = boost::make_shared<agg::LbServiceStatusMsg>();
        AGG_LOG(kVerbose).put("[DLBExporter][%s] DLB status: %s", __func__, DlbStatusToString(*list.back()).c_str());
        FillLbServiceStatusMsg(*list.back(), *msg, withPorts);
        out.push_back(msg);
    }
}

void DlbExporter::UpdateHostLbServiceStatus(const Targets&, Out<agg::HostLbServiceStatusMsg>& out) {
    AGG_LOG(kInfo).put("[DLBExporter][%s] DLB Update host LB status", __func__);
    // The targets are ignored, because this pull covers the whole cached list.
    cache_->RequestRefresh();
    boost::shared_ptr<const DlbStatusList> list = cache_->GetStatus();
    // Without a status no message is sent at all, unlike GetLbServiceStatusGenericRuntime, which
    // then returns one that holds only a timestamp.
    if (!list || list->empty()) {
        AGG_LOG(kInfo).put("[DLBExporter][%s] DLB failed to get status", __func__);
        return;
    }
    auto msg = boost::make_shared<agg::HostLbServiceStatusMsg>();
    msg->set_timestamp(GetCurrentTimeMs());
    for (const boost::shared_ptr<DlbStatus>& status : *list) {
        if (status) {
            // Host-wide reports carry counts without port ids.
            FillLbServiceStatusMsg(*status, *msg->add_lb_service_status(), false);
        }
    }
    out.push_back(msg);
}

boost::optional<DlbExporter::StatusPtr> DlbExporter::GetLbServiceStatusGenericRuntime() {
    AGG_LOG(kInfo).put("[DLBExporter][%s] DLB Status Get: host LB status", __func__);
    // The message is built and stamped before the cache is read, so both return paths have one to
    // give and the optional is never empty.
    auto msg = boost::make_shared<rs::GenericRuntimeStatusUpdateMsg>();
    msg->set_timestamp(GetCurrentTimeMs());
    cache_->RequestRefresh();
    boost::shared_ptr<const DlbStatusList> list = cache_->GetStatus();
    if (!list || list->empty()) {
        AGG_LOG(kInfo).put("[DLBExporter][%s] DLB Status Get: failed to get status", __func__);
        return StatusPtr(msg);
    }
    for (const boost::shared_ptr<DlbStatus>& status : *list) {
        if (!status) {
            continue;
        }
        rs::EntityStatusUpdateMsg* entity = msg->add_entity_status();
        // The service id goes out twice: here in UUID message form as the entity id, and as text
        // inside the service status.
        pyr::UuidStringToUuidMsgStrict(status->uuid, *entity->mutable_entity_id());
        FillLbServiceStatusMsg(*status, *entity->mutable_lb_service_status(), false);
    }
    return StatusPtr(msg);
}

// Contents are not compared: two updates that both hold the same 2 services give false, as does a
// change from none to some. Only two updates without entities give true.
bool DlbExporter::LbServiceStatusGenericRuntimeDiff(const StatusPtr& previous, const StatusPtr& current) {
    return !HasEntities(previous) && !HasEntities(current);
}
