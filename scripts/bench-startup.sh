#!/bin/sh
# Start-up time and peak memory of the real program, measured through tmux.
#
#   scripts/bench-startup.sh [BUILD_DIR] [RUNS]
#
# Start-up: the time from starting `qelmarn /D` in a fresh 80 x 25 tmux
# session, with the title screen's key sent at once, to the first painted
# list (row 4 showing a file), on a catalogue of 1,000,000 files; the median
# of RUNS runs (default 5).
#
# Memory: the program's peak resident size (VmHWM of /proc/PID/status) after
# it has shown the list, gone to the last page, shown the status line,
# walked the whole index in a search that finds nothing (13 characters),
# and printed the whole listing to /dev/null; for 1,000 and for 1,000,000
# files, so that one can see it does not grow with the catalogue.
#
# The catalogues are the ones `qelmarn-mkdb --random N --seed 1 --reclen 512`
# writes, kept in /tmp/qelmarn-app-bench-1m (shared with bench/app_bench)
# and /tmp/qelmarn-app-bench-1k, and made only when missing.
set -eu

BUILD=${1:-build}
RUNS=${2:-5}
QELMARN=$(cd "$BUILD" && pwd)/qelmarn
MKDB=$(cd "$BUILD" && pwd)/qelmarn-mkdb
[ -x "$QELMARN" ] && [ -x "$MKDB" ] || { echo "bench-startup: build $BUILD first" >&2; exit 2; }
command -v tmux > /dev/null || { echo "bench-startup: needs tmux" >&2; exit 2; }

WORK=$(mktemp -d /tmp/qelmarn-startup-XXXXXX)
SOCK=$WORK/tmux.sock
cleanup() { tmux -S "$SOCK" kill-server 2> /dev/null || true; rm -rf "$WORK"; }
trap cleanup EXIT INT TERM

now_ms() { echo $(($(date +%s%N) / 1000000)); }

# make_catalogue DIR COUNT STAMP
make_catalogue() {
  if [ "$(cat "$1/stamp" 2> /dev/null)" != "$3" ] || [ ! -f "$1/allfiles.DAT" ] || [ ! -f "$1/allfiles.IX" ]; then
    echo "bench-startup: writing $2 files to $1" >&2
    mkdir -p "$1"
    rm -f "$1/stamp"
    "$MKDB" --random "$2" --seed 1 --reclen 512 "$1/allfiles"
    printf '%s\n' "$3" > "$1/stamp"
  fi
  # The program runs in a directory of its own whose Vazizare.dat names the
  # catalogue's directory.
  mkdir -p "$WORK/$2"
  "$MKDB" --vazizare "$1/" "$WORK/$2/Vazizare.dat"
}

BIG=/tmp/qelmarn-app-bench-1m
SMALL=/tmp/qelmarn-app-bench-1k
make_catalogue "$BIG" 1000000 "qelmarn-mkdb --random 1000000 --seed 1 --reclen 512"
make_catalogue "$SMALL" 1000 "qelmarn-mkdb --random 1000 --seed 1 --reclen 512"

pane() { tmux -S "$SOCK" capture-pane -p -t main; }
row() { pane | sed -n "$1p"; }
# wait_for ROW REGEX [SECONDS]
wait_for() {
  limit=$(($(now_ms) + ${3:-60} * 1000))
  while ! row "$1" | grep -q -- "$2"; do
    [ "$(now_ms)" -lt "$limit" ] || { echo "bench-startup: row $1 never matched $2" >&2; pane >&2; exit 1; }
    sleep 0.01
  done
}
start() {  # start COUNT: the program on that catalogue, in a new session
  tmux -S "$SOCK" -f /dev/null new-session -d -x 80 -y 25 -s main \
    "cd '$WORK/$1' && exec env TERM=xterm-256color LANG=C.UTF-8 LC_ALL=C.UTF-8 QELMARN_PRN=/dev/null '$QELMARN' /D"
}
quit() {
  tmux -S "$SOCK" send-keys -t main Escape
  wait_for 7 'Vornikastell'
  tmux -S "$SOCK" send-keys -t main x
  wait_for 25 'Quit program'
  tmux -S "$SOCK" send-keys -t main y
  limit=$(($(now_ms) + 10000))
  while tmux -S "$SOCK" has-session -t main 2> /dev/null; do
    [ "$(now_ms)" -lt "$limit" ] || break
    sleep 0.01
  done
  tmux -S "$SOCK" kill-server 2> /dev/null || true
}

# ---- start-up time ----
times=""
i=0
while [ "$i" -lt "$RUNS" ]; do
  t0=$(now_ms)
  start 1000000
  tmux -S "$SOCK" send-keys -t main x
  wait_for 4 '^│[^ ]' 30
  t1=$(now_ms)
  times="$times $((t1 - t0))"
  quit
  i=$((i + 1))
done
median=$(printf '%s\n' $times | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
echo "start-up to the first list, 1,000,000 files: median ${median} ms of $RUNS runs (${times# } ms)"

# ---- peak memory ----
for count in 1000 1000000; do
  start $count
  tmux -S "$SOCK" send-keys -t main x
  wait_for 4 '^│[^ ]'
  pid=$(tmux -S "$SOCK" display-message -p -t main '#{pane_pid}')
  tmux -S "$SOCK" send-keys -H -t main 1b 5b 36 3b 35 7e   # Ctrl-PgDn
  tmux -S "$SOCK" send-keys -t main F9
  wait_for 25 'Records used'
  tmux -S "$SOCK" send-keys -t main x
  wait_for 25 'F4-Find'
  tmux -S "$SOCK" send-keys -t main F4
  wait_for 5 'Filename'
  tmux -S "$SOCK" send-keys -t main -l 'AAAAAAAAAAAAA'  # matches nothing: the search walks every entry
  tmux -S "$SOCK" send-keys -t main Escape
  wait_for 25 'No matching' 120
  tmux -S "$SOCK" send-keys -t main x
  wait_for 25 'F4-Find'
  tmux -S "$SOCK" send-keys -t main F8
  wait_for 25 'Sort by'
  tmux -S "$SOCK" send-keys -t main f
  wait_for 1 'Main Menu' 300
  wait_for 25 'F4-Find' 300
  hwm=$(awk '/^VmHWM/ { print $2, $3 }' "/proc/$pid/status")
  echo "peak memory, $count files: $hwm (after list, last page, status, full search walk, full listing)"
  quit
done
