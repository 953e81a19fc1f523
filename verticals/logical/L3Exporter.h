/*
 * Declares an exporter whose Update overrides are the entry points and whose helpers each handle
 * one router, port or target at a time. The helpers take ids plus the shared message or statistics
 * store to fill, while the wrappers deal in raw library records. Records obtained through a
 * pointer-to-pointer argument have release wrappers beside them, so a get and its release belong
 * together on every path. Ports are tied to their routers by a map that is passed between methods
 * rather than kept as a member.
 */
#pragma once

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <list>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/lrt/LrtQrk.h"
#include "verticals/framework/BaseL3Vertical.h"
#include "verticals/logical/LogicalExporterUtil.h"

namespace pyr::keeldb {
// A forward declaration is enough here: boost::shared_ptr needs the full type only where the
// pointer is first made from a raw one.
class KeelDbClientExporter;
}
namespace pyr::smartnic::demux {
class SNDemuxUtil;
}

// Number of one bits: a netmask's prefix length.
int CountSetBits(uint32_t value);

// The distributed-routing vertical: route and ARP tables of the router module, and the statistics of its
// routers, router ports (LIFs) and host-switch connections. Every call into the module's library goes through
// the virtual wrappers below, so that a test can stand in for the module.
class L3Exporter : public BaseL3Vertical {
public:
    // Object kinds of GetActiveSNList.
    static constexpr int kRouter = 1;
    static constexpr int kRouterPort = 2;
    static constexpr int kHostSwitch = 3;

    using LifToRouterMap = std::unordered_map<std::string, std::string>;

    // A wrapper called while this constructor runs would resolve to this class's own version,
    // since a derived test class is not built yet.
    L3Exporter(boost::shared_ptr<pyr::keeldb::KeelDbClientExporter> holder,
               boost::shared_ptr<pyr::smartnic::demux::SNDemuxUtil> demux);
    ~L3Exporter() override;

    // The target-context form writes nothing.
    void UpdateOnDemandStatistics(const std::vector<boost::shared_ptr<TargetContext>>& targets,
                                  boost::shared_ptr<IStatsStoreFactory> store) override;
    void UpdateOnDemandStatistics(const std::vector<boost::shared_ptr<TargetContextNew>>& targets,
                                  boost::shared_ptr<IStatsStoreFactory> store) override;
    void UpdatePollStatistics(PollStatType type, boost::shared_ptr<IStatsStoreFactory> store) override;
    void UpdateLogicalRouterPortArpTable(const Targets& targets,
                                         Out<quorin::pyr::agg_service::l3::LogicalRouterPortArpTableMsg>& out) override;
    void UpdateRouteTable(const Targets& targets, Out<quorin::pyr::agg_service::l3::RouteTableMsg>& out) override;

    void UpdateGreTunnelStats(const Targets&, Out<quorin::pyr::agg_service::l3::GreTunnelStatsMsg>&) override {}
    // No status is ever produced, so the diff below has nothing to compare and reports no change.
    boost::optional<StatusPtr> GetGreTunnelStatusGenericRuntime() override { return boost::none; }
    bool GreTunnelStatusGenericRuntimeDiff(const StatusPtr&, const StatusPtr&) override { return false; }

    // The library wrappers: each returns the library's result (0 success) unless said otherwise.
    virtual int FetchLrtInstanceList(std::vector<std::string>& routers);
    virtual int FetchLrtLifList(const std::string& routerId, std::vector<std::string>& lifs);
    // The bool wrappers do not follow the rule of 0 for success: a library result of 0 returned
    // unchanged would convert to false.
    virtual bool GetIPv4Routes(const std::string& routerId, LrtRecordList** routes);
    virtual void ReleaseRoutes(LrtRecordList* routes);
    // The routes come back as bare bytes, so the count must travel with the pointer.
    virtual bool GetIPv6Routes(const std::string& routerId, uint8_t** routes, int32_t* count);
    virtual void FreeRoutesv6(uint8_t* routes);
    // The pointer is passed by value, so a new block cannot be handed back through it: the caller
    // must bring the buffer.
    virtual bool GetArps(const std::string& routerId, const std::string& lifId, char* buffer);
    virtual bool GetArpsv6(const std::string& routerId, const std::string& lifId, char* buffer);
    virtual void FreeArpBuffer(char* buffer);
    virtual int GetLifStats(const std::string& routerId, const std::string& lifId, bool cached, void** record);
    // Both this and ReleaseInstance take void*, so the compiler cannot catch a record given to the
    // wrong one.
    virtual void ReleaseStats(void* record);
    // Takes a plain pointer, unlike GetLifStats and GetInstance, so the record's storage is the
    // caller's.
    virtual int GetConnection(const std::string& switchId, void* record);
    virtual int GetInstance(const std::string& routerId, void** record);
    virtual void ReleaseInstance(void* record);
    virtual bool GetActiveSNList(int kind, const std::string& id, std::list<std::string>& smartNics);

    void PopulateArpMsgs(const std::string& routerId, const std::string& lifId,
                         const boost::shared_ptr<quorin::pyr::agg_service::l3::LogicalRouterPortArpTableMsg>& table);
    void PopulateRouteMsgs(const std::string& routerId, const std::string& network,
                           const boost::shared_ptr<quorin::pyr::agg_service::l3::RouteTableMsg>& table);
    // The const covers the pointer, not the message, so this and the IPv6 form can both add to the
    // same table.
    void GetIpv4RouteInfo(const std::string& routerId, const std::string& network,
                          const boost::shared_ptr<quorin::pyr::agg_service::l3::RouteTableMsg>& table);
    void GetIpv6RouteInfo(const std::string& routerId, const std::string& network,
                          const boost::shared_ptr<quorin::pyr::agg_service::l3::RouteTableMsg>& table);
    void GetLifIdToLrtIdMap(LifToRouterMap& map);
    int SetLrtLifStats(const std::string& routerId, const std::string& lifId,
                       const boost::shared_ptr<ITargetStatsStore>& store, bool cached);
    bool IsValidTarget(const std::string& targetId);

    // The map is const, so operator[] does not compile on it and looking up an unknown port cannot
    // insert an empty entry.
    void LogicalRouterPortStatsHandler(const TargetContextNew& target, const LifToRouterMap& map,
                                       const boost::shared_ptr<IStatsStoreFactory>& store);
    void LRTConnectionHandler(const TargetContextNew& target, const boost::shared_ptr<IStatsStoreFactory>& store);
    void LogicalRouterStatsHandler(const TargetContextNew& target, const boost::shared_ptr<IStatsStoreFactory>& store);
    void LogicalRouterPortDetailedStatsHandler(const TargetContextNew& target,
                                               const boost::shared_ptr<IStatsStoreFactory>& store);

private:
    bool Placed(int kind, const std::string& id);

    // RunMerrowCommand of this type blocks the calling thread until an answer or the deadline, and
    // leaves the reply string unchanged when it returns false.
    LogicalExporterUtil util_;
    boost::shared_ptr<pyr::keeldb::KeelDbClientExporter> holder_;
    boost::shared_ptr<pyr::smartnic::demux::SNDemuxUtil> demux_;
};
