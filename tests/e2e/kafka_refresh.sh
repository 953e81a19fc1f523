#!/usr/bin/env bash
# A host-firewall refresh that hangs while flow analytics is configured: the sample host's bin/hyvcli does not
# return while its hang file exists. The broker configuration asks for its ruleset and is answered at once; while
# the refresh hangs the command socket answers get/lorixstats and get/loglevel, and the export reaches the
# broker. The stop does not wait for the hung refresh.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
e2e_enter "$0" "$@"

hang=$root/var/run/hyvcli.hang
calls=$root/var/log/hyvcli.calls
mkdir -p "$root/var/run"
touch "$hang"
e2e_start_all

e2e_expect '{"PYR Lorix configuration":"successful"}' "$(e2e_ctl set/lorixcfg default "$bootstrap" | jq -c .)" \
  "set/lorixcfg default while the refresh hangs"
e2e_need "$calls" '^network firewall refresh$'
e2e_ctl get/loglevel > "$work/loglevel.json" 2>&1 &
loglevel_pid=$!
e2e_ctl get/lorixstats > "$work/lorixstats.json" 2>&1 &
stats_pid=$!
wait "$loglevel_pid" || fail "get/loglevel while the refresh hangs: $(cat "$work/loglevel.json")"
wait "$stats_pid" || fail "get/lorixstats while the refresh hangs: $(cat "$work/lorixstats.json")"
e2e_expect '{"Logging level":"info"}' "$(jq -c . "$work/loglevel.json")" "get/loglevel"
e2e_expect "$bootstrap" "$(jq -r .lorixBroker "$work/lorixstats.json")" "get/lorixstats broker"

# The export goes on: once the poll cycles have collected the sample flows, a mask change forces an export.
for ((i = 0; i < E2E_WAIT * 2; i++)); do
  grep -qF 10.10.1.5 <<< "$(e2e_ctl get/lorixflows 2>/dev/null)" && break
  sleep 0.5
done
e2e_expect '{"PYR Lorix aggregation mask config":"successful"}' "$(e2e_ctl set/lorixmasks si,sp | jq -c .)" \
  "set/lorixmasks while the refresh hangs"
timeout "$E2E_WAIT" kcat -q -b "$bootstrap" -C -t raw_flow -o 0 -c 1 -f '%s' > "$work/raw_flow-0.bin" ||
  fail "kcat read nothing while the refresh hangs"
[ -s "$work/raw_flow-0.bin" ] || fail "an empty record"
[ -e "$hang" ] || fail "the hang ended early"

e2e_stop "$daemon_pid" 60
[ "$stop_status" = 0 ] || fail "exit status $stop_status after SIGTERM while the refresh hangs"
rm "$hang"
echo "e2e kafka_refresh: all checks passed"
