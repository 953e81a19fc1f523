#!/usr/bin/env bash
# A collector that goes away for 20 s while the daemon exports to it every poll: the datagrams it refuses fail the daemon's
# later sends (counted by get/ipfixstats and logged), and once it is back the first data it receives decodes, as
# the template set comes before it. What the collector received becomes a capture (text2pcap), read with tshark's
# IPFIX dissector, which decodes a data set only after the template that describes it.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
e2e_enter "$0" "$@"

collector=$source_dir/tests/e2e/udp_collector.py
# The sample's profile with an active timeout of 0: its active flows go out at every poll, so data keeps coming.
profile=$(cd "$source_dir" && printf '%s' "uuid { hi: 522059777 lo: 0 } active_timeout: 0 observation_domain_id: 101
  priority: 5 collector_config_uuid { hi: 470697785 lo: 0 } apply_to_all: true" |
  protoc --encode=quorin.pyr.firewall.LcpIpfixDfwConfigMsg proto/firewall.proto | od -An -v -tx1 | tr -d ' \n')
tables=$root/keeldb/tables.json
jq --arg hex "$profile" '(.vdbs[].objects[] | select(.id == "ipfix-all")).hex = $hex' "$tables" > "$work/tables.json"
mv "$work/tables.json" "$tables"
e2e_start_peers
e2e_start before python3 "$collector" 127.0.0.1 4739 "$work/before.hex"
before_pid=$last_pid
e2e_need "$work/before.out" '^ready$'
e2e_start_daemon
e2e_daemon_ready

stats() { e2e_ctl get/ipfixstats | jq -c '[."collector config"[].collectors[] | select(.port == 4739)] | first'; }
# decode FILE: one line per datagram the collector received: its set ids, template ids and source addresses.
decode() {
  [ -s "$1" ] || return 0
  text2pcap -q -u 40000,4739 "$1" "$1.pcap" > /dev/null 2>&1 || return 0
  tshark -n -r "$1.pcap" -d "udp.port==4739,cflow" -T fields -E separator='|' -E occurrence=a -E aggregator=, \
    -e cflow.flowset_id -e cflow.template_id -e cflow.srcaddr 2> /dev/null || true
}
# The first datagram that holds a data set (set id 256 and up).
first_data() { awk -F'|' '{ n = split($1, s, ","); for (i = 1; i <= n; i++) if (s[i] >= 256) { print; exit } }'; }
# wait_data FILE: the first datagram with data that the collector of FILE received, within 120 s.
wait_data() {
  local i line=
  for ((i = 0; i < 240; i++)); do
    line=$(decode "$1" | first_data)
    [ -n "$line" ] && break
    sleep 0.5
  done
  printf '%s' "$line"
}

line=$(wait_data "$work/before.hex")
[ -n "$(cut -sd'|' -f3 <<< "$line")" ] || fail "the collector decoded no data before its outage: '$line'"
errors=$(stats | jq '."send error counts"')

# Down for 20 s while the daemon goes on exporting to it.
e2e_stop "$before_pid"
down=$SECONDS
sequence=$(stats | jq '."sequence number"')
while ((SECONDS - down < 20)); do sleep 0.5; done
for ((i = 0; i < E2E_WAIT * 2; i++)); do
  [ "$(stats | jq '."sequence number"')" -gt "$sequence" ] && break
  sleep 0.5
done
[ "$(stats | jq '."sequence number"')" -gt "$sequence" ] || fail "no data sent while the collector was down"

e2e_start after python3 "$collector" 127.0.0.1 4739 "$work/after.hex"
after_pid=$last_pid
e2e_need "$work/after.out" '^ready$'
line=$(wait_data "$work/after.hex")
[ -n "$line" ] || fail "the collector received no data within 120 s of its return"
received=$(decode "$work/after.hex")
[ "$(head -n 1 <<< "$received" | cut -d'|' -f2)" = "294,295" ] ||
  fail "the first datagram after the collector's return is not the template set: $(head -n 3 <<< "$received")"
[ -n "$(cut -sd'|' -f3 <<< "$line")" ] || fail "the first data after the collector's return does not decode: '$line'"

# The refusals were seen: counted and logged.
[ "$(stats | jq '."send error counts"')" -gt "$errors" ] || fail "no send error counted while the collector was down"
e2e_need "$syslog" 'ipfix:Failed to send to 127\.0\.0\.1 for msg\(len=[0-9]+\), error: Connection refused'

e2e_stop "$after_pid"
e2e_stop "$daemon_pid" 60
[ "$stop_status" = 0 ] || fail "exit status $stop_status after SIGTERM"
echo "e2e collector_outage: all checks passed"
