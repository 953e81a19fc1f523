#!/usr/bin/env bash
# A stop while an outside command hangs: the sample host's bin/hyvcli does not return while its hang file exists.
# The collector's first send asks for its ruleset and the host-firewall refresh hangs; SIGTERM then ends the
# daemon with status 0 after its stop records, and the refresh it ran ends with it: no hyvcli process is left.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
e2e_enter "$0" "$@"

mkdir -p "$root/var/run"
touch "$root/var/run/hyvcli.hang"
e2e_start_peers
e2e_start_daemon
e2e_daemon_ready
e2e_need "$root/var/log/hyvcli.calls" '^network firewall refresh$' 120

# refreshes: the pids of the live refreshes; the namespace's /proc shows the scenario's processes only.
refreshes() {
  local dir
  for dir in /proc/[0-9]*; do
    [ "$(awk '{print $3}' "$dir/stat" 2>/dev/null)" = Z ] && continue
    tr '\0' ' ' < "$dir/cmdline" 2>/dev/null | grep -q 'bin/hyvcli network firewall refresh' && echo "${dir#/proc/}"
  done
  return 0
}
for ((i = 0; i < E2E_WAIT * 20; i++)); do
  [ -n "$(refreshes)" ] && break
  sleep 0.05
done
[ -n "$(refreshes)" ] || fail "no refresh running"

e2e_stop "$daemon_pid" 60
[ "$stop_status" = 0 ] || fail "exit status $stop_status after SIGTERM"
left=$(refreshes)
[ -z "$left" ] || fail "the refresh outlived the daemon: pid $left"
e2e_syslog_settled
grep -qF '[Start] Shutting down AggServiceMgr' "$syslog" || fail "no stop records"
echo "e2e stop_hung_command: all checks passed"
