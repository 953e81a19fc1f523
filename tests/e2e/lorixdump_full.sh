#!/usr/bin/env bash
# Flow dumps to a full file system (a 1 MiB tmpfs, filled): every form of set/lorixdump is answered "failed" with
# a record of the system's error, and nothing else there is removed; the same requests to a file system with room
# succeed.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
e2e_enter "$0" "$@"
e2e_start_all

full=$root/full
mkdir -p "$full"
mount -t tmpfs -o size=1m tmpfs "$full"
dd if=/dev/zero of="$full/filler" bs=64k 2>/dev/null || true
[ "$(df --output=avail -B1 "$full" | tail -n 1)" -eq 0 ] || fail "the tmpfs is not full"
filler_size=$(stat -c %s "$full/filler")

reply() { e2e_ctl set/lorixdump "$@" | jq -c .; }
for request in "now json /full/now.json" "now pb /full/now.pb" "export json /full/export"; do
  # shellcheck disable=SC2086
  e2e_expect '{"Set PYR Lorix dump flows":"failed"}' "$(reply $request)" "set/lorixdump $request"
  # shellcheck disable=SC2086
  e2e_expect '{"Set PYR Lorix dump flows":"successful"}' "$(reply ${request/\/full/\/tmp})" \
    "set/lorixdump ${request/\/full/\/tmp}"
done
e2e_need "$syslog" 'pyrlorix:Dump flows file write failed: No space left on device'
e2e_expect "$filler_size" "$(stat -c %s "$full/filler")" "the file that filled the file system"
[ -s "$root/tmp/now.json" ] || fail "nothing dumped where there is room"
e2e_expect '{"Set PYR Lorix dump flows":"successful"}' "$(reply clear json /tmp/export)" "set/lorixdump clear"

e2e_stop "$daemon_pid" 60
[ "$stop_status" = 0 ] || fail "exit status $stop_status after SIGTERM"
umount "$full"
echo "e2e lorixdump_full: all checks passed"
