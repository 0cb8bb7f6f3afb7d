# What a demo script says when a step or a program of its run failed (sourced by run.sh and
# stack.sh): each run that fails ends with lines that say what failed and why.

# failed_step <script> <line> <status>: for the ERR trap: the command on that line failed and the
# script ends (said once, by the script itself, not by each subshell on the way)
failed_step() {
  [ "$BASHPID" = "$$" ] || return 0
  echo "== $1: stopped: the command at line $2 of $1 failed (status $3)" >&2
}

# failed_program <script> <what failed> <log>...: what failed, then the last lines of each log
# that holds any, without the informational ones (the library's "info", nexfac's levels 5 to 7):
# they say why, a refusal of a file among them, as the program logged it
failed_program() {
  local log
  echo "== $1: $2; the end of its log:" >&2
  for log in "${@:3}"; do
    [ -s "$log" ] || continue
    echo "   $log:" >&2
    grep -v -E '[[ ]info\]|^[0-9:.]+ [[:alnum:]_]+\[[5-7]\] ' -- "$log" | tail -n 6 | sed 's/^/     /' >&2 || true
  done
}
