#!/usr/bin/env bash
# The aggregation service over the SmartNIC path: the host peer pulls each vertical through the SmartNIC proxy,
# and protoc shows the sample host's values, absolute as on every SmartNIC; DFWRuleStats keeps the sequence
# rules of a summation pull; a runtime-status request for the node status properties is answered with a status.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
e2e_enter "$0" "$@"
e2e_start_peers
e2e_start monitoring "$build/sim/monitoring/pyr-sim-monitoring"
e2e_need "$work/monitoring.out" '^ready$'
e2e_start_daemon
e2e_daemon_ready

# answer N: the line of the Nth request, then its decoded answer in $text.
answer() {
  local n=$1 request=$2
  e2e_need "$work/mp.out" "^$n " 30
  grep -qxF -- "$n $request: answered answer-$n.bin" "$work/mp.out" ||
    fail "request $n ($request): $(grep "^$n " "$work/mp.out")"
  text=$(e2e_decode quorin.pyr.agg_service.messaging.AggSvcMpUnifiedMsg agg_service_unified.proto \
    "$work/out/answer-$n.bin") || fail "answer $n does not decode"
}
no_answer() {
  e2e_need "$work/mp.out" "^$1 " 30
  grep -qxF -- "$1 $2: no answer" "$work/mp.out" || fail "request $1 ($2): $(grep "^$1 " "$work/mp.out")"
}
field() { awk -v k="$2:" '$1 == k { sub(/^[^:]*: /, ""); print; exit }' <<< "$1"; }
# DFWRuleStats: pulls (1,0) to (5,4) are answered with their sequence numbers, a repeated (5,4) and a (0,0) are
# not; every answer holds the sample rules' absolute counters.
dfw_requests=(summation:1:0 summation:2:1 summation:3:2 summation:4:2 summation:5:4 summation:5:4 summation:0:0)
e2e_request "app DFWRuleStats" "${dfw_requests[@]}"
first=
for n in 1 2 3 4 5; do
  answer "$n" "${dfw_requests[n-1]}"
  [ "$(field "$text" seq_num)" = "$n" ] || fail "DFW answer $n: seq $(field "$text" seq_num)"
  [ "$(field "$text" app_name)" = '"DFWRuleStats"' ] || fail "DFW answer $n: $text"
  stats=$(sed -n '/^summation_stats_response_msg {/,$p' <<< "$text" | grep -vE 'seq_num|timestamp|type_name|app_name')
  if [ -z "$first" ]; then first=$stats; else [ "$stats" = "$first" ] || fail "DFW answer $n differs from the first"; fi
done
no_answer 6 summation:5:4
no_answer 7 summation:0:0
for rule in 1001 1002 1003; do grep -qF "string_id: \"$rule\"" <<< "$first" || fail "DFW answer lacks rule $rule"; done
! grep -qF 'string_id: "3001"' <<< "$first" || fail "DFW answer holds the IDPS rule 3001"

# The other verticals answer their pulls: the layer-2 switching summation, the transport node's and the host
# node's runtime status.
e2e_request "app AggSvc-L2-Switching" summation:1:0
answer 8 summation:1:0
grep -q '^summation_stats_response_msg {' <<< "$text" || fail "layer-2 answer: $text"
e2e_request "app HostNodeStatusVertical" runtime-status:quorin.pyr.agg_service.node.NodeStatusPropertiesMsg
answer 9 runtime-status:quorin.pyr.agg_service.node.NodeStatusPropertiesMsg
grep -q 'status' <<< "$text" || fail "host node runtime status: $text"

exec 7>&-
e2e_stop "$daemon_pid" 60
[ "$stop_status" = 0 ] || fail "exit status $stop_status after SIGTERM"
echo "e2e aggregation: all checks passed"
