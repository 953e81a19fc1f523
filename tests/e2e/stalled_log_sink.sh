#!/usr/bin/env bash
# A log sink that stops reading: rsyslogd stopped (SIGSTOP) with its /dev/log full, so that every send to it waits.
# With the daemon at its busiest level, the command socket still answers and the host peer's pulls are answered;
# once the sink resumes, the records queued meanwhile reach it in order, followed by the count of those dropped.
# With the sink stalled again, SIGTERM ends the daemon with status 0 within 10 s.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
e2e_enter "$0" "$@"
e2e_start_all

# stall: stops rsyslogd and fills its socket: from then on a send to /dev/log waits until rsyslogd resumes.
stall() {
  e2e_running "$syslog_pid" || fail "rsyslogd has ended"
  kill -STOP "$syslog_pid"
  local i
  for ((i = 0; i < E2E_WAIT * 20; i++)); do
    [ "$(awk '{print $3}' "/proc/$syslog_pid/stat")" = T ] && break
    sleep 0.05
  done
  [ "$(awk '{print $3}' "/proc/$syslog_pid/stat")" = T ] || fail "rsyslogd did not stop"
  python3 "$(dirname "$0")/devlog_fill.py" /dev/log > "$work/fill.out" 2>&1 || fail "cannot fill /dev/log"
  grep -qE '^filled [0-9]+$' "$work/fill.out" || fail "fill: $(cat "$work/fill.out")"
}
resume() {
  e2e_running "$syslog_pid" || fail "rsyslogd has ended"
  kill -CONT "$syslog_pid"
}

# TRIVIA: a pull alone makes a couple of hundred records, so that the pulls below make more than the queue holds.
e2e_expect '{"Set log level":"successful"}' "$(e2e_ctl set/loglevel trivia | jq -c .)" "set trivia"
e2e_syslog_settled
stalled_at=$(wc -l < "$syslog")
stall

commands=12
for ((n = 1; n <= commands; n++)); do
  e2e_expect '{"Logging level":"trivia"}' "$(e2e_ctl get/loglevel | jq -c .)" "command $n with the sink stalled"
done
pulls=30
e2e_need "$work/snproxy.out" '^peer AggSvc-L2-Switching$'
requests=()
for ((n = 1; n <= pulls; n++)); do requests+=("summation:$n:$((n - 1))"); done
e2e_request "app AggSvc-L2-Switching" "${requests[@]}"
for ((n = 1; n <= pulls; n++)); do
  e2e_need "$work/mp.out" "^$n "
  grep -qxF -- "$n ${requests[n-1]}: answered answer-$n.bin" "$work/mp.out" ||
    fail "pull $n with the sink stalled: $(grep "^$n " "$work/mp.out")"
done

resume
dropped='\[Core\]\[ReportDroppedRecords\] [1-9][0-9]* log records dropped while the log sink was stalled$'
e2e_need "$syslog" "$dropped"
report=$(tail -n +"$((stalled_at + 1))" "$syslog" | grep -E "$dropped" | head -n 1)
[[ $report == "<180>"*' subcomp="agg-service" tid="'*'" level="WARNING"] '* ]] || fail "the count's record: $report"
[ "$(tail -n +"$((stalled_at + 1))" "$syslog" | grep -cE "$dropped")" = 1 ] || fail "more than one count record"
# The records queued while the sink stalled came through in order: every command's, then the first pulls'.
before_report=$(tail -n +"$((stalled_at + 1))" "$syslog" | sed -n "/ReportDroppedRecords/q;p")
got=$(grep -cF 'CliServer: getting log level trivia' <<< "$before_report" || true)
e2e_expect "$commands" "$got" "the commands' records before the count"
seqs=$(grep -oE 'BuildRmqClientMessage HostUnifiedMsg :: pull_summation_stats_request_msg \{ seq_num: [0-9]+' \
  <<< "$before_report" | awk '{print $NF}' | tr '\n' ' ')
[ -n "$seqs" ] || fail "no pull's record before the count"
e2e_expect "$(seq -s ' ' 1 "$(wc -w <<< "$seqs")") " "$seqs" "the pulls' records in order"

e2e_syslog_settled
stall
e2e_expect '{"Logging level":"trivia"}' "$(e2e_ctl get/loglevel | jq -c .)" "command with the sink stalled again"
e2e_stop "$daemon_pid" 10
[ "$stop_status" = 0 ] || fail "status $stop_status after SIGTERM with the sink stalled (137: still running after 10 s)"
resume
e2e_syslog_settled
echo "e2e stalled_log_sink: all checks passed"
