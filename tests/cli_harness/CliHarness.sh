#!/usr/bin/env bash
# The command socket as operators reach it, with the stock ovs-appctl, replies read with jq: creation retries,
# mode, the pause, serving two clients, the commands of the table, a throwing handler, the signal dispositions,
# SIGTERM, and the stop command. The waits are the daemon's real ones (10 s, 5 s, 10 s).
set -euo pipefail
harness=$1
work=$(mktemp -d)
pid=
trap '[ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null; wait 2>/dev/null || true; rm -rf "$work"' EXIT

source "${BASH_SOURCE[0]%/*}/../support/waits.sh"
fail() { echo "FAIL: $*"; echo "--- log"; cat "$log" 2>/dev/null || true; exit 1; }
count() { grep -cF -- "$1" "$log" || true; }
# running WHAT: fails when the harness has ended (before WHAT came); otherwise false, for `within` to go on.
running() { ended "$pid" && fail "ended before $1"; false; }
# Waits, at most 60 s, until the log holds the text n times (default 1); fails when the process ends first.
logged() { [ "$(count "$1")" -ge "$2" ] || running "$1"; }
wait_log() { within 60 logged "$1" "${2:-1}" || fail "not within 60 s: $1"; }
# stopped WHAT: the harness reaped within 30 s of WHAT, its exit status in $status.
stopped() {
  reaped "$pid" 30 || fail "the harness did not end within 30 s of $1"
  status=$reaped_status
  pid=
}
start() {
  export PYR_HOST_ROOT=$work/$1
  mkdir -p "$PYR_HOST_ROOT"
  socket=$PYR_HOST_ROOT/var/run/quorin/exporter/common-exporter-cli
  log=$work/$1.log
  "$harness" --log "$log" &
  pid=$!
}
appctl() { ovs-appctl -T 10 -t "$socket" "$@"; }
# The reply's value under a jq filter, compact and with sorted keys.
reply() {
  local filter=$1
  shift
  appctl "$@" | jq -cS "$filter"
}
expect() {
  local want=$1 got=$2 what=$3
  [ "$got" = "$want" ] || fail "$what: got '$got', want '$want'"
}
# ovs-appctl's exit status for the command, its output discarded.
status_of() {
  local status=0
  appctl "$@" > "$work/out" 2> "$work/err" || status=$?
  echo "$status"
}

# --- Run 1: the socket's directory is missing at first.
start run1
wait_log "Cannot create exporter unixctl server:No such file or directory.Retrying" 2
[ ! -e "$socket" ] || fail "socket before its directory"
mkdir -p "$(dirname "$socket")"
listening() { [ -S "$socket" ] || running "the socket"; }
within 60 listening || fail "no socket within 60 s"
# Sent during the pause: answered once serving begins.
[ "$(count "Exporter common cli server is running.")" = 0 ] || fail "serving without the pause"
early=$(appctl get/loglevel)
[ "$(count "Exporter common cli server is running.")" = 1 ] || fail "answered before serving began"
expect '{"Logging level":"verbose"}' "$early" "command sent in the pause"
expect 660 "$(stat -c %a "$socket")" "socket mode"

# Two clients at once, served one after the other.
appctl get/filters > "$work/one" &
first=$!
appctl get/filters > "$work/two" &
second=$!
wait "$first" || fail "first client"
wait "$second" || fail "second client"
expect '["filter-a","filter-b"]' "$(jq -c .filters "$work/one")" "first client"
expect '["vif-a","vif-b"]' "$(jq -c .vifs "$work/two")" "second client"

# Log levels.
expect '"successful"' "$(reply '."Set log level"' set/loglevel warning)" "set warning"
expect '"warning"' "$(reply '."Logging level"' get/loglevel)" "get after set"
for word in Warning debug 3; do
  expect '"failed"' "$(reply '."Set log level"' set/loglevel "$word")" "set $word"
done
expect '"warning"' "$(reply '."Logging level"' get/loglevel)" "unchanged by refused names"
expect '"successful"' "$(reply '."Set log level"' set/loglevel verbose)" "set verbose"
handled=$(count "CliServer: setting log level from")
expect 2 "$(status_of set/loglevel)" "no argument"
grep -q 'set/loglevel' "$work/err" || fail "the library's text for no argument: $(cat "$work/err")"
expect 2 "$(status_of set/loglevel info warning)" "two arguments"
expect "$handled" "$(count "CliServer: setting log level from")" "handler called for a wrong count"

expect 'Logging level info' "$(appctl get/lib-sndemux/loglevel)" "demux level after registration"
expect 'Setting log level from info to trace successfully' "$(appctl set/lib-sndemux/loglevel trace)" "trace"
expect 'Setting log level from trace to TRACE failed' "$(appctl set/lib-sndemux/loglevel TRACE)" "TRACE"
expect 'Setting log level from trace to off successfully' "$(appctl set/lib-sndemux/loglevel off)" "off"
expect 'Logging level off' "$(appctl get/lib-sndemux/loglevel)" "demux level off"

expect 2 "$(status_of no/such-command)" "unknown command"

# Every command's argument counts: one too few and one too many are the library's to refuse (exit 2), so that
# no handler ever reads an argument that is not there.
while read -r name min max; do
  args=()
  for ((i = 0; i <= max; ++i)); do args+=(x); done
  expect 2 "$(status_of "$name" "${args[@]}")" "$name with $((max + 1)) arguments"
  if ((min > 0)); then
    expect 2 "$(status_of "$name" "${args[@]:0:min-1}")" "$name with $((min - 1)) arguments"
  fi
done <<'TABLE'
set/loglevel 1 1
get/loglevel 0 0
get/lib-sndemux/loglevel 0 0
set/lib-sndemux/loglevel 1 1
get/rulestats 0 1
get/filters 0 0
get/profiles 0 1
get/container 0 1
get/groups 0 0
get/lss 0 0
get/lsps 0 0
get/ipfixstats 0 0
get/vifmap 0 0
get/thresholds 0 0
get/lorixcfg 0 0
set/lorixcfg 1 2
get/lorixmasks 0 0
set/lorixmasks 1 1
set/lorixdump 3 3
get/lorixflows 0 2
get/lorixstats 0 1
get/lorixkafkacfg 0 0
set/stop 0 0
get/allalarmcfg 0 0
clr/lorixstats 0 0
set/metricsmode 1 1
get/metricsmode 0 0
set/lorixtablemax 2 2
get/tnlorixmetrics 0 0
get/lorixbrokerstats 0 0
set/alarm 4 4
get/ipreputationstats 0 0
get/tnmetrics 0 0
get/lspmetrics 0 0
get/lspdrops 1 1
get/lorixprimode 0 0
set/lorixprimode 1 1
get/lorixlastseento 0 0
set/lorixlastseento 1 1
get/lorixbfstats 0 0
TABLE
expect 40 "$(grep -cE '^  (set|get|clr)/' <<< "$(appctl list-commands)")" "commands in the table"
commands=$(appctl list-commands)
for row in "set/loglevel LOG_LEVEL" "get/rulestats \\[total\\]" "get/lspdrops lspId" "set/stop" \
           "set/alarm \\[featureId\\] \\[eventTypeId\\] \\[instanceId\\] \\[featureContext\\]"; do
  name=${row%% *}
  usage=${row#"$name"}
  grep -qE -- "^  $name +${usage# }\$" <<< "$commands" || fail "list-commands lacks '$row': $commands"
done

# Firewall statistics.
expect '[7]' "$(reply '[.statistics[].ruleId]' get/rulestats)" "rule statistics"
expect '[7]' "$(reply '[.statistics[].ruleId]' get/rulestats Total)" "Total as no argument"
expect '{"LSP ID":"lsp-a","rxPktDrop":7,"txPktDrop":9}' "$(reply . get/lspdrops lsp-a)" "port drops"
expect '{"Get drop stats":"failed"}' "$(reply . get/lspdrops lsp-none)" "unknown port"
expect '{}' "$(reply . get/tnmetrics)" "node metrics without a node"

# Thresholds, alarms, IP reputation.
expect '[{"monName":"dfw-cpu","peakEverVal":95,"thresholdVal":90}]' \
  "$(reply '[.monitors[] | {monName} + (.monitor | {peakEverVal, thresholdVal})]' get/thresholds)" "monitors"
expect '[31]' "$(reply '[.config[].featureId]' get/allalarmcfg)" "alarm features"
expect '{"status":"success"}' "$(reply . set/alarm 31 1 dfw-cpu 85)" "raise the CPU alarm"
expect '{"status":"failed"}' "$(reply . set/alarm 99 1 dfw-cpu 85)" "unknown feature"
expect '{"status":"success"}' "$(reply . set/alarm 31 3 'heap"x' 80)" "heap alarm"
samples=$PYR_HOST_ROOT/var/run/quorin/eventsource/samples.jsonl
expect '"heap\"x"' "$(tail -n 1 "$samples" | jq -c '.sample | fromjson | .heap_type')" "heap sample"
expect '{"IpReputationRecords":0}' "$(reply . get/ipreputationstats)" "IP reputation"

# IPFIX.
container=00000000-00ab-cdef-0000-000000000000
profile=$(appctl get/profiles)
expect 8 "$(jq '."ipfix config profile"[0] | length' <<< "$profile")" "profile keys"
expect 24 "$(jq '."ipfix config profile"[0].template | length' <<< "$profile")" "template fields"
expect "{\"container uuid #0\":\"$container\",\"vif #0\":\"vif-a\",\"vif #1\":\"vif-b\"}" \
  "$(jq -cS '."ipfix config profile"[0].appliedto' <<< "$profile")" "applied-to set"
upper=${container^^}
expect "[{\"uuid\":\"$upper\",\"vifs\":[\"vif-p\"]}]" "$(reply .containers get/container "$upper")" "container echo"
expect '["none"]' "$(reply .containers get/container zz)" "no UUID"
expect '["vif-a","vif-b"]' "$(reply '[."vif mapping"[]."vif uuid"]' get/vifmap)" "vif map"
dumps=$(count "FilterTable::Dump(): FlowEnabled(")
expect '[4739]' "$(reply '[."collector config"[].collectors[].port]' get/ipfixstats)" "collector statistics"
wait_log "FilterTable::Dump(): FlowEnabled(" $((dumps + 1))

# A handler that throws: one error record, the request answered, the next one too.
expect '{"Error":"harness fault"}' "$(reply . test/throw)" "throwing handler"
expect 1 "$(count 'Exception: harness fault .')" "exception record"
grep -F 'Exception: harness fault .' "$log" | grep -qF 'errorCode="QENERR_INTERNAL_ERROR"' || fail "error tag"
expect '"verbose"' "$(reply '."Logging level"' get/loglevel)" "after the exception"

# The library left every disposition as the harness set it; SIGHUP reaches the harness's own handler.
# (A shell's background job may start with SIGINT ignored: only its change counts.)
expect '{"SIGALRM":"default","SIGHUP":"harness","SIGTERM":"default","changed":[],"hups":0}' \
  "$(reply 'del(.SIGINT)' test/signals)" "dispositions"
kill -HUP "$pid"
hup_seen() { [ "$(reply .hups test/signals)" = 1 ] || running "its SIGHUP was counted"; }
within 30 hup_seen || fail "SIGHUP not counted within 30 s"

# SIGTERM while the socket is served: the harness's own wait ends it, with status 0.
kill -TERM "$pid"
stopped SIGTERM
expect 0 "$status" "exit status after SIGTERM"
expect 1 "$(count "harness: received signal 15, stopping")" "the harness's own stop"

# --- Run 2: the stop command.
start run2
mkdir -p "$(dirname "$socket")"
wait_log "Exporter common cli server is running."
began=$(date +%s)
expect '{"Stopping all threads and exit":"is processing"}' "$(reply . set/stop)" "stop reply"
stopped set/stop
ended=$(date +%s)
expect 0 "$status" "exit status after set/stop"
[ $((ended - began)) -ge 9 ] || fail "ended $((ended - began)) s after the stop, not about 10 s"
grep -q "CliServer: stopping gracefully" "$log" || fail "no stop record"
grep -A1 "CliServer: stopping gracefully" "$log" | grep -q "harness: dfwStatsStop called" || fail "firewall stop"
echo PASS
