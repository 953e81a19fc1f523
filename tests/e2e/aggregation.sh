#!/usr/bin/env bash
# The aggregation service over the SmartNIC path: the host peer pulls verticals through the SmartNIC proxy and
# protoc shows the answers: DFWRuleStats keeps the sequence rules of a summation pull, the layer-2 vertical the
# sample host's port counters, absolute as on every SmartNIC, a runtime-status request for the node status
# properties is answered with a status, and the routing, load-balancer, fabric and transport-node verticals answer
# client-data pulls with the sample host's values; IDPSRuleStats keeps the sequence rules too.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
e2e_enter "$0" "$@"
e2e_start_all

# request APP LINE...: hands the host peer requests for APP once the gateway routes to it.
request() {
  e2e_need "$work/snproxy.out" "^peer $1\$"
  e2e_request "app $1" "${@:2}"
}
# answer N: the line of the Nth request, then its decoded answer in $text.
answer() {
  local n=$1 request=$2
  e2e_need "$work/mp.out" "^$n "
  grep -qxF -- "$n $request: answered answer-$n.bin" "$work/mp.out" ||
    fail "request $n ($request): $(grep "^$n " "$work/mp.out")"
  text=$(e2e_decode quorin.pyr.agg_service.messaging.AggSvcMpUnifiedMsg agg_service_unified.proto \
    "$work/out/answer-$n.bin") || fail "answer $n does not decode"
}
# no_answer N REQUEST RECORD: the daemon refused the Nth request, as its record RECORD says, and the host peer got
# no answer. The record is the fact waited for; the host peer's wait for an answer that never comes is a bound.
no_answer() {
  e2e_need "$syslog" "$3"
  e2e_need "$work/mp.out" "^$1 "
  grep -qxF -- "$1 $2: no answer" "$work/mp.out" || fail "request $1 ($2): $(grep "^$1 " "$work/mp.out")"
}
field() { awk -v k="$2:" '$1 == k { sub(/^[^:]*: /, ""); print; exit }' <<< "$1"; }
# DFWRuleStats: pulls (1,0) to (5,4) are answered with their sequence numbers, a repeated (5,4) and a (0,0) are
# refused, and every answer holds the same statistics.
# DFWRuleStats answers with the rule counters since the firewall side's first rule poll, which comes at its sixth
# cycle (50 s in); they hold a rule only from its second (110 s in) on, and they keep the sequence rules all the
# same.
dfw_requests=(summation:1:0 summation:2:1 summation:3:2 summation:4:2 summation:5:4 summation:5:4 summation:0:0)
request DFWRuleStats "${dfw_requests[@]:0:5}" "wait-ms 2000" "${dfw_requests[@]:5}" "wait-ms $((E2E_WAIT * 1000))"
first=
for n in 1 2 3 4 5; do
  answer "$n" "${dfw_requests[n-1]}"
  [ "$(field "$text" seq_num)" = "$n" ] || fail "DFW answer $n: seq $(field "$text" seq_num)"
  [ "$(field "$text" app_name)" = '"DFWRuleStats"' ] || fail "DFW answer $n: $text"
  stats=$(sed -n '/^summation_stats_response_msg {/,$p' <<< "$text" | grep -vE 'seq_num|timestamp|type_name|app_name')
  if [ -z "$first" ]; then first=$stats; else [ "$stats" = "$first" ] || fail "DFW answer $n differs from the first"; fi
done
no_answer 6 summation:5:4 'Got request old seq: 5 <= 5 _lastSentreqAckNum: 4'
no_answer 7 summation:0:0 'Got bad request seq: 0 or request ack: 0'
# The layer-2 switching summation holds the sample host's logical ports with their counters, the same in a second
# pull: absolute values, as a SmartNIC answers, where a delta of the unchanged host would be zero.
request AggSvc-L2-Switching summation:1:0 summation:2:1
answer 8 summation:1:0
l2_first=$(sed -n '/^  stats {/,/^  }/p' <<< "$text" | grep -v timestamp_ms)
for port in c2a1b3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d 7a8b9c0d-1e2f-4a3b-9c4d-5e6f7a8b9c0d; do
  grep -qF "string_id: \"$port\"" <<< "$l2_first" || fail "layer-2 answer lacks port $port: $text"
done
grep -qE 'int_value: [1-9]' <<< "$l2_first" || fail "layer-2 answer without a counter: $text"
answer 9 summation:2:1
[ "$(field "$text" seq_num)" = 2 ] || fail "layer-2 answer 2: $text"
[ "$(sed -n '/^  stats {/,/^  }/p' <<< "$text" | grep -v timestamp_ms)" = "$l2_first" ] ||
  fail "the second layer-2 answer differs from the first: $text"

# The host node's runtime status of its node status properties: a status, with the DPU's alias from the host's
# provider in it.
request HostNodeStatusVertical runtime-status:quorin.pyr.agg_service.node.NodeStatusPropertiesMsg
answer 10 runtime-status:quorin.pyr.agg_service.node.NodeStatusPropertiesMsg
grep -q '^generic_runtime_status_response_msg {' <<< "$text" || fail "host node runtime status: $text"
grep -qF 'target_type: "quorin.pyr.agg_service.node.NodeStatusPropertiesMsg"' <<< "$text" || fail "target type: $text"
grep -qF 'status_present: true' <<< "$text" || fail "no status: $text"
grep -qF 'dpu-sample' <<< "$text" || fail "the status lacks the DPU alias: $text"

# A route table narrowed to one network: the sample router's connected route there, and none of its others.
router=$(jq -r '.routing.routers[0].id' "$sample_host")
request AggSvc-Routing "client-data:quorin.pyr.agg_service.l3.RouteTableMsg:$router;network=10.30.1.0/24"
answer 11 "client-data:quorin.pyr.agg_service.l3.RouteTableMsg:$router;network=10.30.1.0/24"
routes=$(sed -n '/^route_table_msg {/,/^}/p' <<< "$text")
[ "$(grep -c '^  routes {' <<< "$routes")" = 1 ] || fail "route table: want one route: $text"
for want in 'route_type: "CONNECTED"' 'network: "10.30.1.0/24"' 'next_hop: "10.30.1.1"'; do
  grep -qF "$want" <<< "$routes" || fail "route table lacks $want: $text"
done

# A load-balancer service's status with its ports by state (1 ready, 3 not ready, 2 conflict): the sample
# service's ports of this SmartNIC, two ready and one not; its fourth port is on the other SmartNIC.
service=$(jq -r '.loadBalancer.services[0].id' "$sample_host")
request AggSvc-Lb "client-data:quorin.pyr.agg_service.LbServiceStatusMsg:${service}__detail"
answer 12 "client-data:quorin.pyr.agg_service.LbServiceStatusMsg:${service}__detail"
lb=$(sed -n '/^lb_service_status_msg {/,/^}/p' <<< "$text")
e2e_expect "\"$service\"" "$(field "$lb" service_id)" "load-balancer service id"
e2e_expect 9 "$(field "$lb" service_status)" "load-balancer service status"
details=$(awk '$1 == "status:" { s = $2; printf "%s%s:", sep, s; sep = " "; n = 0 }
               $1 == "attachment_id:" { gsub(/"/, "", $2); printf "%s%s", n++ ? "," : "", $2 }' <<< "$lb")
e2e_expect "1:c2a1b3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d,7a8b9c0d-1e2f-4a3b-9c4d-5e6f7a8b9c0d \
3:3e4f5a6b-7c8d-4e9f-a0b1-c2d3e4f5a6b7 2:" "$details" "load-balancer ports by state"

# IDPSRuleStats keeps the sequence rules of a summation pull. The sample host holds no intrusion detection rule,
# and the collector reads rules only from its sixth cycle on, so its answers hold no rule values.
idps_requests=(summation:1:0 summation:2:1)
request IDPSRuleStats "${idps_requests[@]}"
for n in 13 14; do
  answer "$n" "${idps_requests[n-13]}"
  [ "$(field "$text" seq_num)" = $((n - 12)) ] || fail "IDPS answer $n: $text"
  [ "$(field "$text" app_name)" = '"IDPSRuleStats"' ] || fail "IDPS answer $n: $text"
  grep -q '^  stats {' <<< "$text" || fail "IDPS answer $n without its statistics: $text"
done

# The node's software status, from the health-check program's file of the sample host (1).
request FabricStats \
  client-data:com.quorin.pyr.management.agg_service.fabric_install_status.SoftwareStatusMsg:node
answer 15 client-data:com.quorin.pyr.management.agg_service.fabric_install_status.SoftwareStatusMsg:node
grep -qxF 'software_status_msg {' <<< "$text" || fail "software status: $text"
[ "$(field "$(sed -n '/^software_status_msg {/,/^}/p' <<< "$text")" host_software_status)" = 1 ] ||
  fail "software status: $text"

# The transport node's uplink bonds: the sample host's link aggregation and its team.
request TransportNodeStatusVertical \
  client-data:com.quorin.pyr.management.agg_service.transport_node_status.PnicBondsMsg:tn
answer 16 client-data:com.quorin.pyr.management.agg_service.transport_node_status.PnicBondsMsg:tn
bonds=$(sed -n '/^pnic_bonds_msg {/,/^}/p' <<< "$text" |
  awk '/^  pnic_bond {/ { bond = 1; members = ""; next }
       bond && /^    name:/ { gsub(/"/, "", $2); name = $2 }
       bond && /^      name:/ { gsub(/"/, "", $2); members = members (members == "" ? "" : ",") $2 }
       bond && /^  }/ { printf "%s(%s) ", name, members; bond = 0 }')
e2e_expect "lag-a(qnic2,qnic3) dvs-overlay-team(lag-a,uplink-1,uplink-2) " "$bonds" "bonds and their members"

exec 7>&-
e2e_stop "$daemon_pid" 60
[ "$stop_status" = 0 ] || fail "exit status $stop_status after SIGTERM"
echo "e2e aggregation: all checks passed"
