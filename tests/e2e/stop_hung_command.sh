#!/usr/bin/env bash
# A stop while an outside command and a host tool hang, each in a child of its own: the sample host's bin/hyvcli
# does not return while its hang file exists, nor does its nodecli. The collector's first send asks for its ruleset
# and the host-firewall refresh hangs; a runtime-status pull of the host node runs nodecli for its load figures,
# which hangs too. SIGTERM then ends the daemon with status 0 after its stop records, without giving up on the host
# node's thread, and what the refresh and the tool started ends with them: nothing of either is left, running or
# as a zombie.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
e2e_enter "$0" "$@"

mkdir -p "$root/var/run"
touch "$root/var/run/hyvcli.hang"
e2e_start_peers
e2e_start_daemon
e2e_daemon_ready
e2e_need "$root/var/log/hyvcli.calls" '^network firewall refresh$' 120

# started PATTERN [--zombies]: the pids of the processes whose command line matches PATTERN, live ones only unless
# --zombies, then also every zombie of the scripts and their children (a zombie has no command line left); the
# namespace's /proc shows the scenario's processes only, and its shell, pid 1, runs no child meanwhile.
started() {
  local dir state
  for dir in /proc/[0-9]*; do
    [ "${dir#/proc/}" = 1 ] && continue
    state=$(awk '{print $3}' "$dir/stat" 2>/dev/null) || continue
    if [ "$state" = Z ]; then
      [ "${2:-}" = --zombies ] && grep -qE '^[0-9]+ \((hyvcli|nodecli|sh|sleep)\)' "$dir/stat" 2>/dev/null &&
        echo "${dir#/proc/}"
      continue
    fi
    tr '\0' ' ' < "$dir/cmdline" 2>/dev/null | grep -qE "$1" && echo "${dir#/proc/}"
  done
  return 0
}
# running PATTERN: waits until a live process matches PATTERN.
running() {
  local i
  for ((i = 0; i < E2E_WAIT * 20; i++)); do
    [ -n "$(started "$1")" ] && return 0
    sleep 0.05
  done
  fail "nothing running matches '$1'"
}
running 'bin/hyvcli network firewall refresh'

touch "$root/var/run/nodecli.hang"
e2e_need "$work/snproxy.out" '^peer HostNodeStatusVertical$'
e2e_request "app HostNodeStatusVertical" "runtime-status:quorin.pyr.agg_service.node.NodeStatusPropertiesMsg"
e2e_need "$root/var/log/hosttools.calls" '^nodecli system process stats load get$'
running 'sbin/nodecli system process stats load get'

e2e_stop "$daemon_pid" 60
[ "$stop_status" = 0 ] || fail "exit status $stop_status after SIGTERM"
leftovers='bin/hyvcli|sbin/nodecli|/bin/sleep'
for ((i = 0; i < E2E_WAIT * 20; i++)); do
  [ -z "$(started "$leftovers" --zombies)" ] && break
  sleep 0.05
done
left=$(started "$leftovers" --zombies)
[ -z "$left" ] || fail "outlived the daemon: $(for pid in $left; do tr '\0' ' ' < "/proc/$pid/cmdline"; cat "/proc/$pid/stat"; done 2>/dev/null)"
e2e_syslog_settled
grep -qF '[Start] Shutting down AggServiceMgr' "$syslog" || fail "no stop records"
! grep -F 'Timeout waiting for dequeue thread to end' "$syslog" || fail "the stop gave up on a vertical's thread"
echo "e2e stop_hung_command: all checks passed"
