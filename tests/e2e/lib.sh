# The end-to-end scenarios' common part, sourced by each scenario script. A scenario runs the real pyr-exporter on
# a copy of the sample SmartNIC host, in a user, network, mount and pid namespace of its own: the fixed loopback
# ports of the daemon and its peers are private, and a tmpfs over /dev (with null, zero, random, urandom, full,
# tty, pts, shm and the fd links put back) gives it a /dev/log served by an rsyslogd of the scenario's own, which
# writes every record to the scenario's file. The scenario's shell is the namespace's first process and sees only
# the scenario's processes in /proc; when it ends, the kernel ends whatever is left in the namespace. Every peer is
# started by the scenario and signalled by its PID only while it is a running child of the scenario's shell (a pid
# once reaped is dropped from the list); every wait is bounded; the work directory is removed at the end.
#
# Every process the scenario starts writes its sanitizer reports to files in $work/sanitizer (log_path in
# ASAN_OPTIONS, UBSAN_OPTIONS and TSAN_OPTIONS): a scenario with any such report fails, whatever the exit
# statuses, and prints the reports.
#
#   source lib.sh; e2e_enter "$0" "$@"   (arguments: BUILD_DIR SOURCE_DIR)

E2E_WAIT=${E2E_WAIT:-30}   # seconds any one fact may take to appear

# e2e_budget SECONDS: from now on no wait of the scenario runs past SECONDS after its start: a scenario whose own
# bounds add up past its time-out stays within it, and a fact that does not come in time fails it as its own bound
# would. Without a budget each wait has only its own bound.
e2e_budget() {
  e2e_until=$1
}

# e2e_bound SECONDS: SECONDS, or what is left of the scenario's budget when that is less.
e2e_bound() {
  local seconds=$1 left
  if [ -n "${e2e_until:-}" ]; then
    left=$((e2e_until - SECONDS))
    ((left < 0)) && left=0
    ((left < seconds)) && seconds=$left
  fi
  echo "$seconds"
}

e2e_enter() {
  local script=$1
  shift
  if [ "${PYR_E2E_NS:-}" != 1 ]; then
    # --kill-child: should unshare be killed (a test time-out), the scenario is told to end and clean up.
    exec unshare -rnm --pid --fork --mount-proc --kill-child=TERM env PYR_E2E_NS=1 bash "$script" "$@"
  fi
  build=$1
  source_dir=$2
  [ -d "$build" ] && [ -d "$source_dir" ] || { echo "usage: $script BUILD_DIR SOURCE_DIR" >&2; exit 2; }
  # The first process of a pid namespace of its own, or the scenario could signal processes not its own.
  [ "$$" = 1 ] || { echo "FAIL: $script does not run in a pid namespace of its own" >&2; exit 2; }
  ip link set lo up
  # librdkafka reaches the mock brokers through their advertised name; a second loopback address keeps it apart.
  ip addr add 127.0.0.2/8 dev lo 2>/dev/null || true
  # A root short enough for the command socket's path to fit a Unix socket address.
  work=$(mktemp -d /tmp/pyr-e2e.XXXXXX)
  pids=()
  trap e2e_cleanup EXIT
  trap 'exit 143' TERM INT
  e2e_sanitizer_logs
  e2e_private_dev
  root=$work/root
  cp -r "$source_dir/sim/hosts/smartnic" "$root"
  sample_host=$root/etc/pyr-sim/host.json
  host_uuid=$(jq -r .smartNic.hostUuid "$sample_host")
  sn_uuid=$(jq -r .smartNic.smartNicUuid "$sample_host")
  socket=$root/var/run/quorin/exporter/common-exporter-cli
  # Directories of the host that the daemon writes into: the command socket's, the IPFIX clean-up script's and
  # the firewall ruleset files'.
  mkdir -p "$root/var/run/quorin/exporter" "$root/tmp" "$root/etc/quorin/firewall" "$work/out"
  e2e_syslog
}

e2e_cleanup() {
  local status=$?
  local pid running
  running=" $(jobs -rp | tr '\n' ' ') "
  for pid in "${pids[@]}"; do
    [[ $running == *" $pid "* ]] && { kill -KILL "$pid" 2>/dev/null || true; }
  done
  wait 2>/dev/null || true
  e2e_no_sanitizer_report || status=1
  # E2E_KEEP=DIR keeps a copy of the scenario's files for a look afterwards.
  [ -n "${E2E_KEEP:-}" ] && [ -n "${work:-}" ] && cp -r "$work/." "$E2E_KEEP/" 2>/dev/null
  [ -n "${work:-}" ] && rm -rf "$work"
  exit $status
}

# Sanitizer reports go to $work/sanitizer/report.<pid>, the options given from outside kept.
e2e_sanitizer_logs() {
  sanitizer_dir=$work/sanitizer
  mkdir -p "$sanitizer_dir"
  local log=log_path=$sanitizer_dir/report
  export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}$log
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:+$UBSAN_OPTIONS:}$log
  export TSAN_OPTIONS=${TSAN_OPTIONS:+$TSAN_OPTIONS:}$log
}

# e2e_no_sanitizer_report: true when no process of the scenario made a sanitizer report; otherwise prints them.
# UndefinedBehaviorSanitizer beside AddressSanitizer in a GCC build writes to standard error whatever its
# log_path, so the outputs of the processes ($work/*.out) are searched for its reports as well.
e2e_no_sanitizer_report() {
  local report none=0
  for report in "${sanitizer_dir:-/nonexistent}"/*; do
    [ -e "$report" ] || continue
    echo "FAIL: sanitizer report $report"
    cat "$report"
    none=1
  done
  for report in "${work:-/nonexistent}"/*.out; do
    [ -e "$report" ] || continue
    grep -qE '^[^ ]+:[0-9]+:[0-9]+: runtime error: ' "$report" || continue
    echo "FAIL: sanitizer report in ${report##*/}"
    grep -E -A 30 '^[^ ]+:[0-9]+:[0-9]+: runtime error: ' "$report"
    none=1
  done
  return $none
}

# e2e_running PID: true while PID is a child of this shell that has not ended. Only such a pid is signalled: the
# pid of a child that has ended may belong to another process by now.
e2e_running() {
  local running
  running=" $(jobs -rp | tr '\n' ' ') "
  [[ $running == *" $1 "* ]]
}

# e2e_forget PID: drops PID from the list of the scenario's processes, once it has been reaped.
e2e_forget() {
  local i
  for i in "${!pids[@]}"; do
    [ "${pids[i]}" = "$1" ] && unset 'pids[i]'
  done
  pids=("${pids[@]}")
}

fail() {
  echo "FAIL: $*"
  local f
  for f in "$work"/*.out "$work/syslog"; do
    [ -f "$f" ] || continue
    echo "--- ${f##*/} (last 60 lines)"
    tail -n 60 "$f"
  done
  exit 1
}

e2e_private_dev() {
  mount --make-rprivate /
  mkdir "$work/dev"
  mount --rbind /dev "$work/dev"
  mount -t tmpfs -o mode=755,nosuid tmpfs /dev
  local node
  for node in null zero random urandom full tty; do
    touch "/dev/$node"
    mount --bind "$work/dev/$node" "/dev/$node"
  done
  for node in pts shm; do
    mkdir "/dev/$node"
    mount --rbind "$work/dev/$node" "/dev/$node"
  done
  ln -s /proc/self/fd /dev/fd
  ln -s /proc/self/fd/0 /dev/stdin
  ln -s /proc/self/fd/1 /dev/stdout
  ln -s /proc/self/fd/2 /dev/stderr
  umount -l "$work/dev"
  rmdir "$work/dev"
}

# Every record as it arrived, one a line, in $work/syslog; rsyslogd's pid in $syslog_pid.
e2e_syslog() {
  syslog=$work/syslog
  cat > "$work/rsyslog.conf" <<CONF
global(maxMessageSize="64k" workDirectory="$work")
module(load="imuxsock" SysSock.Name="/dev/log" SysSock.RateLimit.Interval="0")
template(name="raw" type="string" string="%rawmsg%\n")
*.* action(type="omfile" file="$syslog" template="raw")
CONF
  : > "$syslog"
  # In the foreground: a child of the scenario like every other peer.
  e2e_start rsyslogd rsyslogd -n -f "$work/rsyslog.conf" -i "$work/rsyslogd.pid"
  syslog_pid=$last_pid
  local i
  for ((i = 0; i < E2E_WAIT * 10; i++)); do
    [ -S /dev/log ] && break
    e2e_running "$last_pid" || fail "rsyslogd did not start"
    sleep 0.1
  done
  [ -S /dev/log ] || fail "rsyslogd did not open /dev/log"
}

# e2e_start NAME COMMAND...: runs COMMAND in the background, its output in $work/NAME.out; its PID in $last_pid.
e2e_start() {
  local name=$1
  shift
  "$@" > "$work/$name.out" 2>&1 &
  last_pid=$!
  pids+=("$last_pid")
}

# e2e_wait_for FILE PATTERN [SECONDS]: true once the extended regular expression matches a line of FILE.
e2e_wait_for() {
  local file=$1 pattern=$2 seconds i
  seconds=$(e2e_bound "${3:-$E2E_WAIT}")
  for ((i = 0; i < seconds * 20; i++)); do
    grep -qE -- "$pattern" "$file" 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}

# e2e_need FILE PATTERN [SECONDS]: the same, failing the scenario when it does not come.
e2e_need() {
  local seconds
  seconds=$(e2e_bound "${3:-$E2E_WAIT}")
  e2e_wait_for "$1" "$2" "$seconds" || fail "no line matching '$2' in ${1##*/} within $seconds s"
}

# e2e_stop PID [SECONDS] [SIGNAL]: SIGTERM (or SIGNAL), then the exit status in $stop_status (SIGKILL and 137
# after the bound).
e2e_stop() {
  local pid=$1 seconds signal=${3:-TERM} i
  seconds=$(e2e_bound "${2:-$E2E_WAIT}")
  if e2e_running "$pid"; then kill -"$signal" "$pid" 2>/dev/null || true; fi
  for ((i = 0; i < seconds * 20; i++)); do
    e2e_ended "$pid" && break
    sleep 0.05
  done
  e2e_ended "$pid" || kill -KILL "$pid" 2>/dev/null || true
  stop_status=0
  wait "$pid" 2>/dev/null || stop_status=$?
  e2e_forget "$pid"
}

# e2e_ended PID: true once the child PID has ended: a zombie, or already gone (this shell reaps its children as
# they end and keeps their status for `wait`). Its state is read once per look, so that an end between two reads is
# never taken for a running process.
e2e_ended() {
  local state
  state=$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null) || state=
  [ -z "$state" ] || [ "$state" = Z ]
}

# e2e_exited PID SECONDS: waits up to SECONDS for PID to end by itself; its status in $stop_status.
e2e_exited() {
  local pid=$1 seconds i
  seconds=$(e2e_bound "$2")
  for ((i = 0; i < seconds * 20; i++)); do
    if e2e_ended "$pid"; then
      stop_status=0
      wait "$pid" 2>/dev/null || stop_status=$?
      e2e_forget "$pid"
      return 0
    fi
    sleep 0.05
  done
  return 1
}

# The peers every scenario starts first: the monitoring provider on 9100, the configuration database with the
# sample tables, the SmartNIC proxy, the host peer (management plane and alarms provider under the host's id), the
# flow-analytics brokers, the host configuration agent and the transport-node proxy's gateway on 4096. The host
# peer reads requests from $work/mp.in.
e2e_start_peers() {
  # A scenario that checks that nothing dials 9100 puts its own listener there.
  if [ "${1:-}" != --no-monitoring ]; then
    e2e_start monitoring "$build/sim/monitoring/pyr-sim-monitoring"
    e2e_need "$work/monitoring.out" '^ready$'
  fi
  e2e_start keeldb "$build/sim/keeldb/pyr-keeldb-server" --listen tcp://127.0.0.1:2480 --tables "$root/keeldb/tables.json"
  e2e_start snproxy "$build/sim/snproxy/pyr-sim-snproxy" "$root/snproxy.json"
  snproxy_pid=$last_pid
  e2e_start gateway4096 "$build/sim/snproxy/pyr-sim-snproxy" --no-info --forwarding tcp://127.0.0.1:4096
  gateway_pid=$last_pid
  e2e_start kafka "$build/sim/kafka/pyr-sim-kafka"
  kafka_pid=$last_pid
  # The host configuration agent, which the layer-2 vertical asks which ports are up.
  mkdir -p "$root/var/run/quorin/pyr-merrow"
  e2e_start merrow env PYR_HOST_ROOT="$root" "$build/sim/merrow/pyr-merrow-sim"
  e2e_need "$work/keeldb.out" '^listening on'
  e2e_need "$work/snproxy.out" '^ready$'
  e2e_need "$work/gateway4096.out" '^ready$'
  e2e_need "$work/kafka.out" '^bootstrap '
  e2e_need "$work/merrow.out" '^listening on'
  bootstrap=$(awk '/^bootstrap /{print $2; exit}' "$work/kafka.out")
  mkfifo "$work/mp.in"
  "$build/sim/snproxy/pyr-sim-mp" --report "$root/snproxy.json" --out "$work/out" --wait-ms $((E2E_WAIT * 1000)) \
    --host-data "$sn_uuid" "dpu-sample" --stdin < "$work/mp.in" > "$work/mp.out" 2>&1 &
  mp_pid=$!
  pids+=("$mp_pid")
  # Held open for writing, so the host peer's input stays open until the scenario closes it.
  exec 7> "$work/mp.in"
  e2e_need "$work/mp.out" '^joined as '
}

# e2e_start_all: the peers, then the daemon, waited for until its clients run.
e2e_start_all() {
  e2e_start_peers
  e2e_start_daemon "$@"
  e2e_daemon_ready
}

# e2e_expect WANT GOT WHAT: fails the scenario unless GOT is WANT.
e2e_expect() {
  [ "$2" = "$1" ] || fail "$3: got '$2', want '$1'"
}

# e2e_request LINE...: hands the host peer requests ("app NAME" lines name the target of the lines after them).
e2e_request() {
  local line
  for line in "$@"; do printf '%s\n' "$line" >&7; done
}

# e2e_start_daemon [ARGV0]: the daemon on the host root, its output (the library's own lines) in daemon.out.
e2e_start_daemon() {
  local argv0=${1:-$build/app/pyr-exporter}
  # exec -a sets argv[0]: the program name the daemon takes its configuration file's directory from.
  e2e_start daemon env PYR_HOST_ROOT="$root" bash -c 'exec -a "$1" "$2"' daemon "$argv0" "$build/app/pyr-exporter"
  daemon_pid=$last_pid
}

# e2e_daemon_ready: waits for the manager's start and the clients' start, and for the command socket to serve:
# its thread may not have made the socket yet when the clients have started, and ovs-appctl gives up at once on a
# socket that is not there.
e2e_daemon_ready() {
  e2e_need "$syslog" '\[StartAllAggClients\] SNProxyClientCommon for AggSvc client started' 60
  e2e_need "$syslog" 'Exporter common cli server is running\.' 60
}

# e2e_syslog_settled: waits until rsyslogd has written every record sent to /dev/log before the call. It writes
# records in the order they arrived: once a marker sent now is in the file, so is everything sent before it, such as
# the last records of a daemon that has just exited.
e2e_syslog_settled() {
  local marker="e2e-syslog-settled-$BASHPID-$RANDOM$RANDOM"
  logger -u /dev/log --socket-errors=on -- "$marker" || fail "cannot write to /dev/log"
  e2e_need "$syslog" "$marker\$"
}

# e2e_ctl ARGS...: one command on the command socket (bounded by ovs-appctl's own time-out, and by a SIGKILL after
# it: the library's handler of the time-out's signal logs to /dev/log, which waits while that is stalled).
e2e_ctl() {
  timeout -s KILL "$((E2E_WAIT + 5))" ovs-appctl -T "$E2E_WAIT" -t "$socket" "$@"
}

# e2e_lines_in_order FILE FRAGMENT...: true when each fixed FRAGMENT is found on a line after the previous one's.
e2e_lines_in_order() {
  local file=$1
  shift
  local after=0 fragment n
  for fragment in "$@"; do
    n=$(awk -v start="$after" -v f="$fragment" 'NR > start && index($0, f) { print NR; exit }' "$file")
    [ -n "$n" ] || { echo "not found after line $after: $fragment"; return 1; }
    after=$n
  done
}

# e2e_decode TYPE PROTO FILE: protoc's text form of a serialised message, from the source tree's schema.
e2e_decode() {
  (cd "$source_dir" && protoc --decode="$1" "proto/$2") < "$3"
}
