/*
 * Translates the full type name of a message into the number of the sub-message field that carries
 * it, and lists the names it knows. The rows are the single source: on first use TheTable turns
 * them into a hash map for AggSvcMpFieldForTypeName and a flat list for AggSvcTypeNames. Several
 * names may lead to one number, so peers that use the older or the newer spelling reach the same
 * field. Nothing changes after the table is built, so both functions can be called from several
 * threads without a lock.
 */
#include "qen/AggSvcTypeTable.h"

#include <initializer_list>
#include <unordered_map>

namespace pyr {
namespace {

// One sub-message and the names it goes by. A new message needs just a new row in kRows, since the
// map and the list are both derived from it; a further spelling of a known message goes into the
// names of its existing row, so that the number is written down once.
struct Row {
    // The number returned for each name in the row. It must be at least 1, because the lookup uses
    // 0 for an unknown name. The rows are grouped by subject and not sorted by this number (87 to
    // 89 follow 36, for instance), and the numbers have gaps: 4, 5 and 105 have no row. So it
    // can't be worked out from a row's position.
    int field;
    // Between one and three full names, package included. An initializer_list does not own its
    // elements; it only refers to an array that the compiler creates. For the rows in kRows that
    // array lives as long as the program, but a Row built as a local variable and copied elsewhere
    // would be left pointing at an array that is gone.
    std::initializer_list<const char*> names;
};

// One row per sub-message: the older name, the newer name, and for six VPN messages the older "IPSec" spelling.
const Row kRows[] = {
    {1, {"com.quorin.pyr.management.agg.messaging.SummationStatsResponseMsg"}},
    {2, {"com.quorin.pyr.management.agg.messaging.OverwriteStatsResponseMsg"}},
    {3, {"com.quorin.pyr.management.agg.messaging.OnDemandStatsResponseMsg"}},
    {6, {"com.quorin.pyr.agg_service.simple.LogicalPortStateMsg", "quorin.pyr.agg_service.simple.LogicalPortStateMsg"}},
    {7, {"com.quorin.pyr.agg_service.simple.HostLogicalPortStatusMsg", "quorin.pyr.agg_service.simple.HostLogicalPortStatusMsg"}},
    {8, {"com.quorin.pyr.management.agg_service.transport_node_status.StatusSummaryMsg", "quorin.pyr.agg_service.StatusSummaryMsg"}},
    {9, {"com.quorin.pyr.management.agg_service.transport_node_status.ControlConnStatusMsg", "quorin.pyr.agg_service.ControlConnStatusMsg"}},
    {10, {"com.quorin.pyr.management.agg_service.transport_node_status.ControlConnStatusesMsg", "quorin.pyr.agg_service.ControlConnStatusesMsg"}},
    {11, {"com.quorin.pyr.management.agg_service.transport_node_status.PnicBondMsg", "quorin.pyr.agg_service.PnicBondMsg"}},
    {12, {"com.quorin.pyr.management.agg_service.transport_node_status.PnicBondsMsg", "quorin.pyr.agg_service.PnicBondsMsg"}},
    {13, {"com.quorin.pyr.management.agg_service.transport_node_status.TunnelStatusSummaryMsg", "quorin.pyr.agg_service.TunnelStatusSummaryMsg"}},
    {14, {"com.quorin.pyr.management.agg_service.transport_node_status.TunnelsSummaryMsg", "quorin.pyr.agg_service.TunnelsSummaryMsg"}},
    {15, {"com.quorin.pyr.management.agg_service.transport_node_status.BFDPropertiesMsg", "quorin.pyr.agg_service.BFDPropertiesMsg"}},
    {16, {"com.quorin.pyr.management.agg_service.transport_node_status.TunnelMsg", "quorin.pyr.agg_service.TunnelMsg"}},
    {17, {"com.quorin.pyr.management.agg_service.transport_node_status.TunnelsMsg", "quorin.pyr.agg_service.TunnelsMsg"}},
    {18, {"com.quorin.pyr.management.agg_service.fabric_install_status.SoftwareStatusMsg", "quorin.pyr.agg_service.SoftwareStatusMsg"}},
    {19, {"com.quorin.pyr.management.agg_service.node.InterfaceAliasMsg", "quorin.pyr.agg_service.node.InterfaceAliasMsg"}},
    {20, {"com.quorin.pyr.management.agg_service.node.NodeInterfacePropertiesMsg", "quorin.pyr.agg_service.node.NodeInterfacePropertiesMsg"}},
    {21, {"com.quorin.pyr.management.agg_service.node.NodeFileSystemPropertiesMsg", "quorin.pyr.agg_service.node.NodeFileSystemPropertiesMsg"}},
    {22, {"com.quorin.pyr.management.agg_service.node.NodeOverallStatusPropertiesMsg", "quorin.pyr.agg_service.node.NodeOverallStatusPropertiesMsg"}},
    {23, {"com.quorin.pyr.management.agg_service.node.NodeStatusPropertiesMsg", "quorin.pyr.agg_service.node.NodeStatusPropertiesMsg"}},
    {24, {"com.quorin.pyr.management.aggservice.l2.LogicalPortState", "quorin.pyr.agg_service.l2.LogicalPortState"}},
    {25, {"com.quorin.pyr.management.aggservice.l2.HostLogicalPortStatusMsg", "quorin.pyr.agg_service.l2.HostLogicalPortStatusMsg"}},
    {26, {"com.quorin.pyr.management.aggservice.l2.LogicalPortMacTableEntryMsg", "quorin.pyr.agg_service.l2.LogicalPortMacTableEntryMsg"}},
    {27, {"com.quorin.pyr.management.aggservice.l2.LogicalPortMacTableMsg", "quorin.pyr.agg_service.l2.LogicalPortMacTableMsg"}},
    {28, {"com.quorin.pyr.management.aggservice.l2.LogicalPortLocationMsg", "quorin.pyr.agg_service.l2.LogicalPortLocationMsg"}},
    {29, {"com.quorin.pyr.management.aggservice.l2.AddressBindingEntryMsg", "quorin.pyr.agg_service.l2.AddressBindingEntryMsg"}},
    {30, {"com.quorin.pyr.management.aggservice.l2.LportRealizedStateMsg", "quorin.pyr.agg_service.l2.LportRealizedStateMsg"}},
    {31, {"com.quorin.pyr.management.aggservice.l2.LportRealizedStateBatchMsg", "quorin.pyr.agg_service.l2.LportRealizedStateBatchMsg"}},
    {32, {"com.quorin.pyr.management.aggservice.l2.MacTableEntryMsg", "quorin.pyr.agg_service.l2.MacTableEntryMsg"}},
    {33, {"com.quorin.pyr.management.aggservice.l2.MacTableMsg", "quorin.pyr.agg_service.l2.MacTableMsg"}},
    {34, {"com.quorin.pyr.management.aggservice.l2.VtepTableEntryMsg", "quorin.pyr.agg_service.l2.VtepTableEntryMsg"}},
    {35, {"com.quorin.pyr.management.aggservice.l2.VtepTableMsg", "quorin.pyr.agg_service.l2.VtepTableMsg"}},
    {36, {"com.quorin.pyr.management.aggservice.l2.LogicalPortListMsg", "quorin.pyr.agg_service.l2.LogicalPortListMsg"}},
    {87, {"com.quorin.pyr.management.aggservice.l2.BridgeEndpointsOnBridgeNodeMsg", "quorin.pyr.agg_service.l2.BridgeEndpointsOnBridgeNodeMsg"}},
    {88, {"com.quorin.pyr.management.aggservice.l2.BridgeEndpointStatusMsg", "quorin.pyr.agg_service.l2.BridgeEndpointStatusMsg"}},
    {89, {"com.quorin.pyr.management.aggservice.l2.BridgeClusterStatusMsg", "quorin.pyr.agg_service.l2.BridgeClusterStatusMsg"}},
    {37, {"com.quorin.pyr.management.aggservice.MetadataProxyStatusPerLsMsg", "quorin.pyr.management.aggservice.MetadataProxyStatusPerLsMsg"}},
    {38, {"com.quorin.pyr.management.aggservice.IpsecVpnTunnelTrafficStatisticsMsg", "quorin.pyr.agg_service.vpn.IpsecVpnTunnelTrafficStatisticsMsg", "com.quorin.pyr.management.aggservice.IPSecVpnTunnelTrafficStatisticsMsg"}},
    {39, {"com.quorin.pyr.management.aggservice.IpsecVpnTunnelTrafficCountersMsg", "quorin.pyr.agg_service.vpn.IpsecVpnTunnelTrafficCountersMsg", "com.quorin.pyr.management.aggservice.IPSecVpnTunnelTrafficCountersMsg"}},
    {40, {"com.quorin.pyr.management.aggservice.IpsecVpnSessionTrafficSummaryMsg", "quorin.pyr.agg_service.vpn.IpsecVpnSessionTrafficSummaryMsg", "com.quorin.pyr.management.aggservice.IPSecVpnSessionTrafficSummaryMsg"}},
    {41, {"com.quorin.pyr.management.aggservice.IpsecVpnIkeSessionStatusMsg", "quorin.pyr.agg_service.vpn.IpsecVpnIkeSessionStatusMsg", "com.quorin.pyr.management.aggservice.IPSecVpnIkeSessionStatusMsg"}},
    {42, {"com.quorin.pyr.management.aggservice.IpsecVpnSessionStatisticsMsg", "quorin.pyr.agg_service.vpn.IpsecVpnSessionStatisticsMsg", "com.quorin.pyr.management.aggservice.IPSecVpnSessionStatisticsMsg"}},
    {43, {"com.quorin.pyr.management.aggservice.IpsecVpnSessionStatusMsg", "quorin.pyr.agg_service.vpn.IpsecVpnSessionStatusMsg"}},
    {44, {"com.quorin.pyr.management.aggservice.IpsecVpnServiceSummaryMsg", "quorin.pyr.agg_service.vpn.IpsecVpnServiceSummaryMsg", "com.quorin.pyr.management.aggservice.IPSecVpnServiceSummaryMsg"}},
    {45, {"com.quorin.pyr.management.aggservice.L2VpnTransportTunnelStatusMsg", "quorin.pyr.agg_service.vpn.L2VpnTransportTunnelStatusMsg"}},
    {46, {"com.quorin.pyr.management.aggservice.L2VpnTunnelPortTrafficStatisticsMsg", "quorin.pyr.agg_service.vpn.L2VpnTunnelPortTrafficStatisticsMsg"}},
    {47, {"com.quorin.pyr.management.aggservice.L2VpnSessionStatusMsg", "quorin.pyr.agg_service.vpn.L2VpnSessionStatusMsg"}},
    {48, {"com.quorin.pyr.management.aggservice.L2VpnSessionStatisticsMsg", "quorin.pyr.agg_service.vpn.L2VpnSessionStatisticsMsg"}},
    {49, {"com.quorin.pyr.management.aggservice.L2VpnPerLsTrafficStatisticsMsg", "quorin.pyr.agg_service.vpn.L2VpnPerLsTrafficStatisticsMsg"}},
    {50, {"com.quorin.pyr.management.aggservice.L2VpnPerLsRemoteMacsMsg", "quorin.pyr.agg_service.vpn.L2VpnPerLsRemoteMacsMsg"}},
    {51, {"com.quorin.pyr.management.aggservice.L2VpnSessionRemoteMacsMsg", "quorin.pyr.agg_service.vpn.L2VpnSessionRemoteMacsMsg"}},
    {96, {"com.quorin.pyr.management.aggservice.L2VpnServiceSummaryMsg", "quorin.pyr.agg_service.vpn.L2VpnServiceSummaryMsg"}},
    {52, {"com.quorin.pyr.management.aggservice.l3.LogicalRouterPortLocationMsg", "quorin.pyr.agg_service.l3.LogicalRouterPortLocationMsg"}},
    {53, {"com.quorin.pyr.management.aggservice.l3.LogicalRouterPortArpMsg", "quorin.pyr.agg_service.l3.LogicalRouterPortArpMsg"}},
    {54, {"com.quorin.pyr.management.aggservice.l3.LogicalRouterPortArpTableMsg", "quorin.pyr.agg_service.l3.LogicalRouterPortArpTableMsg"}},
    {55, {"com.quorin.pyr.management.aggservice.l3.RouteEntryMsg", "quorin.pyr.agg_service.l3.RouteEntryMsg"}},
    {56, {"com.quorin.pyr.management.aggservice.l3.RouteTableMsg", "quorin.pyr.agg_service.l3.RouteTableMsg"}},
    {57, {"com.quorin.pyr.management.aggservice.l3.MsrRouteTableMsg", "quorin.pyr.agg_service.l3.MsrRouteTableMsg"}},
    {58, {"com.quorin.pyr.management.aggservice.l3.BgpNeighborAdvertisedRoutesMsg", "quorin.pyr.agg_service.l3.BgpNeighborAdvertisedRoutesMsg"}},
    {59, {"com.quorin.pyr.management.aggservice.l3.BgpNeighborRoutesMsg", "quorin.pyr.agg_service.l3.BgpNeighborRoutesMsg"}},
    {60, {"com.quorin.pyr.management.aggservice.l3.BgpNeighborEntryMsg", "quorin.pyr.agg_service.l3.BgpNeighborEntryMsg"}},
    {61, {"com.quorin.pyr.management.aggservice.l3.BgpNeighborMsg", "quorin.pyr.agg_service.l3.BgpNeighborMsg"}},
    {62, {"com.quorin.pyr.management.aggservice.l3.LogicalRouterStatusMsg", "quorin.pyr.agg_service.l3.LogicalRouterStatusMsg"}},
    {63, {"com.quorin.pyr.management.aggservice.l3.LogicalRoutersPerNodeMsg", "quorin.pyr.agg_service.l3.LogicalRoutersPerNodeMsg"}},
    {64, {"com.quorin.pyr.management.aggservice.l3.BfdStatusMsg", "quorin.pyr.agg_service.l3.BfdStatusMsg"}},
    {65, {"com.quorin.pyr.management.aggservice.l3.PeerEdgeNodeStatusMsg", "quorin.pyr.agg_service.l3.PeerEdgeNodeStatusMsg"}},
    {66, {"com.quorin.pyr.management.aggservice.l3.EdgeNodeStatusMsg", "quorin.pyr.agg_service.l3.EdgeNodeStatusMsg"}},
    {67, {"com.quorin.pyr.management.aggservice.l3.EdgeClusterStatusMsg", "quorin.pyr.agg_service.l3.EdgeClusterStatusMsg"}},
    {91, {"com.quorin.pyr.management.aggservice.l3.NodeInterSiteStatisticsMsg", "quorin.pyr.agg_service.l3.NodeInterSiteStatisticsMsg"}},
    {92, {"com.quorin.pyr.management.aggservice.l3.BgpNeighborStatusPerNodeMsg", "quorin.pyr.agg_service.l3.BgpNeighborStatusPerNodeMsg"}},
    {93, {"com.quorin.pyr.management.aggservice.l3.L2ForwarderStatusPerNodeMsg", "quorin.pyr.agg_service.l3.L2ForwarderStatusPerNodeMsg"}},
    {94, {"com.quorin.pyr.management.aggservice.l3.L2ForwarderStatisticsMsg", "quorin.pyr.agg_service.l3.L2ForwarderStatisticsMsg"}},
    {95, {"com.quorin.pyr.management.aggservice.l3.L2ForwarderRemoteMacsMsg", "quorin.pyr.agg_service.l3.L2ForwarderRemoteMacsMsg"}},
    {97, {"com.quorin.pyr.management.aggservice.l3.McastRouteEntryMsg", "quorin.pyr.agg_service.l3.McastRouteEntryMsg"}},
    {98, {"com.quorin.pyr.management.aggservice.l3.McastRouteMsg", "quorin.pyr.agg_service.l3.McastRouteMsg"}},
    {99, {"com.quorin.pyr.management.aggservice.l3.McastForwardEntryMsg", "quorin.pyr.agg_service.l3.McastForwardEntryMsg"}},
    {100, {"com.quorin.pyr.management.aggservice.l3.McastForwardTableMsg", "quorin.pyr.agg_service.l3.McastForwardTableMsg"}},
    {101, {"com.quorin.pyr.management.aggservice.l3.McastIgmpMembershipEntryMsg", "quorin.pyr.agg_service.l3.McastIgmpMembershipEntryMsg"}},
    {102, {"com.quorin.pyr.management.aggservice.l3.McastIgmpMembershipMsg", "quorin.pyr.agg_service.l3.McastIgmpMembershipMsg"}},
    {103, {"com.quorin.pyr.management.aggservice.l3.McastPimRpMappingEntryMsg", "quorin.pyr.agg_service.l3.McastPimRpMappingEntryMsg"}},
    {104, {"com.quorin.pyr.management.aggservice.l3.McastPimRpMappingMsg", "quorin.pyr.agg_service.l3.McastPimRpMappingMsg"}},
    {106, {"com.quorin.pyr.management.aggservice.l3.OspfNeighborEntryMsg", "quorin.pyr.agg_service.l3.OspfNeighborEntryMsg"}},
    {107, {"com.quorin.pyr.management.aggservice.l3.OspfNeighborMsg", "quorin.pyr.agg_service.l3.OspfNeighborMsg"}},
    {108, {"com.quorin.pyr.management.aggservice.l3.OspfRouteEntryMsg", "quorin.pyr.agg_service.l3.OspfRouteEntryMsg"}},
    {109, {"com.quorin.pyr.management.aggservice.l3.OspfRouteMsg", "quorin.pyr.agg_service.l3.OspfRouteMsg"}},
    {110, {"com.quorin.pyr.management.aggservice.l3.OspfDatabaseEntryMsg", "quorin.pyr.agg_service.l3.OspfDatabaseEntryMsg"}},
    {111, {"com.quorin.pyr.management.aggservice.l3.OspfDatabaseMsg", "quorin.pyr.agg_service.l3.OspfDatabaseMsg"}},
    {113, {"com.quorin.pyr.management.aggservice.l3.FrrRouteCountMsg", "quorin.pyr.agg_service.l3.FrrRouteCountMsg"}},
    {114, {"com.quorin.pyr.management.aggservice.l3.GreTunnelStatsMsg", "quorin.pyr.agg_service.l3.GreTunnelStatsMsg"}},
    {68, {"com.quorin.pyr.management.aggservice.LbErrorMsg", "quorin.pyr.agg_service.LbErrorMsg"}},
    {69, {"com.quorin.pyr.management.aggservice.LbPoolMemberStatusMsg", "quorin.pyr.agg_service.LbPoolMemberStatusMsg"}},
    {70, {"com.quorin.pyr.management.aggservice.LbPoolStatusMsg", "quorin.pyr.agg_service.LbPoolStatusMsg"}},
    {71, {"com.quorin.pyr.management.aggservice.LbVirtualServerStatusMsg", "quorin.pyr.agg_service.LbVirtualServerStatusMsg"}},
    {72, {"com.quorin.pyr.management.aggservice.LbServiceStatusMsg", "quorin.pyr.agg_service.LbServiceStatusMsg"}},
    {73, {"com.quorin.pyr.management.aggservice.HostLbServiceStatusMsg", "quorin.pyr.agg_service.HostLbServiceStatusMsg"}},
    {80, {"com.quorin.pyr.management.aggservice.DhcpIpPoolUsageMsg", "quorin.pyr.agg_service.DhcpIpPoolUsageMsg"}},
    {81, {"com.quorin.pyr.management.aggservice.DhcpServerStatisticsMsg", "quorin.pyr.agg_service.DhcpServerStatisticsMsg"}},
    {82, {"com.quorin.pyr.management.aggservice.DhcpServerNodeStatusMsg", "quorin.pyr.agg_service.DhcpServerNodeStatusMsg"}},
    {115, {"com.quorin.pyr.management.aggservice.DhcpV6LeasesPerPoolOrBdMsg", "quorin.pyr.agg_service.DhcpV6LeasesPerPoolOrBdMsg"}},
    {83, {"com.quorin.pyr.management.aggservice.PerUpstreamServerStatisticMsg", "quorin.pyr.agg_service.PerUpstreamServerStatisticMsg"}},
    {84, {"com.quorin.pyr.management.aggservice.PerForwarderStatisticMsg", "quorin.pyr.agg_service.PerForwarderStatisticMsg"}},
    {85, {"com.quorin.pyr.management.aggservice.DnsForwarderStatisticsMsg", "quorin.pyr.agg_service.DnsForwarderStatisticsMsg"}},
    {86, {"com.quorin.pyr.management.aggservice.DnsForwarderNodeStatusMsg", "quorin.pyr.agg_service.DnsForwarderNodeStatusMsg"}},
    {74, {"com.quorin.pyr.management.aggservice.lcpagent.TnAgentStatusRequestMsg", "quorin.pyr.agg_service.agent.TnAgentStatusRequestMsg"}},
    {75, {"com.quorin.pyr.management.aggservice.lcpagent.TnThreatMsg", "quorin.pyr.agg_service.agent.TnThreatMsg"}},
    {76, {"com.quorin.pyr.management.aggservice.lcpagent.TnThreatStateMsg", "quorin.pyr.agg_service.agent.TnThreatStateMsg"}},
    {77, {"com.quorin.pyr.management.aggservice.lcpagent.AgentStatusMsg", "quorin.pyr.agg_service.agent.AgentStatusMsg"}},
    {78, {"com.quorin.pyr.management.aggservice.lcpagent.TnAgentStateMsg", "quorin.pyr.agg_service.agent.TnAgentStateMsg"}},
    {79, {"com.quorin.pyr.management.aggservice.lcpagent.TnAgentStatusResponseMsg", "quorin.pyr.agg_service.agent.TnAgentStatusResponseMsg"}},
    {112, {"quorin.pyr.agg_service.messaging.GenericRuntimeStatusResponseMsg"}},
    {90, {"com.quorin.pyr.messaging.appinit.AppInitMsg"}},
};

// Two views of the same rows, both filled by the constructor and handed out only as const. Keeping
// them in one object means that they are built together and can't be seen half filled or out of
// step with each other.
struct Table {
    // Keyed by the complete name, because the last part alone is ambiguous:
    // HostLogicalPortStatusMsg exists in the simple package as field 7 and in the l2 package as
    // field 25. One name can't be computed from the other either, as the packages changed
    // irregularly: field 37 keeps management.aggservice in its newer name, while field 38 moves to
    // agg_service.vpn.
    std::unordered_map<std::string, int> byName;
    // Holds the names in the order of the rows, older before newer, so an index here is not a
    // field number. Index 0 is the only name of field 1, index 3 is the older name of field 6 and
    // index 4 its newer one.
    std::vector<std::string> names;
    // Flattens the rows into single names. The row for field 38, for example, adds three map
    // entries, all with the value 38, and three list elements, while the row for field 112 adds
    // one of each.
    Table() {
        for (const Row& row : kRows) {
            for (const char* name : row.names) {
                // Names must be unique across all rows. emplace does not overwrite, so if a name
                // were listed in two rows, the earlier row would keep it in the map without any
                // message, and the list would still contain the name twice.
                byName.emplace(name, row.field);
                // A copy separate from the map's key. The map has no defined order, so the list is
                // what gives callers of AggSvcTypeNames the same sequence on each run.
                names.emplace_back(name);
            }
        }
    }
};

// Access goes through a function so that the table is built when it is first needed, which also
// lets code that runs during the start-up of another source file use it without depending on the
// order in which global objects are constructed.
const Table& TheTable() {
    // C++ guarantees that a local static is initialised once: threads that arrive during the first
    // call wait until the constructor has finished. If the constructor throws, for lack of memory
    // for example, the next call tries again.
    static const Table table;
    return table;
}

}  // namespace

// Finds the field number for a type name, or 0 if the name is unknown. Protobuf field numbers
// start at 1, so 0 can't be mistaken for a real field, and callers must test for it before using
// the result. For example, both quorin.pyr.agg_service.TunnelMsg and
// com.quorin.pyr.management.agg_service.transport_node_status.TunnelMsg give 16, whereas TunnelMsg
// alone gives 0.
int AggSvcMpFieldForTypeName(const std::string& typeName) {
    const auto& byName = TheTable().byName;
    // The match is exact, including upper and lower case. That is why the IPSec spellings have
    // entries of their own beside the Ipsec ones: nothing is normalised here, and a name with a
    // leading dot or slash would not be found.
    auto it = byName.find(typeName);
    return it == byName.end() ? 0 : it->second;
}

// Returns a reference to the table's own list, so nothing is copied and it stays valid until
// static objects are destroyed at exit. Every spelling is included, so a message with an older and
// a newer name appears twice, and the length is the number of names and not of messages. Each
// element, passed to AggSvcMpFieldForTypeName, gives a number other than 0.
const std::vector<std::string>& AggSvcTypeNames() { return TheTable().names; }

}  // namespace pyr
