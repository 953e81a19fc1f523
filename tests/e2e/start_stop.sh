#!/usr/bin/env bash
# Start and stop: the daemon, started as /usr/lib/x/pyr-exporter on the sample SmartNIC host with every peer up,
# logs its start-up in order, learns its DPU from the host's provider, starts its eight clients and registers
# with the status source; its signal dispositions are the run loop's; SIGHUP re-reads the level from its own
# configuration file; it never dials the monitoring provider or the transport-node proxy; the IP-reputation
# server announces itself on the gateway at 4096; SIGTERM ends it with status 0 and its stop lines.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
e2e_enter "$0" "$@"

# Nothing may dial 9100 or 9004 on a SmartNIC: listeners that count what they accept stand there.
count_accepts() {
  python3 "$(dirname "$0")/accept_counter.py" "$1" "$work/accepts-$1" > "$work/listener-$1.out" 2>&1 &
  pids+=($!)
  listener_pids+=($!)
}
listener_pids=()
count_accepts 9100
count_accepts 9004
e2e_need "$work/listener-9100.out" '^ready$'
e2e_need "$work/listener-9004.out" '^ready$'
e2e_start_peers --no-monitoring
e2e_start_daemon /usr/lib/x/pyr-exporter
e2e_daemon_ready

# The verticals the binary carries: the load-balancer vertical's client is AggSvc-Lb.
clients=(AggSvc-L2-Switching AggSvc-Lb AggSvc-Routing DFWRuleStats FabricStats HostNodeStatusVertical IDPSRuleStats
         TransportNodeStatusVertical)
vertical_count=${#clients[@]}

# main's own records in the order it runs, with the threads' lines anywhere after their starters.
order=(
  "[Core][main] keeldb client is created"
  "[Core][StartKeeldbClientMonitor] Launching exporter keeldb client monitor thread completed."
  "dfwRegisterCLI called"
  "[Core][StartExporterCommonCli] Launching exporter common CLI thread completed."
  "AlarmManager: creating instance"
  "[HyvHostNodeStatusVertical][Init] Retrieved snId $sn_uuid, snicAlias dpu-sample from AlarmsProvider"
  "Adding $vertical_count verticals"
  "[Core][StartIpReputationDataServer] Launching exporter ip reputation server thread completed."
  "[Start] Start AggServiceMgr"
)
for name in "${clients[@]}"; do order+=("[StartAllAggClients] AggSvc client[$name] started"); done
order+=("[StartAllAggClients] SNProxyClientCommon for AggSvc client started")
e2e_lines_in_order "$syslog" "${order[@]}" || fail "start-up records out of order"
e2e_lines_in_order "$syslog" "[Core][StartKeeldbClientMonitor]" "[Core][KeeldbClientMonitorThread] keeldb client starting monitor" ||
  fail "the configuration-database thread did not start"
e2e_lines_in_order "$syslog" "[Core][StartIpReputationDataServer]" "[Core][IpReputationDataThread] Starting IpReputationData server" ||
  fail "the IP-reputation thread did not start"
grep -qF "Start running cli server" "$syslog" || fail "the command-socket thread did not run"
! grep -qE 'dfwStats(Init|Start)\(\) failed' "$syslog" || fail "the firewall side did not start"
registered=$(grep -cE 'Successfully registered .+:.+ with StatusSource' "$syslog" || true)
[ "$registered" = 12 ] || fail "$registered status-source registrations, not 12"

# The run loop's dispositions: SIGPIPE, SIGUSR2, SIGTSTP and SIGCONT ignored; SIGHUP, SIGINT, SIGUSR1 and SIGTERM
# caught.
ignored=$(awk '/^SigIgn:/ {print $2}' "/proc/$daemon_pid/status")
caught=$(awk '/^SigCgt:/ {print $2}' "/proc/$daemon_pid/status")
(( (0x$ignored & 0xa1800) == 0xa1800 )) || fail "SigIgn $ignored lacks 0xa1800"
(( (0x$caught & 0x4203) == 0x4203 )) || fail "SigCgt $caught lacks 0x4203"

# SIGHUP: the level from etc/quorin/<program name>/config.json, the program name being argv[0]'s base name.
echo '{"logLevel":5}' > "$root/etc/quorin/pyr-exporter/config.json"
kill -HUP "$daemon_pid"
e2e_need "$syslog" 'Changing pyr-exporter log level to debug $'

# The IP-reputation server joins the gateway at 4096 under its own id.
e2e_need "$work/gateway4096.out" '^peer ip-reputation$'

e2e_stop "$daemon_pid" 60
[ "$stop_status" = 0 ] || fail "exit status $stop_status after SIGTERM"
stop_lines=("Stopping $vertical_count AggSvc clients")
for name in "${clients[@]}"; do stop_lines+=("[StopAllAggClients] AggSvc client[$name] stopped"); done
stop_lines+=("[Start] Shutting down AggServiceMgr")
e2e_lines_in_order "$syslog" "[Start] Start AggServiceMgr" "${stop_lines[@]}" || fail "stop records"

for pid in "${listener_pids[@]}"; do kill -TERM "$pid"; done
for port in 9100 9004; do
  e2e_need "$work/accepts-$port" '^[0-9]+$' 10
  [ "$(cat "$work/accepts-$port")" = 0 ] || fail "127.0.0.1:$port accepted $(cat "$work/accepts-$port") connection(s)"
done
echo "e2e start_stop: all checks passed"
