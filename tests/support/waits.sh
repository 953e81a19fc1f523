# Bounded waits for the test scripts, which source this file: each gives up once its bound passes, for the caller
# to fail saying what did not come.

# within SECONDS COMMAND...: true once COMMAND succeeds, tried every 50 ms; false when SECONDS pass first.
within() {
  local deadline=$((SECONDS + $1))
  shift
  while ((SECONDS < deadline)); do
    "$@" && return 0
    sleep 0.05
  done
  "$@"
}

# ended PID: true once the child PID has ended: a zombie, or reaped already. A stopped or running one has not.
ended() {
  local state
  state=$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null) || state=
  [ -z "$state" ] || [ "$state" = Z ]
}

# reaped PID SECONDS: waits up to SECONDS for the child PID to end, then reaps it, its exit status in
# $reaped_status; false, the child left as it is, when the bound passes first.
reaped() {
  within "$2" ended "$1" || return 1
  reaped_status=0
  wait "$1" || reaped_status=$?
}
