#!/usr/bin/env bash
# The server and the client as two processes in a network and pid namespace of their own (loopback only).
# Arguments: server binary, probe binary, tables file.
set -euo pipefail
server=$1 probe=$2 tables=$3
if [ "${PYR_IN_NETNS:-}" != 1 ]; then
  exec unshare -rn --pid --fork --mount-proc --kill-child=TERM env PYR_IN_NETNS=1 bash "$0" "$@"
fi
ip link set lo up
work=$(mktemp -d)
# Only children still running are signalled, never a pid already reaped.
trap 'kill -KILL $(jobs -rp) 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT
trap 'exit 143' TERM INT
source "${BASH_SOURCE[0]%/*}/../support/waits.sh"
"$server" --listen tcp://127.0.0.1:2480 --tables "$tables" >"$work/server.out" 2>&1 &
pid=$!
# Wait for the server to say where it listens, or to have ended.
said_or_ended() { grep -q '^listening on' "$work/server.out" || ended "$pid"; }
within 30 said_or_ended || { echo "the server said nothing within 30 s"; exit 1; }
grep -q '^listening on tcp://127.0.0.1:2480' "$work/server.out"
timeout 30 "$probe" >"$work/probe.out" 2>&1 || { cat "$work/probe.out"; exit 1; }
cat "$work/probe.out"
for expected in 'channel down' 'channel up' 'connected' \
    "update CCP_SESSION ccp-session-1 op 7 value 'controller 192.0.2.10 connected'" \
    'barrier' 'modification acknowledged' "update CCP_SESSION probe-session op 7 value 'written by the probe'" \
    'echo ping (status 0)' 'done'; do
  grep -qxF "$expected" "$work/probe.out" || { echo "missing: $expected"; exit 1; }
done
kill -TERM "$pid"
reaped "$pid" 30 || { echo "the server did not end within 30 s of SIGTERM"; exit 1; }
[ "$reaped_status" = 0 ] || { echo "the server's exit status: $reaped_status"; exit 1; }
