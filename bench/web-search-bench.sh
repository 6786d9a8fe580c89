#!/bin/sh
# Benchmark of qelmarn-web's search and kept pages on a catalogue of RECORDS
# files, single-user and as a network station, with the server's workers
# (one for each processor, or WORKERS=N):
# - the start to "listening on" and to the word index being ready;
# - the server's own memory (what it has resident less the pages of the
#   data file it maps for reading records): at "listening on", before the
#   index is made, and again once it is ready and after the load, so that
#   the two differ by what the index costs; all processes together (pages
#   shared between them, such as the index's one image, counted once) and
#   each worker's own;
# - the first page of searches (a mix of frequent and rare words, several
#   words, with filters) at 16 connections (wrk: pages/s, p50, p99, the
#   processor time of all workers a page); /new, /areas and the list by
#   size from the kept results;
# - in network mode, searches and list pages at 16 and at 64 connections
#   beside a station that takes every slot every 5 ms: how long that
#   station waits for the server's read locks (the BBS's lock waits), and
#   what the pages' latency is meanwhile;
# - in network mode, how long after another station deleted a file the
#   server no longer counts it (the index made anew).
# At the end one summary block gathers the figures.
#
#   sh bench/web-search-bench.sh [BUILD_DIR] [RECORDS] [SECONDS]
#
# Defaults: build, 1000000, 10. The catalogue is written with
# `qelmarn-mkdb --random RECORDS --seed 1 --reclen RECLEN --dia clean`
# (RECLEN=512 by default: at the BBS's record length of 2339 a million
# records pass the 2 GiB a data file holds) into a temporary directory
# removed at the end. The server listens on 127.0.0.1 only.
#
# Needs wrk, curl and python3 (the station's lock probe).
set -eu
BUILD=${1:-build}
RECORDS=${2:-1000000}
SECONDS_EACH=${3:-10}
RECLEN=${RECLEN:-512}
BUILD=$(cd "$BUILD" && pwd)
for tool in qelmarn-mkdb qelmarn-dump qelmarn-web qelmarn-station; do
  [ -x "$BUILD/$tool" ] || { echo "web-search-bench: $BUILD/$tool not built" >&2; exit 2; }
done
for tool in wrk curl python3; do
  command -v "$tool" >/dev/null || { echo "web-search-bench: $tool is not installed" >&2; exit 2; }
done

WORK=$(mktemp -d "${TMPDIR:-/tmp}/qelmarn-web-search-bench-$$-XXXXXX")
SERVER=""
PROBE=""
cleanup() {
  [ -n "$PROBE" ] && kill "$PROBE" 2>/dev/null && wait "$PROBE" 2>/dev/null
  [ -n "$SERVER" ] && kill "$SERVER" 2>/dev/null && wait "$SERVER" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT INT TERM
mkdir "$WORK/db"
echo "catalogue: $RECORDS records (qelmarn-mkdb --random $RECORDS --seed 1 --reclen $RECLEN --dia clean)"
"$BUILD/qelmarn-mkdb" --random "$RECORDS" --seed 1 --reclen "$RECLEN" --dia clean "$WORK/db/allfiles" >/dev/null
: > "$WORK/summary"
summary() { echo "$*" >> "$WORK/summary"; }
. "$(dirname "$0")/web-bench-lib.sh"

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

# The server's own memory, from each process's map: what is resident less
# the pages of the data file (mapped for reading records, the page cache
# that every reader shares). A line "total TOTAL_KB MAKER_KB LOW_KB HIGH_KB
# INDEX_KB N IMAGE_KB": all processes together counted by their proportional share
# (a page that several map, as the one image of the word index, once);
# the first worker's resident pages (it makes the index); the least and
# most of the other workers; the pages of the shared index image one
# worker has resident; the number of workers; the size of the image.
server_memory() {
  for p in $(server_workers); do
    awk -v p="$p" '
      /^[0-9a-f]+-[0-9a-f]+ / { data = ($6 ~ /allfiles\.DAT$/); image = ($6 ~ /^\/memfd:qelmarn-web-index/) }
      /^Size:/ { if (image) size += $2 }
      /^Rss:/ { if (!data) rss += $2; if (image) img += $2 }
      /^Pss:/ { if (!data) pss += $2 }
      END { print "worker", p, rss + 0, pss + 0, img + 0, size + 0 }' "/proc/$p/smaps" 2>/dev/null || true
  done > "$WORK/memory"
  parent=$(awk '/^[0-9a-f]+-[0-9a-f]+ / { data = ($6 ~ /allfiles\.DAT$/) } /^Pss:/ { if (!data) pss += $2 } END { print pss + 0 }' \
    "/proc/$SERVER/smaps")
  maker=$(awk 'NR == 1 { print $2 }' "$WORK/memory")
  awk -v parent="$parent" -v maker="$maker" '
    { total += $4; n++; if ($6 > size) size = $6; if ($2 == maker) { mk = $3; next } if (lo == "" || $3 < lo) lo = $3; if ($3 > hi) hi = $3; img = $5 }
    END { if (lo == "") { lo = 0; hi = 0 } print "total", total + parent, mk, lo, hi, img + 0, n, size + 0 }' "$WORK/memory"
}

mib() { awk -v k="$1" 'BEGIN { printf "%.1f MiB", k / 1024 }'; }

# Prints the memory line of server_memory readably, with a label.
show_memory() {
  set -- $2
  echo "  server's own memory $LABEL: $(mib "$2") all $7 workers and the parent together; the index maker $(mib "$3"), each other worker $(mib "$4")..$(mib "$5") (of it $(mib "$6") of the shared index image of $(mib "$8"))"
}

start_server() {
  t0=$(now_ms)
  "$BUILD/qelmarn-web" --listen 127.0.0.1:0 --mode "$1" ${WORKERS:+--workers "$WORKERS"} "$WORK/db/allfiles" \
    > "$WORK/server.out" 2> "$WORK/server.err" &
  SERVER=$!
  while ! grep -q '^listening on ' "$WORK/server.out" 2>/dev/null; do
    kill -0 "$SERVER" 2>/dev/null || { cat "$WORK/server.err" >&2; exit 1; }
    sleep 0.005
  done
  t1=$(now_ms)
  MEM0=$(server_memory)
  URL=$(sed -n 's/^listening on \(.*\)\/$/\1/p' "$WORK/server.out")
  while [ "$(curl -s -o /dev/null -w '%{http_code}' "$URL/api/areas")" != 200 ]; do sleep 0.01; done
  t2=$(now_ms)
  # Every worker takes up the index within 100 ms of its being published.
  sleep 0.3
  MEM1=$(server_memory)
  START_MS=$((t1 - t0))
  READY_MS=$((t2 - t0))
  echo "  start to listening: $START_MS ms; to the word index ready: $READY_MS ms"
  LABEL="at listening (no index yet)" show_memory x "$MEM0"
  LABEL="with the index" show_memory x "$MEM1"
}

# The waits of a station that takes the lock of every station slot with a
# blocking open file description lock, lets go at once, and again every
# 5 ms: "p50 p99 longest count" in ms.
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
print("%.2f %.2f %.2f %d" % (waits[len(waits) // 2], waits[int(len(waits) * 0.99)], waits[-1], len(waits)))
PY
}

# Runs wrk at $CONNS connections over the paths given; sets RPS, P50, P99
# and CPU (the processor time of all workers a page, in µs) and prints a
# line with the label.
load() {
  label=$1
  shift
  lua_of "$@"
  threads=$CONNS
  [ "$threads" -gt 8 ] && threads=8
  cpu0=$(server_ticks)
  wrk -t"$threads" -c"$CONNS" -d"${SECONDS_EACH}s" --latency -s "$WORK/paths.lua" "$URL" > "$WORK/wrk"
  cpu1=$(server_ticks)
  total=$(awk '/requests in/ { print $1 }' "$WORK/wrk")
  RPS=$(awk '/^Requests\/sec/ { print $2 }' "$WORK/wrk")
  P50=$(awk '$1 == "50%" { print $2 }' "$WORK/wrk")
  P99=$(awk '$1 == "99%" { print $2 }' "$WORK/wrk")
  errors=$(awk '/Non-2xx|Socket errors/ { print }' "$WORK/wrk")
  CPU=$(awk -v t=$((cpu1 - cpu0)) -v n="$total" -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.0f", t / hz * 1e6 / n }')
  echo "  $label, $CONNS connections: $RPS pages/s, p50 $P50, p99 $P99, server CPU $CPU us a page ${errors:+($errors)}"
}

SEARCHES="/api/search?q=chess /api/search?q=a /api/search?q=prog /api/search?q=menu+sys /api/search?q=zip
/api/search?q=game /api/search?q=s+z /api/search?q=m%C3%BCller /api/search?q=naive /api/search?q=qzx
/api/search?q=d&area=3-9 /api/search?q=e&since=1995-01-01 /api/search?q=the+for+with /api/search?q=1
/api/search?q=astro+arc /api/search?q=dave+smith /api/search?q=v2&uploader=mary+smith"
# Searches as pages and the list pages a visitor reads beside them.
MIXED="/files?q=chess /files?q=prog /files?q=menu+sys /files?q=game&area=3-9 /files?q=m%C3%BCller
/files /files?order=area&area=5 /files?text=dos /file/1 /new /areas /files?sort=size
/api/search?q=zip /api/search?q=s+z /api/search?q=naive /api/files?limit=50"
# and list pages by name starting at 20 positions spread over the whole
# catalogue (the cursors of every (RECORDS/20)-th entry of key 1).
STEP=$((RECORDS / 20))
[ "$STEP" -ge 1 ] || STEP=1
MIXED="$MIXED $("$BUILD/qelmarn-dump" --mode D "$WORK/db/allfiles" |
  awk -F '\t' -v step="$STEP" 'NR % step == 1 { printf "/files?after=n%s.%s ", $2, $1 }')"

for mode in D M; do
  if [ "$mode" = D ]; then echo "single-user (--mode D):"; else echo "network station (--mode M):"; fi
  start_server "$mode"
  CONNS=16
  # shellcheck disable=SC2086
  load "searches (first page)" $SEARCHES
  summary "$mode: start to listening $START_MS ms (< 2000), to the index ready $READY_MS ms;" \
    "search, first page, 16 connections: p50 $P50, p99 $P99 (< 50 ms), $RPS pages/s"
  load "/new, /new?days=3650&area=5, /areas, /files?sort=size" "/new" "/new?days=3650&area=5" "/areas" "/files?sort=size"
  if [ "$mode" = M ]; then
    for CONNS in 16 64; do
      # shellcheck disable=SC2086
      load "searches and list pages" $MIXED
      alone="p50 $P50, p99 $P99, $RPS pages/s"
      slot_probe "$SECONDS_EACH" > "$WORK/probe" &
      PROBE=$!
      # shellcheck disable=SC2086
      load "searches and list pages beside the station" $MIXED
      wait "$PROBE"
      PROBE=""
      set -- $(cat "$WORK/probe")
      echo "  the station taking every slot every 5 ms: $4 times, its wait p50 $1 ms, p99 $2 ms, longest $3 ms"
      summary "M: beside a station taking every slot every 5 ms, searches and pages at $CONNS connections:" \
        "its lock waits p50 $1 ms, p99 $2 ms, longest $3 ms (< 50); the pages p50 $P50, p99 $P99, $RPS pages/s" \
        "(without the station: $alone)"
    done
    # A file another station deletes (a whole name; the station rebuilds
    # the index): the time from the end of its change until the areas no
    # longer count it (the same index answers the searches).
    name=$(curl -s "$URL/api/files?limit=1" | python3 -c 'import json,sys; print(json.load(sys.stdin)["files"][0]["name"])')
    before=$(curl -s "$URL/api/areas" | python3 -c 'import json,sys; print(sum(a["files"] for a in json.load(sys.stdin)["areas"]))')
    t0=$(now_ms)
    "$BUILD/qelmarn-station" --delete-name "$name" "$WORK/db/allfiles" >/dev/null
    t1=$(now_ms)
    while :; do
      n=$(curl -s "$URL/api/areas" | python3 -c 'import json,sys; print(sum(a["files"] for a in json.load(sys.stdin)["areas"]))' 2>/dev/null || echo "$before")
      [ "$n" -lt "$before" ] && break
      [ $(($(now_ms) - t1)) -gt 60000 ] && { echo "  the deleted file was still counted after 60 s"; break; }
      sleep 0.05
    done
    t2=$(now_ms)
    echo "  a file deleted by another station: its change took $((t1 - t0)) ms, no longer counted $((t2 - t1)) ms after it"
    summary "M: a file deleted by another station no longer counted $((t2 - t1)) ms after the change (< 5000)"
  fi
  MEM2=$(server_memory)
  LABEL="after the load" show_memory x "$MEM2"
  set -- $MEM0
  m0=$2
  set -- $MEM1
  m1=$2
  w1=$4
  set -- $MEM2
  summary "$mode: server's own memory, all $7 workers and the parent: $(mib "$m0") at listening, $(mib "$m1") with the" \
    "index ($(mib $((m1 - m0))) more; < 64 MiB), $(mib "$2") after the load; the index maker $(mib "$3")," \
    "each other worker $(mib "$w1") with the index, $(mib "$4")..$(mib "$5") after the load; the shared image $(mib "$8")"
  stop_server
done
echo "summary ($RECORDS files of $RECLEN bytes):"
sed 's/^/  /' "$WORK/summary"
