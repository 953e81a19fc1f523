#!/usr/bin/env bash
# A sanitizer report fails a scenario even behind exit status 0: a probe that has AddressSanitizer report freed
# memory read, or UndefinedBehaviorSanitizer a signed overflow, and exits 0 all the same fails the scenario that
# ran it, and the report is printed. The scenario is this script once more, with --inner and the probe's case.
set -euo pipefail
probe=$3
if [ "${4:-}" = --inner ]; then
  source "$(dirname "$0")/lib.sh"
  e2e_enter "$0" "$@"
  e2e_start probe env ASAN_OPTIONS="$ASAN_OPTIONS:exitcode=0" UBSAN_OPTIONS="$UBSAN_OPTIONS:halt_on_error=0" \
    "$probe" "$5"
  e2e_exited "$last_pid" "$E2E_WAIT" || fail "the probe did not end"
  [ "$stop_status" = 0 ] || fail "the probe exited with $stop_status"
  exit 0
fi
# case      what the printed report says
cases=(
  "use-after-free AddressSanitizer: heap-use-after-free"
  "overflow runtime error: signed integer overflow"
)
for entry in "${cases[@]}"; do
  read -r name report <<<"$entry"
  if out=$(bash "$0" "$1" "$2" "$probe" --inner "$name" 2>&1); then
    printf 'FAIL: %s: the scenario passed with a sanitizer report\n%s\n' "$name" "$out"
    exit 1
  fi
  grep -q '^FAIL: sanitizer report' <<<"$out" && grep -qF "$report" <<<"$out" ||
    { printf 'FAIL: %s: the report was not shown\n%s\n' "$name" "$out"; exit 1; }
done
echo "e2e sanitizer_report: all checks passed"
