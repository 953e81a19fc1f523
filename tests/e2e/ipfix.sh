#!/usr/bin/env bash
# IPFIX: the sample configuration database names a collector at 127.0.0.1:4739 and a profile for every vif; the
# daemon's poll cycles export the sample host's flows there. tshark, capturing lo, decodes a template set with
# templates 294 then 295 and data records of the sample flows (addresses, ports, firewall event), sequence
# numbers that add up and no malformed packet; nfdump reads the same flows from nfcapd's file; the command
# socket's get/ipfixstats counts what was sent.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
e2e_enter "$0" "$@"
e2e_start_peers

capture=$work/ipfix.pcapng
e2e_start tshark tshark -n -i lo -f "udp dst port 4739" -w "$capture"
tshark_pid=$last_pid
e2e_need "$work/tshark.out" 'Capture started'
mkdir "$work/flows"
e2e_start nfcapd nfcapd -w "$work/flows" -p 4739 -b 127.0.0.1 -t 3600
nfcapd_pid=$last_pid
for ((i = 0; i < E2E_WAIT * 20; i++)); do grep -q ':1283 ' /proc/net/udp 2>/dev/null && break; sleep 0.05; done
grep -q ':1283 ' /proc/net/udp || fail "nfcapd does not listen on 4739"

e2e_start_daemon
e2e_daemon_ready

# The collector's own figures: the next sequence number is the number of data records sent.
stats() { e2e_ctl get/ipfixstats | jq -c '[."collector config"[].collectors[] | select(.port == 4739)] | first'; }
sent=
for ((i = 0; i < 120; i++)); do
  sent=$(stats)
  [ "$(jq '."sequence number" // 0' <<< "$sent")" -gt 0 ] && break
  sleep 0.5
done
[ "$(jq '."sequence number" // 0' <<< "$sent")" -gt 0 ] || fail "nothing exported within 60 s: $sent"
kill -INT "$tshark_pid"
e2e_exited "$tshark_pid" 10 || fail "tshark did not stop"
again=$(stats)

decoded=$(tshark -n -r "$capture" -d udp.port==4739,cflow -T fields -E separator='|' -E occurrence=a \
  -E aggregator=, -e cflow.od_id -e cflow.sequence -e cflow.template_id -e cflow.srcaddr -e cflow.dstaddr \
  -e cflow.srcport -e cflow.dstport -e cflow.firewall_event -e udp.length)
[ -n "$decoded" ] || fail "tshark decoded nothing"
malformed=$(tshark -n -r "$capture" -d udp.port==4739,cflow -Y _ws.malformed | wc -l)
[ "$malformed" = 0 ] || fail "$malformed malformed packets"

# The first message is the template set: 294 (IPv4) before 295 (IPv6).
first=$(head -n 1 <<< "$decoded")
[ "$(cut -d'|' -f3 <<< "$first")" = "294,295" ] || fail "first message: $first"
# Each message's sequence number is the count of data records sent before it, per observation domain.
declare -A next=()
records=0 bytes=0
while IFS='|' read -r domain sequence templates sources destinations sports dports events length; do
  count=0
  [ -n "$sources" ] && count=$(tr ',' '\n' <<< "$sources" | wc -l)
  [ "$sequence" = "${next[$domain]:-0}" ] || fail "domain $domain: sequence $sequence, expected ${next[$domain]:-0}"
  next[$domain]=$((sequence + count))
  records=$((records + count))
  bytes=$((bytes + length - 8))
done <<< "$decoded"
addresses=$(cut -d'|' -f4,5 <<< "$decoded" | tr ',|' '\n\n' | sort -u)
ports=$(cut -d'|' -f6,7 <<< "$decoded" | tr ',|' '\n\n' | sort -u)
events=$(cut -d'|' -f8 <<< "$decoded" | tr ',' '\n' | sed '/^$/d' | sort -u | tr '\n' ' ')
# The sample host's active flows of its two filters.
for address in 10.10.1.5 10.10.2.7 203.0.113.66; do grep -qxF "$address" <<< "$addresses" || fail "no flow of $address"; done
for port in 41522 443 51000 22; do grep -qxF "$port" <<< "$ports" || fail "no flow with port $port"; done
[ -n "$events" ] || fail "no firewall event in the data records"

# The collector's figures match the capture (taken before or after tshark stopped, whichever it saw last).
match=0
for figures in "$sent" "$again"; do
  [ "$(jq '."sequence number"' <<< "$figures")" = "$records" ] && [ "$(jq '."total bytes sent"' <<< "$figures")" = "$bytes" ] &&
    match=1
done
[ "$match" = 1 ] || fail "get/ipfixstats $sent / $again against $records records, $bytes bytes captured"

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
