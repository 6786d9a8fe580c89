#!/bin/bash
# The 1,000,000-record key-1 export of qelmarn-dump in each format, beside
# the same records formatted from memory in the same order (export_bench),
# cat of the data file, the sqlite3 shell's indexed scan of the same
# catalogue (in the database the dump's own --format sqlite made) and the
# shell's .import of the dump's CSV. Each command runs three times on a warm
# cache; the best wall time counts (user and system time beside it).
#
#   bench/export-bench.sh [BUILD]      (default build; needs sqlite3)
#
# The fileblock is the engine benchmark's (/tmp/qelmarn-bench-1m or
# $QELMARN_BENCH_DIR: 1,000,000 records of 256 bytes); it is made first if
# missing.
set -e
B=$(cd "${1:-build}" && pwd)
export QELMARN_BENCH_DIR=${QELMARN_BENCH_DIR:-/tmp/qelmarn-bench-1m}
FB=$QELMARN_BENCH_DIR/allfiles
[ -f "$FB.DAT" ] && [ -f "$FB.IX" ] || "$B/bench/engine_bench" --benchmark_filter=OpenClose >/dev/null
W=$(mktemp -d)
trap 'rm -rf "$W"' EXIT

# best LABEL PREP COMMAND: PREP (may be :) runs before each run, untimed.
best() {
  label=$1 prep=$2
  shift 2
  bw= bu= bs=
  for i in 1 2 3; do
    eval "$prep"
    TIMEFORMAT='%R %U %S'
    t=$( { time "$@" >/dev/null; } 2>&1 | tail -1)
    w=${t%% *}
    if [ -z "$bw" ] || awk "BEGIN{exit !($w < $bw)}"; then
      bw=$w; rest=${t#* }; bu=${rest%% *}; bs=${rest#* }
    fi
  done
  printf '%-34s %8.3f s  (user %.3f, sys %.3f)\n' "$label" "$bw" "$bu" "$bs"
  eval "T_$3=$bw" 2>/dev/null || true
  echo "$label $bw" >> "$W/times"
}

cat "$FB.DAT" "$FB.IX" > /dev/null
best "cat of the data file" : cat "$FB.DAT"
for f in tsv csv jsonl listing; do
  best "qelmarn-dump --format $f" : "$B/qelmarn-dump" --format "$f" "$FB"
done
best "qelmarn-dump --format sqlite" "rm -f $W/c.db" "$B/qelmarn-dump" --format sqlite --output "$W/c.db" "$FB"
"$B/qelmarn-dump" --format csv "$FB" > "$W/c.csv"
best "sqlite3 indexed scan (by name)" : sqlite3 -separator '	' "$W/c.db" \
  "SELECT * FROM files INDEXED BY files_name ORDER BY name"
best "sqlite3 .import of the CSV" "rm -f $W/i.db" sqlite3 "$W/i.db" ".import --csv $W/c.csv files"
best "sqlite3 .import, the same indexes" "rm -f $W/i.db" sqlite3 "$W/i.db" ".import --csv $W/c.csv files" \
  "CREATE INDEX files_name ON files(name)" "CREATE INDEX files_area ON files(area)" \
  "CREATE INDEX files_file_date ON files(file_date)" "CREATE INDEX files_uploader ON files(uploader)"

"$B/bench/export_bench" --benchmark_format=csv 2>/dev/null | awk -F, '/BM_FormatFromMemory/ {
  f = $1; gsub(/[^0-9]/, "", f); f = f + 0; name = (f == 0 ? "tsv" : f == 1 ? "csv" : f == 2 ? "jsonl" : "listing");
  printf "%-34s %8.3f s\n", "formatted from memory: " name, $3 / 1000 }' | tee -a "$W/floor"

awk '
  FILENAME ~ /times$/ { v[$0]; split($0, p, " "); t[substr($0, 1, length($0) - length(p[length(p)]) - 1)] = p[length(p)] }
  FILENAME ~ /floor$/ { n = $0; sub(/^formatted from memory: /, "", n); split(n, q, " "); m[q[1]] = q[2] }
  END {
    tsv = t["qelmarn-dump --format tsv"]
    printf "\nratios\n"
    printf "  tsv export / tsv from memory            %6.2f  (goal <= 3)\n", tsv / m["tsv"]
    printf "  tsv export / sqlite3 indexed scan       %6.2f  (goal <= 0.1)\n", tsv / t["sqlite3 indexed scan (by name)"]
    printf "  tsv export / cat of the data file       %6.2f\n", tsv / t["cat of the data file"]
    printf "  csv export / tsv export                 %6.2f  (goal <= 1.2)\n", t["qelmarn-dump --format csv"] / tsv
    printf "  jsonl export / tsv export               %6.2f  (goal <= 1.2)\n", t["qelmarn-dump --format jsonl"] / tsv
    printf "  sqlite export / sqlite3 .import of CSV  %6.2f  (goal <= 2)\n", t["qelmarn-dump --format sqlite"] / t["sqlite3 .import of the CSV"]
    printf "  sqlite export / .import and its indexes %6.2f\n", t["qelmarn-dump --format sqlite"] / t["sqlite3 .import, the same indexes"]
    printf "  walk of key 1 (GetRecordInWalk) / the same records from memory: see engine_bench\n"
  }' "$W/times" "$W/floor"
