#!/usr/bin/env bash
# IPFIX: the sample configuration database names a collector at 127.0.0.1:4739 and a profile for every vif; the
# daemon's poll cycles export the sample host's flows there. tshark, capturing lo, decodes a template set with
# templates 294 then 295 and data records of the sample flows (addresses, ports, firewall event), sequence
# numbers that add up and no malformed packet; nfdump reads the same flows from nfcapd's file; the command
# socket's get/ipfixstats counts what was sent. A second collector of the same configuration, at 198.51.100.1:4740,
# has no route when the daemon first sends it the templates; once its address comes up and a collector listens
# there, it too gets the template set before the first data it receives, and decodes that data.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
e2e_enter "$0" "$@"
# The daemon exports data a minute after its start, at its own pace; its start, that minute and the checks fit well
# within ctest's 180 s, whatever the waits' own bounds add up to.
e2e_budget 150

late=198.51.100.1
# 198.51.100.1 is 3325256705; the configuration's uuid is the sample's own.
collectors=$(cd "$source_dir" && printf '%s' "uuid { hi: 470697785 lo: 0 }
  collectors { address { ipv4: 2130706433 } port: 4739 } collectors { address { ipv4: 3325256705 } port: 4740 }" |
  protoc --encode=quorin.pyr.firewall.LcpIpfixCollectorConfigMsg proto/firewall.proto | od -An -v -tx1 | tr -d ' \n')
tables=$root/keeldb/tables.json
jq --arg hex "$collectors" '(.vdbs[].objects[] | select(.id == "collector-4739")).hex = $hex' "$tables" \
  > "$work/tables.json"
mv "$work/tables.json" "$tables"
e2e_start_peers

capture=$work/ipfix.pcapng
e2e_start tshark tshark -n -i lo -f "udp dst port 4739" -w "$capture"
tshark_pid=$last_pid
e2e_need "$work/tshark.out" 'Capture started'
mkdir "$work/flows"
e2e_start nfcapd nfcapd -w "$work/flows" -p 4739 -b 127.0.0.1 -t 3600
nfcapd_pid=$last_pid
limit=$((SECONDS + $(e2e_bound "$E2E_WAIT")))
while ((SECONDS < limit)); do grep -q ':1283 ' /proc/net/udp 2>/dev/null && break; sleep 0.05; done
grep -q ':1283 ' /proc/net/udp || fail "nfcapd does not listen on 4739"

e2e_start_daemon
e2e_daemon_ready

# The late collector comes up only once the daemon has failed to send it the templates.
e2e_need "$syslog" "ipfix:Failed to send to $late for msg" 120
ip addr add "$late/32" dev lo
# It listens: what it refused would fail the daemon's later sends to it.
e2e_start late python3 "$source_dir/tests/e2e/udp_collector.py" "$late" 4740 "$work/late.hex"
e2e_need "$work/late.out" '^ready$'
late_capture=$work/late.pcapng
e2e_start tshark_late tshark -n -i lo -f "udp dst port 4740" -w "$late_capture"
late_pid=$last_pid
e2e_need "$work/tshark_late.out" 'Capture started'

# decode FILE PORT: one line per message; tshark reads what the capture holds so far.
decode() {
  tshark -n -r "$1" -d "udp.port==$2,cflow" -T fields -E separator='|' -E occurrence=a -E aggregator=, \
    -e cflow.od_id -e cflow.sequence -e cflow.template_id -e cflow.srcaddr -e cflow.dstaddr -e cflow.srcport \
    -e cflow.dstport -e cflow.firewall_event -e udp.length 2> /dev/null || true
}
# totals LINES: the data records and the bytes (UDP payload) of the decoded messages.
totals() {
  awk -F'|' '{ if ($4 != "") records += split($4, a, ","); bytes += $9 - 8 } END { print records + 0, bytes + 0 }'
}

# The collector's own figures: the next sequence number is the number of data records sent. tshark stops only
# once its capture holds exactly what the daemon reports as sent, data included.
stats() { e2e_ctl get/ipfixstats | jq -c '[."collector config"[].collectors[] | select(.port == 4739)] | first'; }
sent= held=
limit=$((SECONDS + $(e2e_bound 120)))
while ((SECONDS < limit)); do
  sent=$(stats)
  if [ "$(jq '."sequence number" // 0' <<< "$sent")" -gt 0 ]; then
    held=$(decode "$capture" 4739 | totals)
    [ "$held" = "$(jq -r '"\(."sequence number") \(."total bytes sent")"' <<< "$sent")" ] && break
  fi
  sleep 0.5
done
[ "$(jq '."sequence number" // 0' <<< "$sent")" -gt 0 ] || fail "nothing exported $SECONDS s into the scenario: $sent"
[ "$held" = "$(jq -r '"\(."sequence number") \(."total bytes sent")"' <<< "$sent")" ] ||
  fail "get/ipfixstats $sent against $held (records, bytes) captured"
kill -INT "$tshark_pid"
e2e_exited "$tshark_pid" 10 || fail "tshark did not stop"
# has_flows FILE PORT: true once the capture holds data records of each of the sample host's flows.
has_flows() {
  local addresses address
  addresses=$(decode "$1" "$2" | cut -d'|' -f4,5 | tr ',|' '\n\n' | sort -u)
  for address in 10.10.1.5 10.10.2.7 203.0.113.66; do grep -qxF "$address" <<< "$addresses" || return 1; done
}
limit=$((SECONDS + $(e2e_bound 120)))
while ((SECONDS < limit)); do
  has_flows "$late_capture" 4740 && break
  sleep 0.5
done
kill -INT "$late_pid"
e2e_exited "$late_pid" 10 || fail "tshark of the late collector did not stop"

decoded=$(decode "$capture" 4739)
[ -n "$decoded" ] || fail "tshark decoded nothing"
malformed=$(tshark -n -r "$capture" -d udp.port==4739,cflow -Y _ws.malformed | wc -l)
[ "$malformed" = 0 ] || fail "$malformed malformed packets"

# The first message is the template set: 294 (IPv4) before 295 (IPv6).
first=$(head -n 1 <<< "$decoded")
[ "$(cut -d'|' -f3 <<< "$first")" = "294,295" ] || fail "first message: $first"
# Each message's sequence number is the count of data records sent before it, per observation domain.
declare -A next=()
while IFS='|' read -r domain sequence templates sources destinations sports dports events length; do
  count=0
  [ -n "$sources" ] && count=$(tr ',' '\n' <<< "$sources" | wc -l)
  [ "$sequence" = "${next[$domain]:-0}" ] || fail "domain $domain: sequence $sequence, expected ${next[$domain]:-0}"
  next[$domain]=$((sequence + count))
done <<< "$decoded"
addresses=$(cut -d'|' -f4,5 <<< "$decoded" | tr ',|' '\n\n' | sort -u)
ports=$(cut -d'|' -f6,7 <<< "$decoded" | tr ',|' '\n\n' | sort -u)
events=$(cut -d'|' -f8 <<< "$decoded" | tr ',' '\n' | sed '/^$/d' | sort -u | tr '\n' ' ')
# The sample host's active flows of its two filters.
for address in 10.10.1.5 10.10.2.7 203.0.113.66; do grep -qxF "$address" <<< "$addresses" || fail "no flow of $address"; done
for port in 41522 443 51000 22; do grep -qxF "$port" <<< "$ports" || fail "no flow with port $port"; done
[ -n "$events" ] || fail "no firewall event in the data records"

# The late collector: the template set first, then data it decodes.
late_decoded=$(decode "$late_capture" 4740)
late_first=$(head -n 1 <<< "$late_decoded")
[ "$(cut -d'|' -f3 <<< "$late_first")" = "294,295" ] || fail "late collector's first message: $late_first"
has_flows "$late_capture" 4740 || fail "late collector: not every flow decoded: $late_decoded"
malformed=$(tshark -n -r "$late_capture" -d udp.port==4740,cflow -Y _ws.malformed | wc -l)
[ "$malformed" = 0 ] || fail "late collector: $malformed malformed packets"

# nfcapd stored the same flows: it writes its file when it stops.
e2e_stop "$nfcapd_pid" 20
[ "$stop_status" = 0 ] || fail "nfcapd exit status $stop_status"
flows=$(nfdump -R "$work/flows" -q -N -o "fmt:%sa %sp %da %dp")
for flow in "10.10.1.5 41522 10.10.2.7 443" "203.0.113.66 51000 10.10.1.5 22"; do
  grep -qE "^ *${flow// / +}$" <<< "$flows" || fail "nfdump lacks $flow: $flows"
done

e2e_stop "$daemon_pid" 60
[ "$stop_status" = 0 ] || fail "exit status $stop_status after SIGTERM"
echo "e2e ipfix: all checks passed"
