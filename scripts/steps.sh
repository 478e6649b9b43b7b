# Sourced by the set-up scripts: one line per step, its title and then, when
# it ends, the time it took. What a step prints goes to $JX_SETUP_LOG
# (/dev/null when unset); a step that fails prints the end of that log and
# ends the script with the step's exit status.

step_clock() { date +%s.%N; }

step_since() { awk -v a="$1" -v b="$(step_clock)" 'BEGIN { printf "%.1f s", b - a }'; }

step() {
  local title=$1
  shift
  local start
  start=$(step_clock)
  printf '%s ... ' "$title"
  local log=${JX_SETUP_LOG:-/dev/null}
  local status=0
  # Outside any condition, so the step itself still stops at its first error.
  set +e
  (set -e; "$@") >>"$log" 2>&1
  status=$?
  set -e
  if [ "$status" -ne 0 ]; then
    echo "failed after $(step_since "$start") (exit $status)"
    if [ -f "$log" ]; then
      echo "--- the end of $log:"
      tail -n 40 "$log"
    fi
    exit "$status"
  fi
  echo "done in $(step_since "$start")"
}
