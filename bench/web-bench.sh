#!/bin/sh
# Load benchmark of qelmarn-web: list pages per second, their latency
# percentiles (wrk) and the server's processor time a page, on a catalogue
# of RECORDS files, single-user and as a
# network station, at 1, 16 and 64 connections; the server's peak memory;
# and, in network mode, a run at 16 and one at 64 connections beside a
# station that takes every slot every 5 ms (the BBS writing): how long that
# station waits for the server's read locks, and what its writes cost the
# pages. Before them, in the same run, a static server (nginx, on a port of
# its own, started and stopped here) serving the same page bytes as files
# at 16 and 64 connections: the pages per second of qelmarn-web as a share
# of it; halfway through each run, the connections each worker holds.
# Last, bursts past --max-connections (wrk at 256, 384 and 512
# connections, then 300 half-sent requests closed at once): how long after
# them a new client waits for its first page.
#
#   sh bench/web-bench.sh [BUILD_DIR] [RECORDS] [SECONDS]
#
# Defaults: build, 1000000, 10. WORKERS=N passes --workers N (default: the
# server's own, a worker for each processor). The catalogue is written once,
# with `qelmarn-mkdb --random RECORDS --seed 1 --reclen 512` (at the BBS's
# record length a million records pass the 2 GiB a data file holds), into
# a temporary directory that is removed at the end. Every request is a list
# page of 50 files by name, each starting after another position spread over
# the whole catalogue (the cursors of every (RECORDS/200)-th entry), so the
# load does not read one page over and over. The server listens on
# 127.0.0.1 only; nothing else is contacted.
#
# At the end one summary block gathers the figures.
#
# Needs wrk, nginx and python3 (the station's lock probe, the bursts).
set -eu
BUILD=${1:-build}
RECORDS=${2:-1000000}
SECONDS_EACH=${3:-10}
BUILD=$(cd "$BUILD" && pwd)
for tool in qelmarn-mkdb qelmarn-dump qelmarn-web; do
  [ -x "$BUILD/$tool" ] || { echo "web-bench: $BUILD/$tool not built" >&2; exit 2; }
done
command -v wrk >/dev/null || { echo "web-bench: wrk is not installed" >&2; exit 2; }
NGINX=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$NGINX" ] || { echo "web-bench: nginx is not installed" >&2; exit 2; }

WORK=$(mktemp -d "${TMPDIR:-/tmp}/qelmarn-web-bench-$$-XXXXXX")
SERVER=""
STATIC=""
cleanup() {
  [ -n "$SERVER" ] && kill "$SERVER" 2>/dev/null && wait "$SERVER" 2>/dev/null
  [ -n "$STATIC" ] && kill "$STATIC" 2>/dev/null && wait "$STATIC" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT INT TERM
mkdir "$WORK/db"
: > "$WORK/summary"
summary() { echo "$*" >> "$WORK/summary"; }
. "$(dirname "$0")/web-bench-lib.sh"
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
  "$BUILD/qelmarn-web" --listen 127.0.0.1:0 --mode "$1" ${WORKERS:+--workers "$WORKERS"} ${2:+--max-connections "$2"} \
    "$WORK/db/allfiles" > "$WORK/server.out" 2> "$WORK/server.err" &
  SERVER=$!
  for _ in $(seq 1 600); do
    grep -q '^listening on ' "$WORK/server.out" 2>/dev/null && break
    kill -0 "$SERVER" 2>/dev/null || { cat "$WORK/server.err" >&2; exit 1; }
    sleep 0.1
  done
  URL=$(sed -n 's/^listening on \(.*\)\/$/\1/p' "$WORK/server.out")
}

# The open connections of each worker, fewest first (ss: the established
# connections on the server's port, by the process that has them).
connection_spread() {
  ss -Htnp state established "( sport = :${URL##*:} )" | grep -o 'pid=[0-9]*' | sort | uniq -c |
    awk '{ print $1 }' > "$WORK/held"
  missing=$(($(server_workers | wc -l) - $(wc -l < "$WORK/held")))
  { seq 1 "$missing" | sed 's/.*/0/'; cat "$WORK/held"; } | sort -n | tr '\n' ' '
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
  [ "$mode" = M ] && runs="1 16 16+station 64 64+station"
  for run in $runs; do
    conns=${run%+station}
    threads=$conns
    [ "$threads" -gt 8 ] && threads=8
    if [ "$run" != "$conns" ]; then
      slot_probe "$SECONDS_EACH" > "$WORK/probe" &
      PROBE=$!
    fi
    cpu0=$(server_ticks)
    # Halfway through, how the connections are spread over the workers.
    (sleep "$((SECONDS_EACH / 2))" && connection_spread > "$WORK/spread") &
    SPREAD=$!
    wrk -t"$threads" -c"$conns" -d"${SECONDS_EACH}s" --latency -s "$WORK/pages.lua" "$URL" > "$WORK/wrk"
    cpu1=$(server_ticks)
    wait "$SPREAD" || true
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
    share=""
    [ "$conns" = 64 ] && share=$(awk -v a="$rps" -v b="$STATIC_RPS64" 'BEGIN { printf ", %.2fx the static server", a / b }')
    [ "$conns" = 16 ] && share=$(awk -v a="$rps" -v b="$STATIC_RPS16" 'BEGIN { printf ", %.2fx the static server", a / b }')
    echo "  $label: $rps pages/s$share, p50 $p50, p99 $p99, server CPU $cpu us a page ${errors:+($errors)}"
    spread=$(cat "$WORK/spread")
    echo "    connections per worker, fewest first: $spread"
    if [ "$run" != "$conns" ]; then
      wait "$PROBE"
      cat "$WORK/probe"
      summary "$mode, $label: $rps pages/s, p99 $p99 (< 20 ms); the station's lock waits" \
        "$(sed 's/.*wait //' "$WORK/probe") (< 50 ms)"
    elif [ "$conns" != 1 ]; then
      summary "$mode, $label: $rps pages/s$share (>= 0.3x at 64), p99 $p99, server CPU $cpu us a page;" \
        "connections per worker $spread"
    fi
  done
  # The server's own memory is the anonymous part; the rest of the resident
  # set is the data file's page cache it maps for reading records (shared
  # with every other reader, given back whenever the system needs it; the
  # kernel maps whole page-cache folios, so it grows by more than the
  # records read).
  w=$(server_workers | head -n 1)
  [ -n "$w" ] || w=$SERVER
  hwm=$(awk '/^VmHWM/ { print $2 " " $3 }' "/proc/$w/status")
  anon=$(awk '/^RssAnon/ { print $2 " " $3 }' "/proc/$w/status")
  file=$(awk '/^RssFile/ { print $2 " " $3 }' "/proc/$w/status")
  echo "  memory of one of its $(server_workers | wc -l) workers: own (anonymous) $anon; resident in all $hwm at the peak, of it mapped file pages now $file"
  stop_server
}

# The static server: the bytes of every page of the rotation, fetched from
# qelmarn-web once, as files, requested in the same rotation.
start_server D
mkdir "$WORK/static"
python3 - "$URL" "$WORK/paths" "$WORK/static" <<'EOF'
import sys, urllib.request
url, paths, out = sys.argv[1:4]
for n, line in enumerate(open(paths), 1):
    path = line.strip().rstrip(",").strip('"')
    with urllib.request.urlopen(url + path) as r, open("%s/p%d.html" % (out, n), "wb") as f:
        f.write(r.read())
EOF
stop_server
n=$(wc -l < "$WORK/paths")
{
  echo "local n = $n"
  echo "local i = 0"
  echo "request = function()"
  echo "  i = i + 1"
  echo "  return wrk.format(\"GET\", \"/p\" .. ((i % n) + 1) .. \".html\")"
  echo "end"
} > "$WORK/static.lua"
SPORT=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir "$WORK/nginx-tmp"
cat > "$WORK/nginx.conf" <<EOF
worker_processes auto;
daemon off;
pid $WORK/nginx.pid;
error_log $WORK/nginx.err;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_requests 1000000;
  types { text/html html; }
  client_body_temp_path $WORK/nginx-tmp;
  proxy_temp_path $WORK/nginx-tmp;
  fastcgi_temp_path $WORK/nginx-tmp;
  uwsgi_temp_path $WORK/nginx-tmp;
  scgi_temp_path $WORK/nginx-tmp;
  server { listen 127.0.0.1:$SPORT; root $WORK/static; }
}
EOF
"$NGINX" -c "$WORK/nginx.conf" -p "$WORK" 2> "$WORK/nginx.out" &
STATIC=$!
for _ in $(seq 1 50); do
  python3 -c "import socket; socket.create_connection(('127.0.0.1', $SPORT))" 2>/dev/null && break
  sleep 0.1
done
echo "static server (nginx, the same page bytes as files):"
wrk -t1 -c1 -d2s -s "$WORK/static.lua" "http://127.0.0.1:$SPORT" >/dev/null
for conns in 16 64; do
  wrk -t8 -c"$conns" -d"${SECONDS_EACH}s" --latency -s "$WORK/static.lua" "http://127.0.0.1:$SPORT" > "$WORK/wrk"
  rps=$(awk '/^Requests\/sec/ { print $2 }' "$WORK/wrk")
  p99=$(awk '$1 == "99%" { print $2 }' "$WORK/wrk")
  echo "  $conns connections: $rps pages/s, p99 $p99"
  summary "static server, $conns connections: $rps pages/s, p99 $p99"
  eval "STATIC_RPS$conns=$rps"
done
kill "$STATIC"
wait "$STATIC" 2>/dev/null || true
STATIC=""

echo "single-user (--mode D):"
run_load D
echo "network station (--mode M):"
run_load M

# After a burst past --max-connections: the time from the burst's end to a
# new client's first page.
first_page_after() {
  python3 - "$URL" "$1" <<'EOF'
import socket, sys, time, urllib.parse
url, kind = urllib.parse.urlparse(sys.argv[1]), sys.argv[2]
addr = (url.hostname, url.port)
if kind == "half":
    socks = []
    for _ in range(300):
        s = socket.create_connection(addr)
        s.sendall(b"GET /api/files HTTP/1.1\r\nHost: a\r\nX-Part: ")
        socks.append(s)
    time.sleep(1)
    for s in socks:
        s.close()
t = time.monotonic()
while True:
    try:
        s = socket.create_connection(addr, timeout=60)
        s.settimeout(60)
        s.sendall(b"GET /api/status HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")
        if s.recv(12).startswith(b"HTTP/1.1 200"):
            break
    except OSError:
        pass
    time.sleep(0.001)
print("%.3f s" % (time.monotonic() - t))
EOF
}

echo "bursts past --max-connections 128 (--mode M):"
start_server M 128
for conns in 256 384 512; do
  wrk -t8 -c"$conns" -d"${SECONDS_EACH}s" -s "$WORK/pages.lua" "$URL" > "$WORK/wrk"
  rps=$(awk '/^Requests\/sec/ { print $2 }' "$WORK/wrk")
  after=$(first_page_after wrk)
  echo "  wrk at $conns connections: $rps pages/s; a new client's first page $after after it"
  summary "M, a burst of $conns connections past --max-connections 128: a new client's first page $after after it (< 1 s)"
done
after=$(first_page_after half)
echo "  300 half-sent requests, closed: a new client's first page $after after they closed"
summary "M, 300 half-sent requests closed: a new client's first page $after after them (< 1 s)"
stop_server
echo "summary ($RECORDS files, ${WORKERS:-the default number of} workers):"
sed 's/^/  /' "$WORK/summary"
