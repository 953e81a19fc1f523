#!/usr/bin/env bash
# Start and stop: the daemon, started as /usr/lib/x/pyr-exporter on the sample SmartNIC host with every peer up,
# logs its start-up in order, learns its DPU from the host's provider, starts its eight clients and registers
# with the status source; its signal dispositions are the run loop's; SIGHUP re-reads the level from its own
# configuration file; it never dials the monitoring provider or the transport-node proxy; the IP-reputation
# server announces itself on the gateway at 4096. Then, once per row of the table below, a daemon is started and
# stopped: SIGTERM and SIGINT each end it with status 0 and its stop lines, also while the host peer sends it a
# summation pull every 50 ms over the SmartNIC path, and while the host configuration agent, which the layer-2
# vertical asks on every pull, is stalled (SIGSTOP): the stop gives up on no thread and leaves no sanitizer report,
# whether the agent resumes just after the stop began or only once the daemon has ended.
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

# The host configuration agent: the one of this scenario's own processes that runs pyr-merrow-sim.
agent_binary=$(readlink -f "$build/sim/merrow/pyr-merrow-sim")
agent_socket=$root/var/run/quorin/pyr-merrow/merrow-cli
agent_pid=
for pid in "${pids[@]}"; do
  [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$agent_binary" ] && agent_pid=$pid
done
[ -n "$agent_pid" ] || fail "the host configuration agent is not among the scenario's processes"
# agent_waiting: true while a connection waits at the stalled agent's socket, not yet accepted.
agent_waiting() {
  local pending
  pending=$(ss -xlH | awk -v path="$agent_socket" '$5 == path { print $3; exit }')
  [ "${pending:-0}" -ge 1 ]
}

# The verticals the binary carries: the load-balancer vertical's client is AggSvc-Lb.
clients=(AggSvc-L2-Switching AggSvc-Lb AggSvc-Routing DFWRuleStats FabricStats HostNodeStatusVertical IDPSRuleStats
         TransportNodeStatusVertical)
vertical_count=${#clients[@]}

# Each daemon's records are the syslog's lines after $row_start; run_log holds them once it has stopped.
row_start=0
run_log=$work/run.log
# run_need PATTERN [SECONDS]: waits for a line of the running daemon's records that matches PATTERN.
run_need() {
  local pattern=$1 seconds=${2:-$E2E_WAIT} i
  for ((i = 0; i < seconds * 20; i++)); do
    # Not a pipe: grep -q's early exit could end tail by SIGPIPE, which pipefail takes for a failure.
    grep -qE -- "$pattern" < <(tail -n +"$((row_start + 1))" "$syslog") && return 0
    sleep 0.05
  done
  fail "no record matching '$pattern' of daemon $row within $seconds s"
}
# answered: how many requests the host peer has had answered so far.
answered() { grep -c ': answered ' "$work/mp.out" || true; }

# The start-up, checked once on the first daemon's records.
check_start_up() {
  # main's own records in the order it runs. A start-up thread logs its first line on its own schedule, before
  # or after its starter's "completed" line, so each is waited for and placed only after what precedes its start.
  local order=(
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
  local name
  for name in "${clients[@]}"; do order+=("[StartAllAggClients] AggSvc client[$name] started"); done
  order+=("[StartAllAggClients] SNProxyClientCommon for AggSvc client started")
  run_need '\[Core\]\[KeeldbClientMonitorThread\] keeldb client starting monitor'
  run_need '\[Core\]\[IpReputationDataThread\] Starting IpReputationData server'
  run_need 'Start running cli server'
  run_need 'Successfully registered .+:.+ with StatusSource'
  tail -n +"$((row_start + 1))" "$syslog" > "$run_log"
  e2e_lines_in_order "$run_log" "${order[@]}" || fail "start-up records out of order"
  e2e_lines_in_order "$run_log" "[Core][main] keeldb client is created" \
    "[Core][KeeldbClientMonitorThread] keeldb client starting monitor" ||
    fail "the configuration-database thread started before its holder was made"
  e2e_lines_in_order "$run_log" "Adding $vertical_count verticals" \
    "[Core][IpReputationDataThread] Starting IpReputationData server" ||
    fail "the IP-reputation thread started before the manager was made"
  ! grep -qE 'dfwStats(Init|Start)\(\) failed' "$run_log" || fail "the firewall side did not start"
  local registered
  registered=$(grep -cE 'Successfully registered .+:.+ with StatusSource' "$run_log" || true)
  [ "$registered" = 12 ] || fail "$registered status-source registrations, not 12"

  # The run loop's dispositions: SIGPIPE, SIGUSR2, SIGTSTP and SIGCONT ignored; SIGHUP, SIGINT, SIGUSR1 and
  # SIGTERM caught.
  local ignored caught
  ignored=$(awk '/^SigIgn:/ {print $2}' "/proc/$daemon_pid/status")
  caught=$(awk '/^SigCgt:/ {print $2}' "/proc/$daemon_pid/status")
  (( (0x$ignored & 0xa1800) == 0xa1800 )) || fail "SigIgn $ignored lacks 0xa1800"
  (( (0x$caught & 0x4203) == 0x4203 )) || fail "SigCgt $caught lacks 0x4203"

  # SIGHUP: the level from etc/quorin/<program name>/config.json, the program name being argv[0]'s base name.
  echo '{"logLevel":5}' > "$root/etc/quorin/pyr-exporter/config.json"
  kill -HUP "$daemon_pid"
  run_need 'Changing pyr-exporter log level to debug $'
  rm "$root/etc/quorin/pyr-exporter/config.json"

  # The IP-reputation server joins the gateway at 4096 under its own id.
  e2e_need "$work/gateway4096.out" '^peer ip-reputation$'
}

# Summation pulls for the layer-2 vertical, one every 50 ms, until killed; the host peer sends each when it has
# the answer to the one before (or its wait ran out).
pull_every_50ms() {
  local seq=$1
  while :; do
    printf 'summation:%d:%d\n' "$seq" "$((seq - 1))" >&7
    seq=$((seq + 1))
    sleep 0.05
  done
}

# signal   traffic: how each daemon is stopped, and what comes meanwhile: nothing, pulls, or pulls while the agent
# is stalled and resumed just after the stop began (stalled) or only once the daemon has ended (stalled-through).
rows=(
  "TERM quiet"
  "INT quiet"
  "TERM pulls"
  "TERM stalled"
  "TERM stalled-through"
)
row=0
for entry in "${rows[@]}"; do
  read -r signal traffic <<<"$entry"
  row=$((row + 1))
  row_start=$(wc -l < "$syslog")
  e2e_start_daemon /usr/lib/x/pyr-exporter
  run_need '\[StartAllAggClients\] SNProxyClientCommon for AggSvc client started' 60
  [ "$row" = 1 ] && check_start_up

  pull_pid=
  if [ "$traffic" != quiet ]; then
    before=$(answered)
    pull_every_50ms $((row * 100000)) &
    pull_pid=$!
    pids+=("$pull_pid")
    # The signal comes while pulls are being answered.
    for ((i = 0; i < E2E_WAIT * 20; i++)); do
      [ "$(answered)" -ge $((before + 10)) ] && break
      sleep 0.05
    done
    [ "$(answered)" -ge $((before + 10)) ] || fail "row $row: the pulls over the SmartNIC path were not answered"
  fi

  if [[ $traffic == stalled* ]]; then
    kill -STOP "$agent_pid"
    # The layer-2 vertical's next pull waits on the agent.
    for ((i = 0; i < E2E_WAIT * 20; i++)); do
      agent_waiting && break
      sleep 0.05
    done
    agent_waiting || fail "row $row: no call of the daemon waits at the stalled agent"
    stop_began=$(date +%s%N)
    kill -"$signal" "$daemon_pid"
    if [ "$traffic" = stalled ]; then
      run_need 'Removing AggSvcQenClient for app: AggSvc-L2-Switching'
      kill -CONT "$agent_pid"
    fi
    # A generous bound: the stop itself waits at most the agent's time-out for the layer-2 vertical.
    e2e_exited "$daemon_pid" 60 || fail "row $row: no end within 60 s of SIG$signal with the agent stalled"
    echo "row $row ($traffic): the daemon ended $(( ($(date +%s%N) - stop_began) / 1000000 )) ms after SIG$signal"
    kill -CONT "$agent_pid"
  else
    e2e_stop "$daemon_pid" 60 "$signal"
  fi
  [ -n "$pull_pid" ] && { kill -TERM "$pull_pid" 2>/dev/null || true; }
  [ "$stop_status" = 0 ] || fail "row $row: exit status $stop_status after SIG$signal"
  tail -n +"$((row_start + 1))" "$syslog" > "$run_log"
  stop_lines=("[Start] Start AggServiceMgr" "Stopping $vertical_count AggSvc clients")
  for name in "${clients[@]}"; do stop_lines+=("[StopAllAggClients] AggSvc client[$name] stopped"); done
  stop_lines+=("[Start] Shutting down AggServiceMgr")
  e2e_lines_in_order "$run_log" "${stop_lines[@]}" || fail "row $row: stop records after SIG$signal"
  ! grep -qE 'errorCode="QEN100(52|61|62)"' "$run_log" || fail "row $row: the stop gave up on a receive thread"
  if [ "$traffic" = stalled-through ]; then
    grep -qF "No answer to merrow/lport/status from $agent_socket within" "$run_log" ||
      fail "row $row: the call to the stalled agent did not expire"
  fi
  ! grep -qE 'ERROR: [A-Za-z]+Sanitizer|runtime error:' "$work/daemon.out" || fail "row $row: a sanitizer report"
  # The host peer outlives every daemon it talked to.
  kill -0 "$mp_pid" 2>/dev/null || fail "row $row: the host peer ended"
done

for pid in "${listener_pids[@]}"; do kill -TERM "$pid"; done
for port in 9100 9004; do
  e2e_need "$work/accepts-$port" '^[0-9]+$' 10
  [ "$(cat "$work/accepts-$port")" = 0 ] || fail "127.0.0.1:$port accepted $(cat "$work/accepts-$port") connection(s)"
done
echo "e2e start_stop: all checks passed"
