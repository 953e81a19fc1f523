#!/usr/bin/env bash
# A host-firewall refresh that hangs: the sample host's bin/hyvcli does not return while its hang file exists. The
# collector's first send asks for its ruleset and the refresh hangs; meanwhile the command socket answers
# get/loglevel and get/ipfixstats at once, and the export goes on (the collector's figures grow). Once the hang
# ends the daemon stops cleanly.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
e2e_enter "$0" "$@"

hang=$root/var/run/hyvcli.hang
calls=$root/var/log/hyvcli.calls
mkdir -p "$root/var/run"
touch "$hang"
e2e_start_peers
e2e_start_daemon
e2e_daemon_ready

e2e_need "$calls" '^network firewall refresh$' 120
stats() { e2e_ctl get/ipfixstats | jq -c '[."collector config"[].collectors[] | select(.port == 4739)] | first'; }
e2e_ctl get/loglevel > "$work/loglevel.json" 2>&1 &
loglevel_pid=$!
stats > "$work/stats.json" 2>&1 &
stats_pid=$!
wait "$loglevel_pid" || fail "get/loglevel while the refresh hangs: $(cat "$work/loglevel.json")"
wait "$stats_pid" || fail "get/ipfixstats while the refresh hangs: $(cat "$work/stats.json")"
e2e_expect '{"Logging level":"info"}' "$(jq -c . "$work/loglevel.json")" "get/loglevel"
e2e_expect 4739 "$(jq '.port' "$work/stats.json")" "get/ipfixstats collector"

# The template message went out while the refresh hangs.
for ((i = 0; i < E2E_WAIT * 2; i++)); do
  [ "$(stats | jq '."total bytes sent" // 0')" -gt 0 ] && break
  sleep 0.5
done
[ "$(stats | jq '."total bytes sent" // 0')" -gt 0 ] || fail "nothing sent while the refresh hangs"
[ -e "$hang" ] && [ "$(grep -c . "$calls")" = 1 ] || fail "the refresh no longer hangs: $(cat "$calls")"

rm "$hang"
[ -f "$root/etc/quorin/firewall/xKFWIpfixC0Ruleset.xml" ] || fail "no ruleset file"
e2e_stop "$daemon_pid" 60
[ "$stop_status" = 0 ] || fail "exit status $stop_status after SIGTERM"
echo "e2e ipfix_refresh: all checks passed"
