#!/usr/bin/env bash
# The command socket and the stop command, through the stock ovs-appctl: the daemon's 40 commands besides the
# library's own, the log level read and set (DEBUG records follow), a wrong argument count refused by the library,
# an alarm raised for a configured instance and its sample read with jq, then "set/stop": the reply, and the
# process ending by itself with status 0.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
e2e_enter "$0" "$@"
e2e_start_all

status_of() {
  local status=0
  e2e_ctl "$@" > "$work/ctl.stdout" 2> "$work/ctl.stderr" || status=$?
  echo "$status"
}

commands=(set/loglevel get/loglevel get/lib-sndemux/loglevel set/lib-sndemux/loglevel get/rulestats get/filters
          get/profiles get/container get/groups get/lss get/lsps get/ipfixstats get/vifmap get/thresholds get/lorixcfg
          set/lorixcfg get/lorixmasks set/lorixmasks set/lorixdump get/lorixflows get/lorixstats get/lorixkafkacfg
          set/stop get/allalarmcfg clr/lorixstats set/metricsmode get/metricsmode set/lorixtablemax get/tnlorixmetrics
          get/lorixbrokerstats set/alarm get/ipreputationstats get/tnmetrics get/lspmetrics get/lspdrops
          get/lorixprimode set/lorixprimode get/lorixlastseento set/lorixlastseento get/lorixbfstats)
# The first request waits for serving to begin (5 s after the socket appears).
listed=$(e2e_ctl list-commands) || fail "list-commands: $listed"
names=$(awk 'NR > 1 { print $1 }' <<< "$listed" | sort)
for name in "${commands[@]}"; do
  grep -qxF -- "$name" <<< "$names" || fail "list-commands lacks $name: $listed"
done
# The library's own: its clock adds the coverage commands at the command-socket thread's first poll, which may come
# before or after this request.
library_lazy=(coverage/read-counter coverage/show)
others=$(grep -vxF -f <(printf '%s\n' "${commands[@]}" "${library_lazy[@]}") <<< "$names" | tr '\n' ' ')
e2e_expect "list-commands version " "$others" "commands besides the daemon's 40 and the library's"

e2e_expect '{"Logging level":"info"}' "$(e2e_ctl get/loglevel | jq -c .)" "initial level"
set_at=$(wc -l < "$syslog")
e2e_expect '{"Set log level":"successful"}' "$(e2e_ctl set/loglevel verbose | jq -c .)" "set verbose"
e2e_expect '{"Logging level":"verbose"}' "$(e2e_ctl get/loglevel | jq -c .)" "level after the set"
# Read from the file itself: in a pipe, grep -q's early exit can end tail by SIGPIPE, which pipefail reports as
# a failure even when a record matched.
debug_after() {
  awk -v start="$set_at" 'NR > start && index($0, "level=\"DEBUG\"") { found = 1; exit } END { exit !found }' \
    "$syslog"
}
for ((i = 0; i < E2E_WAIT * 20; i++)); do debug_after && break; sleep 0.05; done
debug_after || fail "no DEBUG record after set/loglevel verbose"

e2e_expect 2 "$(status_of set/loglevel)" "set/loglevel without its argument"
grep -qF 'set/loglevel' "$work/ctl.stderr" || fail "the library's text: $(cat "$work/ctl.stderr")"
e2e_expect 2 "$(status_of set/loglevel info warning)" "set/loglevel with two arguments"

# An alarm of the firewall's feature for its CPU monitor (event type 17 on a DPU), an instance the firewall side
# registered and the host's event-source service configured when the feature started (its threshold 80, not the
# feature's own 75): 85 raises it. The firewall side registers its feature at its first threshold cycle after the
# configuration database's full sync, which may come after the command socket serves.
e2e_need "$syslog" 'Alarm: alarm:Run:Event source started for feature 31$'
samples=$root/var/run/quorin/eventsource/samples.jsonl
before=$(wc -l < "$samples" 2>/dev/null || echo 0)
e2e_expect '{"status":"success"}' "$(e2e_ctl set/alarm 31 17 dfw-cpu 85 | jq -c .)" "set/alarm"
raised=$(tail -n +"$((before + 1))" "$samples" |
  jq -c 'select(.eventTypeId == 17) | {featureId, raise, sample: (.sample | fromjson | {system_resource_usage, system_usage_threshold})}' |
  grep -F '"system_resource_usage":"85"') || fail "set/alarm added no sample that jq reads: $(tail -n 3 "$samples")"
e2e_expect '{"featureId":31,"raise":true,"sample":{"system_resource_usage":"85","system_usage_threshold":"80"}}' \
  "$(head -n 1 <<< "$raised")" "the alarm's sample"

e2e_expect '{"Stopping all threads and exit":"is processing"}' "$(e2e_ctl set/stop | jq -c .)" "set/stop"
e2e_exited "$daemon_pid" 40 || fail "still running 40 s after set/stop"
e2e_expect 0 "$stop_status" "exit status after set/stop"
e2e_syslog_settled
grep -qF "CliServer: stopping gracefully" "$syslog" || fail "no stop record"
echo "e2e command_socket: all checks passed"
