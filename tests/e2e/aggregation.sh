#!/usr/bin/env bash
# The aggregation service over the SmartNIC path: the host peer pulls verticals through the SmartNIC proxy and
# protoc shows the answers: DFWRuleStats keeps the sequence rules of a summation pull, the layer-2 vertical the
# sample host's port counters, absolute as on every SmartNIC, and a runtime-status request for the node status
# properties is answered with a status.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
e2e_enter "$0" "$@"
e2e_start_all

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
# DFWRuleStats answers with the rule counters since the firewall side's first rule poll, which comes at its sixth
# cycle (50 s in): until then its answers hold no rule, and they keep the sequence rules all the same.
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
# The layer-2 switching summation holds the sample host's logical ports with their counters, the same in a second
# pull: absolute values, as a SmartNIC answers, where a delta of the unchanged host would be zero.
e2e_request "app AggSvc-L2-Switching" summation:1:0 summation:2:1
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
e2e_request "app HostNodeStatusVertical" runtime-status:quorin.pyr.agg_service.node.NodeStatusPropertiesMsg
answer 10 runtime-status:quorin.pyr.agg_service.node.NodeStatusPropertiesMsg
grep -q '^generic_runtime_status_response_msg {' <<< "$text" || fail "host node runtime status: $text"
grep -qF 'target_type: "quorin.pyr.agg_service.node.NodeStatusPropertiesMsg"' <<< "$text" || fail "target type: $text"
grep -qF 'status_present: true' <<< "$text" || fail "no status: $text"
grep -qF 'dpu-sample' <<< "$text" || fail "the status lacks the DPU alias: $text"

exec 7>&-
e2e_stop "$daemon_pid" 60
[ "$stop_status" = 0 ] || fail "exit status $stop_status after SIGTERM"
echo "e2e aggregation: all checks passed"
