#!/usr/bin/env bash
# Kafka: the operator points the built-in flow-analytics configuration at the mock cluster (the sample host sets
# the built-in broker CA empty, so the producer speaks plain text, all the mock brokers speak); the host type and
# uuid come from the sample configuration database; once the poll cycles have collected the sample flows, a mask
# change forces an export under the old mask; kcat reads the record from "raw_flow", protoc shows a
# FlowRecordLumoMsg with the host uuid and the sample flows, and get/lorixstats counts it. SIGTERM with messages held
# by a stopped broker logs each of them.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
e2e_enter "$0" "$@"
e2e_start_all


e2e_expect '{"PYR Lorix configuration":"successful"}' "$(e2e_ctl set/lorixcfg default "$bootstrap" | jq -c .)" \
  "set/lorixcfg default"
stats=$(e2e_ctl get/lorixstats)
e2e_expect "$host_uuid" "$(jq -r .lorixHostUuid <<< "$stats")" "host uuid from the transport-node configuration"
# A transport node of type 7 (hypervisor host) is a flow-analytics host of type 1.
e2e_expect 1 "$(jq -r .lorixHostType <<< "$stats")" "host type from the transport-node configuration"
e2e_expect "$bootstrap" "$(jq -r .lorixBroker <<< "$stats")" "broker"

# The poll cycles (every 10 s) hand the sample host's flows to the aggregator.
for ((i = 0; i < E2E_WAIT * 2; i++)); do
  # The reply read whole first: in a pipe, grep -q's early exit could end ovs-appctl by SIGPIPE, which pipefail
  # takes for a failure.
  grep -qF 10.10.1.5 <<< "$(e2e_ctl get/lorixflows 2>/dev/null)" && break
  sleep 0.5
done
flows=$(e2e_ctl get/lorixflows) || fail "get/lorixflows: $flows"
grep -qF 10.10.1.5 <<< "$flows" || fail "no sample flow collected: $flows"

e2e_expect '{"PYR Lorix aggregation mask config":"successful"}' "$(e2e_ctl set/lorixmasks si,sp | jq -c .)" \
  "set/lorixmasks"
record=$work/raw_flow-0.bin
timeout "$E2E_WAIT" kcat -q -b "$bootstrap" -C -t raw_flow -o 0 -c 1 -f '%s' > "$record" || fail "kcat read nothing"
decoded=$(e2e_decode quorin.pyr.lumo.FlowRecordLumoMsg lumo.proto "$record") || fail "the record does not decode"
grep -qF "host_uuid: \"$host_uuid\"" <<< "$decoded" || fail "record without the host uuid: $decoded"
# The sample host's first filter: its VM, its vif and the rule of its flows.
for fact in 'vm_uuid: "421c5b7e-8f2a-3b4c-5d6e-7f8091a2b3c4"' 'vif_id: "6f1d2c3b-4a59-4e68-9d7c-8b6a5f4e3d21"' \
            'rule_id: 1001'; do
  grep -qF "$fact" <<< "$decoded" || fail "record without $fact: $decoded"
done

# Every message on the topic was counted by the producer (read afterwards, so later exports only add to it).
on_topic=$(timeout "$E2E_WAIT" kcat -q -b "$bootstrap" -C -t raw_flow -o 0 -e -f 'message\n' | grep -c '^message$' || true)
sent=$(e2e_ctl get/lorixstats | jq '[.lorixStats[] | select(.topic == "raw_flow")][0].msgs_sent')
[ "$on_topic" -ge 1 ] && [ "$sent" -ge "$on_topic" ] || fail "get/lorixstats counts $sent of $on_topic raw_flow messages"

# SIGTERM while the producer holds messages: with the broker stopped, the next mask change's export stays in flight;
# the stop after the run loop delivers each held message or logs it as a failed delivery before the process ends.
kill -STOP "$kafka_pid"
e2e_expect '{"PYR Lorix aggregation mask config":"successful"}' "$(e2e_ctl set/lorixmasks di,dp | jq -c .)" \
  "set/lorixmasks with the broker stopped"
held=0
for ((i = 0; i < E2E_WAIT * 2; i++)); do
  held=$(e2e_ctl get/lorixstats ack |
         jq '[.lorixStats[] | select(.topic == "raw_flow")][0] | .total_sent - .total_acked')
  [ "$held" -gt 0 ] && break
  sleep 0.5
done
[ "$held" -gt 0 ] || fail "no message held with the broker stopped"
# A delivery whose report was still to come is logged at the verbose level.
e2e_expect '{"Set log level":"successful"}' "$(e2e_ctl set/loglevel verbose | jq -c .)" "set/loglevel verbose"
mark=$(wc -l < "$syslog")
e2e_stop "$daemon_pid" 60
kill -CONT "$kafka_pid"
[ "$stop_status" = 0 ] || fail "exit status $stop_status after SIGTERM"
e2e_syslog_settled
reported=$(tail -n +$((mark + 1)) "$syslog" | grep -cE 'pyrlorix:Kafka message (delivered \(topic |delivery failed, error: )' || true)
[ "$reported" -ge "$held" ] || fail "$reported of the $held messages held at SIGTERM delivered or logged as failed"
echo "e2e kafka: all checks passed"
