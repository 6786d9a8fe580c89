#!/bin/sh
# Benchmark of qelmarn-web's search and kept pages on a catalogue of RECORDS
# files, single-user and as a network station: the start to "listening on"
# and to the word index being ready; the server's own memory before and
# after the index; the first page of searches (a mix of frequent and rare
# words, several words, with filters) at 16 connections (wrk: pages/s,
# p50, p99, server processor time a page); /new, /areas and the list by
# size from the kept results; in network mode the same searches beside a
# station that takes every slot every 5 ms (its waits for the server's read
# locks), and how long a file another station deletes takes to be no
# longer counted.
#
#   sh bench/web-search-bench.sh [BUILD_DIR] [RECORDS] [SECONDS]
#
# Defaults: build, 1000000, 10. The catalogue is written with
# `qelmarn-mkdb --random RECORDS --seed 1 --dia clean` into a temporary
# directory removed at the end. The server listens on 127.0.0.1 only.
#
# Needs wrk, curl and python3 (the station's lock probe).
set -eu
BUILD=${1:-build}
RECORDS=${2:-1000000}
SECONDS_EACH=${3:-10}
BUILD=$(cd "$BUILD" && pwd)
for tool in qelmarn-mkdb qelmarn-web qelmarn-station; do
  [ -x "$BUILD/$tool" ] || { echo "web-search-bench: $BUILD/$tool not built" >&2; exit 2; }
done
for tool in wrk curl python3; do
  command -v "$tool" >/dev/null || { echo "web-search-bench: $tool is not installed" >&2; exit 2; }
done

WORK=$(mktemp -d "${TMPDIR:-/tmp}/qelmarn-web-search-bench-$$-XXXXXX")
SERVER=""
cleanup() {
  [ -n "$SERVER" ] && kill "$SERVER" 2>/dev/null && wait "$SERVER" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT INT TERM
mkdir "$WORK/db"
echo "catalogue: $RECORDS records (qelmarn-mkdb --random $RECORDS --seed 1)"
"$BUILD/qelmarn-mkdb" --random "$RECORDS" --seed 1 --dia clean "$WORK/db/allfiles" >/dev/null

lua_of() {
  {
    echo "local paths = {"
    for p in "$@"; do echo "\"$p\","; done
    echo "}"
    echo "local i = 0"
    echo "request = function()"
    echo "  i = i + 1"
    echo "  return wrk.format(\"GET\", paths[(i % #paths) + 1])"
    echo "end"
  } > "$WORK/paths.lua"
}

now_ms() { date +%s%3N; }

start_server() {
  t0=$(now_ms)
  "$BUILD/qelmarn-web" --listen 127.0.0.1:0 --mode "$1" "$WORK/db/allfiles" > "$WORK/server.out" 2> "$WORK/server.err" &
  SERVER=$!
  while ! grep -q '^listening on ' "$WORK/server.out" 2>/dev/null; do
    kill -0 "$SERVER" 2>/dev/null || { cat "$WORK/server.err" >&2; exit 1; }
    sleep 0.005
  done
  t1=$(now_ms)
  anon0=$(awk '/^RssAnon/ { print $2 }' "/proc/$SERVER/status")
  URL=$(sed -n 's/^listening on \(.*\)\/$/\1/p' "$WORK/server.out")
  while [ "$(curl -s -o /dev/null -w '%{http_code}' "$URL/api/areas")" != 200 ]; do sleep 0.01; done
  t2=$(now_ms)
  anon1=$(awk '/^RssAnon/ { print $2 }' "/proc/$SERVER/status")
  # The workers: each one's own memory, and the shared image of the index
  # (the part of it each has touched).
  for w in $(cat "/proc/$SERVER/task/$SERVER/children" 2>/dev/null); do
    echo "  worker $w: $(awk '/^RssAnon/ { print $2 }' "/proc/$w/status") kB anonymous, $(awk '/^RssShmem/ { print $2 }' "/proc/$w/status") kB of the shared index"
  done
  echo "  start to listening: $((t1 - t0)) ms; to the word index ready: $((t2 - t0)) ms"
  echo "  server memory (anonymous): $anon0 kB at listening, $anon1 kB with the index ($(( (anon1 - anon0) / 1024 )) MiB more)"
}

stop_server() {
  kill "$SERVER"
  wait "$SERVER" || true
  SERVER=""
}

slot_probe() {
  python3 - "$WORK/db/allfiles.DIA" "$1" <<'PY'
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
PY
}

load() {
  label=$1
  shift
  lua_of "$@"
  cpu0=$(awk '{ print $14 + $15 }' "/proc/$SERVER/stat")
  wrk -t8 -c16 -d"${SECONDS_EACH}s" --latency -s "$WORK/paths.lua" "$URL" > "$WORK/wrk"
  cpu1=$(awk '{ print $14 + $15 }' "/proc/$SERVER/stat")
  total=$(awk '/requests in/ { print $1 }' "$WORK/wrk")
  rps=$(awk '/^Requests\/sec/ { print $2 }' "$WORK/wrk")
  p50=$(awk '$1 == "50%" { print $2 }' "$WORK/wrk")
  p99=$(awk '$1 == "99%" { print $2 }' "$WORK/wrk")
  errors=$(awk '/Non-2xx|Socket errors/ { print }' "$WORK/wrk")
  cpu=$(awk -v t=$((cpu1 - cpu0)) -v n="$total" -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.0f", t / hz * 1e6 / n }')
  echo "  $label, 16 connections: $rps pages/s, p50 $p50, p99 $p99, server CPU $cpu us a page ${errors:+($errors)}"
}

SEARCHES="/api/search?q=chess /api/search?q=a /api/search?q=prog /api/search?q=menu+sys /api/search?q=zip
/api/search?q=game /api/search?q=s+z /api/search?q=m%C3%BCller /api/search?q=naive /api/search?q=qzx
/api/search?q=d&area=3-9 /api/search?q=e&since=1995-01-01 /api/search?q=the+for+with /api/search?q=1
/api/search?q=astro+arc /api/search?q=dave+smith /api/search?q=v2&uploader=mary+smith"

for mode in D M; do
  [ "$mode" = D ] && echo "single-user (--mode D):" || echo "network station (--mode M):"
  start_server "$mode"
  # shellcheck disable=SC2086
  load "searches (first page)" $SEARCHES
  load "/new, /new?days=3650&area=5, /areas, /files?sort=size" "/new" "/new?days=3650&area=5" "/areas" "/files?sort=size"
  if [ "$mode" = M ]; then
    slot_probe "$SECONDS_EACH" > "$WORK/probe" &
    PROBE=$!
    # shellcheck disable=SC2086
    load "searches beside the station" $SEARCHES
    wait "$PROBE"
    cat "$WORK/probe"
    # A file another station deletes (a whole name; the station rebuilds
    # the index): the time from the end of its change until the areas no
    # longer count it (the same index answers the searches).
    name=$(curl -s "$URL/api/files?limit=1" | python3 -c 'import json,sys; print(json.load(sys.stdin)["files"][0]["name"])')
    before=$(curl -s "$URL/api/areas" | python3 -c 'import json,sys; print(sum(a["files"] for a in json.load(sys.stdin)["areas"]))')
    t0=$(now_ms)
    "$BUILD/qelmarn-station" --delete-name "$name" "$WORK/db/allfiles" >/dev/null
    t1=$(now_ms)
    while :; do
      n=$(curl -s "$URL/api/areas" | python3 -c 'import json,sys; print(sum(a["files"] for a in json.load(sys.stdin)["areas"]))' 2>/dev/null || echo 0)
      [ "$n" -lt "$before" ] && break
      sleep 0.05
    done
    t2=$(now_ms)
    echo "  a file deleted by another station: its change took $((t1 - t0)) ms, no longer counted $((t2 - t1)) ms after it"
  fi
  stop_server
done
