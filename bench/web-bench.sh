#!/bin/sh
# Load benchmark of qelmarn-web: list pages per second, their latency
# percentiles (wrk) and the server's processor time a page, on a catalogue
# of RECORDS files, single-user and as a
# network station, at 1, 16 and 64 connections; the server's peak memory;
# and, in network mode, a run at 16 connections beside a station that takes
# every slot every 5 ms (the BBS writing): how long that station waits for
# the server's read locks, and what its writes cost the pages.
#
#   sh bench/web-bench.sh [BUILD_DIR] [RECORDS] [SECONDS]
#
# Defaults: build, 1000000, 10. The catalogue is written once, with
# `qelmarn-mkdb --random RECORDS --seed 1 --reclen 512` (at the BBS's record
# length a million records pass the 2 GiB a data file holds), into
# a temporary directory that is removed at the end. Every request is a list
# page of 50 files by name, each starting after another position spread over
# the whole catalogue (the cursors of every (RECORDS/200)-th entry), so the
# load does not read one page over and over. The server listens on
# 127.0.0.1 only; nothing else is contacted.
#
# Needs wrk and python3 (the station's lock probe).
set -eu
BUILD=${1:-build}
RECORDS=${2:-1000000}
SECONDS_EACH=${3:-10}
BUILD=$(cd "$BUILD" && pwd)
for tool in qelmarn-mkdb qelmarn-dump qelmarn-web; do
  [ -x "$BUILD/$tool" ] || { echo "web-bench: $BUILD/$tool not built" >&2; exit 2; }
done
command -v wrk >/dev/null || { echo "web-bench: wrk is not installed" >&2; exit 2; }

WORK=$(mktemp -d "${TMPDIR:-/tmp}/qelmarn-web-bench-$$-XXXXXX")
SERVER=""
cleanup() {
  [ -n "$SERVER" ] && kill "$SERVER" 2>/dev/null && wait "$SERVER" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT INT TERM
mkdir "$WORK/db"
echo "catalogue: $RECORDS records (qelmarn-mkdb --random $RECORDS --seed 1 --reclen 512)"
"$BUILD/qelmarn-mkdb" --random "$RECORDS" --seed 1 --reclen 512 "$WORK/db/allfiles" >/dev/null

# The starting positions: every n-th entry of key 1 as the server's cursor
# (n, key bytes in hex, a dot, the RecordRef).
STEP=$((RECORDS / 200))
[ "$STEP" -ge 1 ] || STEP=1
"$BUILD/qelmarn-dump" --mode D "$WORK/db/allfiles" |
  awk -F '\t' -v step="$STEP" 'NR % step == 1 { printf "\"/files?after=n%s.%s\",\n", $2, $1 }' > "$WORK/paths"
{
  echo "local paths = {"
  cat "$WORK/paths"
  echo "}"
  echo "local i = 0"
  echo "request = function()"
  echo "  i = i + 1"
  echo "  return wrk.format(\"GET\", paths[(i % #paths) + 1])"
  echo "end"
} > "$WORK/pages.lua"

start_server() {
  "$BUILD/qelmarn-web" --listen 127.0.0.1:0 --mode "$1" "$WORK/db/allfiles" > "$WORK/server.out" 2> "$WORK/server.err" &
  SERVER=$!
  for _ in $(seq 1 600); do
    grep -q '^listening on ' "$WORK/server.out" 2>/dev/null && break
    kill -0 "$SERVER" 2>/dev/null || { cat "$WORK/server.err" >&2; exit 1; }
    sleep 0.1
  done
  URL=$(sed -n 's/^listening on \(.*\)\/$/\1/p' "$WORK/server.out")
}

stop_server() {
  kill "$SERVER"
  wait "$SERVER" || true
  SERVER=""
}

# The longest waits of a station that takes the lock of every station slot
# (DIA bytes 3 + B .. 3 + 251 B, B = 1 for the four keys of allfiles) with a
# blocking open file description lock, lets go at once, and again every 5 ms.
slot_probe() {
  python3 - "$WORK/db/allfiles.DIA" "$1" <<'EOF'
import fcntl, os, struct, sys, time
path, seconds = sys.argv[1], float(sys.argv[2])
fd = os.open(path, os.O_RDWR)
def lock(kind, cmd):
    fcntl.fcntl(fd, cmd, struct.pack("hh4xqqi4x", kind, 0, 4, 250, 0))
waits = []
end = time.monotonic() + seconds
while time.monotonic() < end:
    t = time.monotonic()
    lock(fcntl.F_WRLCK, fcntl.F_OFD_SETLKW)
    waits.append((time.monotonic() - t) * 1000)
    lock(fcntl.F_UNLCK, fcntl.F_OFD_SETLK)
    time.sleep(0.005)
waits.sort()
print("  station taking every slot: %d times, wait p50 %.2f ms, p99 %.2f ms, longest %.2f ms"
      % (len(waits), waits[len(waits) // 2], waits[int(len(waits) * 0.99)], waits[-1]))
EOF
}

run_load() {
  mode=$1
  start_server "$mode"
  # Warm the page cache with one pass over the positions.
  wrk -t1 -c1 -d2s -s "$WORK/pages.lua" "$URL" >/dev/null
  runs="1 16 64"
  # In network mode 16 connections once more beside the station.
  [ "$mode" = M ] && runs="1 16 16+station 64"
  for run in $runs; do
    conns=${run%+station}
    threads=$conns
    [ "$threads" -gt 8 ] && threads=8
    if [ "$run" != "$conns" ]; then
      slot_probe "$SECONDS_EACH" > "$WORK/probe" &
      PROBE=$!
    fi
    cpu0=$(awk '{ print $14 + $15 }' "/proc/$SERVER/stat")
    wrk -t"$threads" -c"$conns" -d"${SECONDS_EACH}s" --latency -s "$WORK/pages.lua" "$URL" > "$WORK/wrk"
    cpu1=$(awk '{ print $14 + $15 }' "/proc/$SERVER/stat")
    total=$(awk '/requests in/ { print $1 }' "$WORK/wrk")
    rps=$(awk '/^Requests\/sec/ { print $2 }' "$WORK/wrk")
    p50=$(awk '$1 == "50%" { print $2 }' "$WORK/wrk")
    p99=$(awk '$1 == "99%" { print $2 }' "$WORK/wrk")
    errors=$(awk '/Non-2xx|Socket errors/ { print }' "$WORK/wrk")
    # The server's own processor time per page (clock ticks of 10 ms): what
    # one page costs whatever else the machine is doing.
    cpu=$(awk -v t=$((cpu1 - cpu0)) -v n="$total" -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.0f", t / hz * 1e6 / n }')
    label="$conns connections"
    [ "$run" != "$conns" ] && label="$label beside the station"
    echo "  $label: $rps pages/s, p50 $p50, p99 $p99, server CPU $cpu us a page ${errors:+($errors)}"
    if [ "$run" != "$conns" ]; then
      wait "$PROBE"
      cat "$WORK/probe"
    fi
  done
  # The server's own memory is the anonymous part; the rest of the resident
  # set is the data file's page cache it maps for reading records (shared
  # with every other reader, given back whenever the system needs it; the
  # kernel maps whole page-cache folios, so it grows by more than the
  # records read).
  hwm=$(awk '/^VmHWM/ { print $2 " " $3 }' "/proc/$SERVER/status")
  anon=$(awk '/^RssAnon/ { print $2 " " $3 }' "/proc/$SERVER/status")
  file=$(awk '/^RssFile/ { print $2 " " $3 }' "/proc/$SERVER/status")
  echo "  server memory: own (anonymous) $anon; resident in all $hwm at the peak, of it mapped file pages now $file"
  stop_server
}

echo "single-user (--mode D):"
run_load D
echo "network station (--mode M):"
run_load M
