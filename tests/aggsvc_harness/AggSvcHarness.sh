#!/usr/bin/env bash
# The aggregation-service manager as a process, with its messaging clients on a plain host (nothing reaches them):
# signal dispositions, SIGTSTP/SIGUSR1/SIGHUP while it waits,
# SIGTERM to the process and to one of its other threads, and a failing start. In a network and pid namespace of
# its own, so that the message-agent layer's fixed loopback ports are private and only its own processes are seen.
set -euo pipefail
harness=$1
if [ "${PYR_IN_NETNS:-}" != 1 ]; then
  exec unshare -rn --pid --fork --mount-proc --kill-child=TERM env PYR_IN_NETNS=1 bash "$0" "$@"
fi
ip link set lo up
work=$(mktemp -d)
pid=
# Only children still running are signalled, never a pid already reaped.
trap 'kill -KILL $(jobs -rp) 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT
trap 'exit 143' TERM INT
export PYR_HOST_ROOT=$work/root
program=$(basename "$harness")
mkdir -p "$PYR_HOST_ROOT/etc/quorin/$program"

source "${BASH_SOURCE[0]%/*}/../support/waits.sh"
fail() { echo "FAIL: $*"; echo "--- log"; cat "$log" 2>/dev/null || true; exit 1; }
# Waits, at most 60 s, until the log has a line ending in the text; fails when the process ends first.
logged() { grep -qF -- "] $1" "$log" 2>/dev/null || { ended "$pid" && fail "ended before: $1"; false; }; }
wait_line() { within 60 logged "$1" || fail "not within 60 s: $1"; }
# stopped WHAT: the harness reaped within 30 s of WHAT, its exit status in $status.
stopped() {
  reaped "$pid" 30 || fail "the harness did not end within 30 s of $1"
  status=$reaped_status
  pid=
}
has_line() { grep -q -- "\] $(printf '%s' "$1" | sed 's/[][\.*^$/]/\\&/g')\$" "$log"; }
status_mask() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status"; }
covers() { (( (0x$1 & $2) == $2 )); }
start() {
  log=$work/$1.log
  shift
  "$harness" --log "$log" "$@" &
  pid=$!
}

# --- Run 1: dispositions and the signals that do not stop it.
start run1
wait_line "[Start] Start AggServiceMgr"
covers "$(status_mask "$pid" SigIgn)" 0xa1800 || fail "SigIgn $(status_mask "$pid" SigIgn)"
covers "$(status_mask "$pid" SigCgt)" 0x4203 || fail "SigCgt $(status_mask "$pid" SigCgt)"
for app in AggSvc-L2-Switching AggSvc-Routing; do
  wait_line "[StartAllAggClients] AggSvc client[$app] started"
  wait_line "[DequeueRxCallbackMsg][$app] Started DequeueRxCallbackMsg thread"
done
kill -TSTP "$pid"
kill -USR1 "$pid"
echo '{"logLevel":5}' > "$PYR_HOST_ROOT/etc/quorin/$program/config.json"
kill -HUP "$pid"
wait_line "Changing $program log level to debug "
has_line "Changing $program log level to debug " || fail "the record's newline should end it in a blank"
state=$(awk '$1 == "State:" { print $2 }' "/proc/$pid/status")
[ "$state" != T ] || fail "stopped by SIGTSTP"
! grep -q 'Changing log level to LVL_' "$log" || fail "SIGUSR1 changed the log level"
kill -TERM "$pid"
stopped SIGTERM
[ "$status" = 0 ] || fail "exit status $status"
wait_line_done() { grep -qF -- "] $1" "$log" || fail "missing: $1"; }
wait_line_done "[Start] Shutting down AggServiceMgr"

# --- Run 2: SIGTERM to a thread other than the main one, one that does not block it.
echo '{"logLevel":4}' > "$PYR_HOST_ROOT/etc/quorin/$program/config.json"
start run2
wait_line "[StartAllAggClients] AggSvc client[AggSvc-Routing] started"
tid=
for task in /proc/"$pid"/task/*; do
  t=${task##*/}
  [ "$t" = "$pid" ] && continue
  blocked=$(awk '$1 == "SigBlk:" { print $2 }' "$task/status")
  if (( (0x$blocked & 0x4000) == 0 )); then tid=$t; break; fi
done
[ -n "$tid" ] || fail "no other thread takes SIGTERM"
python3 -c 'import ctypes, signal, sys; sys.exit(ctypes.CDLL(None, use_errno=True).tgkill(int(sys.argv[1]), int(sys.argv[2]), int(signal.SIGTERM)))' "$pid" "$tid" || fail "tgkill"
stopped "SIGTERM to thread $tid"
[ "$status" = 0 ] || fail "exit status $status after SIGTERM to thread $tid"
mapfile -t order < <(grep -oE '\] (\[StopAllAggClients\] (Stopping AggSvc client: |AggSvc client\[)[^] ]+|\[Start\] Shutting down AggServiceMgr)' "$log" | cut -c3-)
expected=("[StopAllAggClients] Stopping AggSvc client: AggSvc-L2-Switching"
          "[StopAllAggClients] AggSvc client[AggSvc-L2-Switching"
          "[StopAllAggClients] Stopping AggSvc client: AggSvc-Routing"
          "[StopAllAggClients] AggSvc client[AggSvc-Routing"
          "[Start] Shutting down AggServiceMgr")
[ "${order[*]}" = "${expected[*]}" ] || fail "stop order: ${order[*]}"
grep -qF '] polls AggSvc-Routing 0 AggSvc-L2-Switching 0 exit 0' "$log" || fail "poll counts"
# The messaging clients left at the stop: receive threads ended, applications unregistered.
for app in AggSvc-L2-Switching AggSvc-Routing; do
  grep -qF "] Removing AggSvcQenClient for app: $app" "$log" || fail "$app not removed"
  grep -qF "] [DequeueRxCallbackMsg][$app] DequeueRxCallbackMsg thread exiting" "$log" || fail "$app thread"
done

# --- Run 3: a failing set-up.
start run3 --fail-setup AggSvc-Routing
stopped "its start"
[ "$status" -ne 0 ] || fail "a failed start exited 0"
first=$(grep -nF '] [StartAllAggClients] SetupAggServiceClient failed for app AggSvc-Routing' "$log" | cut -d: -f1)
second=$(grep -nF '] [Start] Failed to start AggServiceMgr' "$log" | cut -d: -f1)
[ -n "$first" ] && [ -n "$second" ] && [ "$first" -lt "$second" ] || fail "QEN10049 then QEN10048"
grep -q 'errorCode="QEN10049"' "$log" && grep -q 'errorCode="QEN10048"' "$log" || fail "error codes"
grep -qF '] [StopAllAggClients] Stopping AggSvc client: AggSvc-L2-Switching' "$log" || fail "set-up client not stopped"
echo "harness: all checks passed"
