# tied <program> [argument...]: for a background job of the script that sources this, and only
# as the whole job (`tied program ... &`): the job becomes the program, which gets SIGTERM when
# the script ends, however it ends (kill -9 included), so that no station outlives the script.
# A program whose script has ended already before the tie was made does not start.
tied() {
  [ "$BASHPID" != "$$" ] || { echo "tied: only for a background job" >&2; return 1; }
  # the parent-death signal is the kernel's (set by util-linux's setpriv, which then runs the
  # program); the shell between them sees whether the script was still its parent by then
  exec setpriv --pdeathsig TERM -- "$BASH" -c '[ "$PPID" = "$1" ] || exit 1; shift; exec "$@"' tied "$$" "$@"
}

# end_on_signals: SIGHUP, SIGINT and SIGTERM end the script through its EXIT trap (status 128 +
# the signal), and from then on are ignored, so that a second one does not cut that trap short
# while it ends and waits for its programs (`timeout` sends one to the script, then one to its
# whole process group). The EXIT trap ignores them too from its start, for a script that ends on
# its own.
end_on_signals() {
  local signal
  for signal in HUP INT TERM; do
    trap "trap '' HUP INT TERM; exit $((128 + $(kill -l "$signal")))" "$signal"
  done
}
