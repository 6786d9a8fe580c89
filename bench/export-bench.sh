#!/bin/bash
# The 1,000,000-record key-1 export of qelmarn-dump in each format, beside
# the same records formatted from memory in the same order (export_bench),
# cat of the data file, the sqlite3 shell's indexed scan of the same
# catalogue (in the database the dump's own --format sqlite made, in the
# order of its name index) and the shell making the same database from the
# dump's CSV: the same table, the same four indexes and the same full-text
# table. Each command runs three times on a warm cache; the best wall time
# counts (user and system time beside it).
#
#   bench/export-bench.sh [BUILD]      (default build; needs sqlite3)
#
# The fileblock is made by qelmarn-mkdb --random (1,000,000 records of 256
# bytes) in /tmp/qelmarn-export-bench-1m or $QELMARN_BENCH_DIR, first if
# missing. QELMARN_BENCH_GROWTH=1 also makes a 4,000,000-record fileblock
# beside it and times the SQLite export and its peer on both, for their
# growth.
set -e
B=$(cd "${1:-build}" && pwd)
export QELMARN_BENCH_DIR=${QELMARN_BENCH_DIR:-/tmp/qelmarn-export-bench-1m}
FB=$QELMARN_BENCH_DIR/allfiles
mkdir -p "$QELMARN_BENCH_DIR"
[ -f "$FB.DAT" ] && [ -f "$FB.IX" ] || "$B/qelmarn-mkdb" --random 1000000 --reclen 256 "$FB" >/dev/null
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

# The sqlite3 shell making the database the dump's --format sqlite makes.
peer_db() { # CSV DB
  rm -f "$2"
  sqlite3 "$2" "CREATE TABLE files (ref INTEGER PRIMARY KEY, state INTEGER NOT NULL, area INTEGER NOT NULL,
      name TEXT NOT NULL, size INTEGER NOT NULL, file_date TEXT, last_access TEXT, downloads INTEGER NOT NULL,
      flags INTEGER NOT NULL, password_required INTEGER NOT NULL, on_cdrom INTEGER NOT NULL,
      offline INTEGER NOT NULL, uploader TEXT NOT NULL, description TEXT NOT NULL)" \
    ".import --csv --skip 1 $1 files" \
    "CREATE INDEX files_name ON files(name COLLATE NOCASE)" "CREATE INDEX files_area ON files(area)" \
    "CREATE INDEX files_file_date ON files(file_date)" "CREATE INDEX files_uploader ON files(uploader)" \
    "CREATE VIRTUAL TABLE files_fts USING fts5(name, uploader, description, content='files',
       content_rowid='ref', tokenize='unicode61 remove_diacritics 2')" \
    "INSERT INTO files_fts(files_fts) VALUES('rebuild')"
}

cat "$FB.DAT" "$FB.IX" > /dev/null
best "cat of the data file" : cat "$FB.DAT"
for f in tsv csv jsonl listing filelist; do
  best "qelmarn-dump --format $f" : "$B/qelmarn-dump" --format "$f" "$FB"
done
best "qelmarn-dump --area 5 (key 2)" : "$B/qelmarn-dump" --area 5 "$FB"
best "qelmarn-dump --key 1 --text (all)" : "$B/qelmarn-dump" --text zzzzzz "$FB"
best "qelmarn-dump --format sqlite" "rm -f $W/c.db" "$B/qelmarn-dump" --format sqlite --output "$W/c.db" "$FB"
"$B/qelmarn-dump" --format csv "$FB" > "$W/c.csv"
best "sqlite3 indexed scan (by name)" : sqlite3 -separator '	' "$W/c.db" \
  "SELECT * FROM files INDEXED BY files_name ORDER BY name COLLATE NOCASE"
best "sqlite3 making the same database" : peer_db "$W/c.csv" "$W/p.db"

if [ "${QELMARN_BENCH_GROWTH:-0}" = 1 ]; then
  FB4=$QELMARN_BENCH_DIR/allfiles4m
  [ -f "$FB4.DAT" ] && [ -f "$FB4.IX" ] || "$B/qelmarn-mkdb" --random 4000000 --reclen 256 "$FB4" >/dev/null
  "$B/qelmarn-dump" --format csv "$FB4" > "$W/c4.csv"
  rm -f "$W/c4.db"
  TIMEFORMAT='%R'
  t4=$( { time "$B/qelmarn-dump" --format sqlite --output "$W/c4.db" "$FB4"; } 2>&1 | tail -1)
  p4=$( { time peer_db "$W/c4.csv" "$W/p4.db"; } 2>&1 | tail -1)
  rm -f "$W/c4.csv" "$W/c4.db" "$W/p4.db"
  printf '%-34s %8.3f s\n' "qelmarn-dump --format sqlite, 4M" "$t4" "sqlite3 making it, 4M" "$p4"
  echo "sqlite4 $t4" >> "$W/times"
  echo "peer4 $p4" >> "$W/times"
fi

"$B/bench/export_bench" --benchmark_format=csv 2>/dev/null | awk -F, '/BM_FormatFromMemory/ {
  f = $1; gsub(/[^0-9]/, "", f); f = f + 0; name = (f == 0 ? "tsv" : f == 1 ? "csv" : f == 2 ? "jsonl" : "listing");
  printf "%-34s %8.3f s\n", "formatted from memory: " name, $3 / 1000 }' | tee -a "$W/floor"

awk '
  FILENAME ~ /times$/ { v[$0]; split($0, p, " "); t[substr($0, 1, length($0) - length(p[length(p)]) - 1)] = p[length(p)] }
  FILENAME ~ /floor$/ { n = $0; sub(/^formatted from memory: /, "", n); split(n, q, " "); m[q[1]] = q[2] }
  END {
    tsv = t["qelmarn-dump --format tsv"]
    printf "\nratios\n"
    printf "  tsv export / tsv from memory            %6.2f\n", tsv / m["tsv"]
    printf "  tsv export / sqlite3 indexed scan       %6.2f  (goal <= 0.1)\n", tsv / t["sqlite3 indexed scan (by name)"]
    printf "  tsv export / cat of the data file       %6.2f\n", tsv / t["cat of the data file"]
    printf "  filelist export / tsv export            %6.2f  (goal <= 1.5)\n", t["qelmarn-dump --format filelist"] / tsv
    printf "  csv export / tsv export                 %6.2f\n", t["qelmarn-dump --format csv"] / tsv
    printf "  jsonl export / tsv export               %6.2f\n", t["qelmarn-dump --format jsonl"] / tsv
    printf "  --area 5 / a walk of all of key 1       %6.2f\n", t["qelmarn-dump --area 5 (key 2)"] / t["qelmarn-dump --key 1 --text (all)"]
    printf "  sqlite export / sqlite3 making it       %6.2f  (goal <= 1.5)\n", t["qelmarn-dump --format sqlite"] / t["sqlite3 making the same database"]
    if ("sqlite4" in t) {
      printf "  sqlite export 4M / 1M                   %6.2f  (the peer: %.2f)\n", t["sqlite4"] / t["qelmarn-dump --format sqlite"], t["peer4"] / t["sqlite3 making the same database"]
      printf "  sqlite export / sqlite3 making it, 4M   %6.2f  (goal <= 1.5)\n", t["sqlite4"] / t["peer4"]
    }
  }' "$W/times" "$W/floor"
