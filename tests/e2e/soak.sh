#!/usr/bin/env bash
# Soak (by hand or `PYR_SOAK=1 ctest -L soak`; skipped otherwise): one daemon on the sample SmartNIC host answers
# 5,000 summation pulls over the SmartNIC path and 5,000 command-socket queries, the two streams at once. Its
# resident memory, threads and open descriptors are sampled every 500 requests; after the first fifth of the
# run (warm-up: caches, pools and connections filling) the threads and descriptors stay where they were and the
# resident memory within a small band. The samples are printed at the end.
#   PYR_SOAK_PULLS, PYR_SOAK_QUERIES (5000 each), PYR_SOAK_RSS_BAND_KB (16384), PYR_SOAK_WAIT (1800 s)
set -euo pipefail
if [ "${PYR_SOAK:-}" != 1 ]; then
  echo "soak: skipped (PYR_SOAK=1 runs it)"
  exit 77
fi
source "$(dirname "$0")/lib.sh"
e2e_enter "$0" "$@"

pulls=${PYR_SOAK_PULLS:-5000}
queries=${PYR_SOAK_QUERIES:-5000}
rss_band_kb=${PYR_SOAK_RSS_BAND_KB:-16384}
soak_wait=${PYR_SOAK_WAIT:-1800}
# The sanitizer build's quarantine holds freed memory back by design; a small one keeps the figures about the
# daemon.
export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}quarantine_size_mb=4

e2e_start_all
e2e_need "$work/gateway4096.out" '^peer ip-reputation$'
# The command socket serves 5 s after it appears.
for ((i = 0; i < E2E_WAIT * 20; i++)); do
  e2e_ctl get/loglevel > /dev/null 2>&1 && break
  sleep 0.05
done

answered() { grep -c ': answered ' "$work/mp.out" || true; }
samples=$work/samples
echo "requests rss_kb threads fds" > "$samples"
sample() {
  local rss threads fds
  rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$daemon_pid/status")
  threads=$(awk '/^Threads:/ {print $2}' "/proc/$daemon_pid/status")
  fds=$(ls "/proc/$daemon_pid/fd" | wc -l)
  echo "$1 $rss $threads $fds" >> "$samples"
}
next_sample=500
# sample_due DONE: a sample each time DONE requests pass the next multiple of 500.
sample_due() {
  while [ "$1" -ge "$next_sample" ]; do
    sample "$next_sample"
    next_sample=$((next_sample + 500))
  done
}

base=$(answered)
# The pulls, all queued at once: the host peer sends each when the one before is answered.
(
  for ((seq = 1; seq <= pulls; seq++)); do printf 'summation:%d:%d\n' "$seq" "$((seq - 1))"; done >&7
) &
pids+=($!)

deadline=$((SECONDS + soak_wait))
done_queries=0
while [ "$done_queries" -lt "$queries" ]; do
  level=$(e2e_ctl get/loglevel) || fail "query $((done_queries + 1)) got no answer: $level"
  [ "$(jq -c . <<<"$level")" = '{"Logging level":"info"}' ] || fail "query $((done_queries + 1)): $level"
  done_queries=$((done_queries + 1))
  sample_due $((done_queries + $(answered) - base))
  [ "$SECONDS" -lt "$deadline" ] || fail "$done_queries queries within $soak_wait s"
done
while [ $(($(answered) - base)) -lt "$pulls" ]; do
  grep -qE ': (no answer|ended with code)' "$work/mp.out" && fail "a pull was not answered"
  sample_due $((done_queries + $(answered) - base))
  [ "$SECONDS" -lt "$deadline" ] || fail "$(($(answered) - base)) pulls within $soak_wait s"
  sleep 0.2
done
! grep -qE ': (no answer|ended with code)' "$work/mp.out" || fail "a pull was not answered"
sample_due $((queries + pulls))
cat "$samples"

# Flat after the warm-up: the samples of the last four fifths of the run.
total=$((queries + pulls))
awk -v from=$((total / 5)) -v band="$rss_band_kb" '
  NR > 1 && $1 > from {
    if (n == 0) { t = $3; fmin = fmax = $4; rmin = rmax = $2 }
    n++
    if ($3 != t) { print "threads changed from " t " to " $3 " at " $1 " requests"; bad = 1 }
    if ($4 < fmin) fmin = $4
    if ($4 > fmax) fmax = $4
    if ($2 < rmin) rmin = $2
    if ($2 > rmax) rmax = $2
  }
  END {
    if (n < 2) { print "too few samples"; exit 1 }
    if (fmax - fmin > 2) { print "descriptors between " fmin " and " fmax; bad = 1 }
    if (rmax - rmin > band) { print "resident memory between " rmin " and " rmax " kB"; bad = 1 }
    exit bad
  }' "$samples" || fail "the daemon did not stay flat"

e2e_stop "$daemon_pid" 60
[ "$stop_status" = 0 ] || fail "exit status $stop_status after SIGTERM"
echo "e2e soak: all checks passed"
