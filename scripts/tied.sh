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
