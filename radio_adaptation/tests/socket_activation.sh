#!/bin/sh
# Runs the socket-activation test of time_sync_test under systemd-socket-activate: the status
# socket is created by it, passed as "t_sync.sock", and the datagram that activates the test is
# the first status the listener reads.
set -eu
activate=$1
test_bin=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
sock=$dir/t_sync.sock
export QV2X_TSYNC_SOCKET="$sock" SIMRADIO_DIR="$dir/medium" TSYNC_ACTIVATED=1
set -- --datagram -l "$sock" --fdname=t_sync.sock -E QV2X_TSYNC_SOCKET -E SIMRADIO_DIR -E TSYNC_ACTIVATED
for v in ASAN_OPTIONS UBSAN_OPTIONS TSAN_OPTIONS LSAN_OPTIONS V2X_SHARED_DIR; do
  if eval "[ -n \"\${$v:-}\" ]"; then
    set -- "$@" -E "$v"
  fi
done
"$activate" "$@" "$test_bin" --gtest_filter='SocketActivation.*' &
pid=$!
i=0
while [ ! -S "$sock" ] && [ $i -lt 200 ]; do
  sleep 0.05
  i=$((i + 1))
done
python3 -c 'import socket, sys; socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM).sendto(b"\x01", sys.argv[1])' "$sock"
wait $pid
# The socket belongs to systemd: the library must leave its path alone.
[ -S "$sock" ] || { echo "socket path removed by the library"; exit 1; }
