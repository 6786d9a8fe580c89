# Shell functions the web benches share (sourced by web-bench.sh and
# web-search-bench.sh): the server they started is $SERVER, its messages
# in $WORK/server.err.

# The server's worker processes.
server_workers() {
  pgrep -P "$SERVER" || true
}

# The processor time of the server and its workers, in clock ticks.
server_ticks() {
  t=0
  for p in "$SERVER" $(server_workers); do
    v=$(awk '{ print $14 + $15 }' "/proc/$p/stat" 2>/dev/null || echo 0)
    t=$((t + ${v:-0}))
  done
  echo "$t"
}

stop_server() {
  kill "$SERVER"
  wait "$SERVER" || true
  SERVER=""
  [ -s "$WORK/server.err" ] && sed 's/^/  server: /' "$WORK/server.err"
  return 0
}
