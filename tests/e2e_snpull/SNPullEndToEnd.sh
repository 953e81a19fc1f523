#!/usr/bin/env bash
# Pulls that a host peer sends through the sim SmartNIC proxy are answered by the daemon's aggregation service on
# the sample SmartNIC host; every answer is read back with protoc from the source tree's descriptor.
set -euo pipefail
proxy=$1 mp=$2 harness=$3 source=$4
if [ "${PYR_IN_NETNS:-}" != 1 ]; then
  exec unshare -rn --pid --fork --mount-proc --kill-child=TERM env PYR_IN_NETNS=1 bash "$0" "$@"
fi
ip link set lo up
work=$(mktemp -d)
pids=()
# Only children still running are signalled, never a pid already reaped.
trap 'kill -KILL $(jobs -rp) 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT
trap 'exit 143' TERM INT
fail() {
  echo "FAIL: $*"
  for f in mp.out proxy.out harness.log; do echo "--- $f"; cat "$work/$f" 2>/dev/null || true; done
  exit 1
}
source "$source/tests/support/waits.sh"

# Nothing may dial the monitoring provider or the transport-node proxy: listeners count what they accept.
listen() {
  python3 "$source/tests/e2e/accept_counter.py" "$1" "$work/listener-$1" > "$work/listener-$1.ready" &
  pids+=($!)
}
listen 9100
listen 9004
listeners_ready() { grep -qs ready "$work/listener-9100.ready" && grep -qs ready "$work/listener-9004.ready"; }
within 30 listeners_ready || fail "the listeners on 9100 and 9004 were not ready within 30 s"

report=$source/sim/hosts/smartnic/snproxy.json
"$proxy" "$report" > "$work/proxy.out" 2>&1 &
pids+=($!)
proxy_ready() { grep -q ready "$work/proxy.out" || { ended "${pids[-1]}" && fail "proxy ended"; false; }; }
within 30 proxy_ready || fail "the proxy was not ready within 30 s"

cp -r "$source/sim/hosts/smartnic" "$work/root"
PYR_HOST_ROOT=$work/root "$harness" --log "$work/harness.log" &
hpid=$!
pids+=($hpid)

mkdir "$work/out"
requests=(summation:1:0 summation:2:1 summation:3:2 summation:4:2 summation:5:4 summation:5:4 summation:0:0
          overwrite on-demand summation:6:5@NoSuchApp publish)
"$mp" --report "$report" --out "$work/out" --wait-ms 3000 "${requests[@]}" > "$work/mp.out" 2>&1 || fail "pyr-sim-mp failed"

line() { grep -qxF -- "$1" "$work/mp.out" || fail "missing line: $1"; }
decode() {
  (cd "$source" && protoc --decode=quorin.pyr.agg_service.messaging.AggSvcMpUnifiedMsg \
    proto/agg_service_unified.proto) < "$work/out/answer-$1.bin"
}
field() { awk -v k="$2:" '$1 == k { sub(/^[^:]*: /, ""); print; exit }' <<<"$1"; }

summation=com.quorin.pyr.management.agg.messaging.SummationStatsResponseMsg
polls=(1 2 3 3 4)
for n in 1 2 3 4 5; do
  line "$n ${requests[n-1]}: answered answer-$n.bin"
  text=$(decode "$n") || fail "answer $n does not decode"
  [ "$(field "$text" seq_num)" = "$n" ] || fail "answer $n seq: $text"
  [ "$(field "$text" name)" = '"polls"' ] || fail "answer $n counter: $text"
  [ "$(field "$text" value)" = "${polls[n-1]}" ] || fail "answer $n polls: $text"
  [ "$(field "$text" string_id)" = '"port-1"' ] || fail "answer $n target: $text"
  [ "$(field "$text" type_name)" = "\"$summation\"" ] || fail "answer $n type: $text"
  [ "$(field "$text" app_name)" = '"AggSvc-L2-Switching"' ] || fail "answer $n app: $text"
done
line "6 summation:5:4: no answer"
line "7 summation:0:0: no answer"
line "8 overwrite: answered answer-8.bin"
text=$(decode 8) || fail "answer 8 does not decode"
grep -q '^overwrite_stats_response_msg {' <<<"$text" || fail "overwrite answer: $text"
[ "$(field "$text" type_name)" = '"com.quorin.pyr.management.agg.messaging.OverwriteStatsResponseMsg"' ] ||
  fail "overwrite type: $text"
line "9 on-demand: answered answer-9.bin"
text=$(decode 9) || fail "answer 9 does not decode"
grep -q '^on_demand_stats_response_msg {' <<<"$text" || fail "on-demand answer: $text"
line "10 summation:6:5@NoSuchApp: ended with code 2 application error"
line "11 publish: answered answer-11.bin"
[ ! -s "$work/out/answer-11.bin" ] || fail "a publish is answered with an empty VoidMsg"

kill -TERM "$hpid"
reaped "$hpid" 30 || fail "the harness did not end within 30 s of SIGTERM"
[ "$reaped_status" -eq 0 ] || fail "harness exit status $reaped_status after SIGTERM"
grep -qF '] [Start] Shutting down AggServiceMgr' "$work/harness.log" || fail "no orderly stop"

for port in 9100 9004; do
  kill -TERM "${pids[$([ $port = 9100 ] && echo 0 || echo 1)]}"
done
for port in 9100 9004; do
  within 30 test -s "$work/listener-$port" || fail "the listener on $port did not report within 30 s"
  [ "$(cat "$work/listener-$port")" = 0 ] || fail "127.0.0.1:$port accepted $(cat "$work/listener-$port") connection(s)"
done
echo "e2e_snpull: all checks passed"
