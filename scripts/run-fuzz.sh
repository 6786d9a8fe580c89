#!/bin/sh
# Builds the libFuzzer targets with clang and runs each for a bounded time
# on its seed corpus. Skipped (with a note) where clang's libFuzzer is absent.
set -e
BUILD=${1:-build-fuzz}
SECONDS_EACH=${2:-60}
if ! command -v clang++ >/dev/null 2>&1; then
  echo "fuzz: clang++ not found, skipped"; exit 0
fi
[ -d fuzz ] || { echo "fuzz: no targets"; exit 0; }
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DQELMARN_FUZZ=ON -DQELMARN_TESTS=OFF -DQELMARN_BENCH=OFF
cmake --build "$BUILD" -j "$(nproc 2>/dev/null || echo 2)"
# Every target runs, also after one that failed; the last line counts them.
passed=0
failed=0
for t in "$BUILD"/fuzz/*_fuzz; do
  [ -f "$t" ] && [ -x "$t" ] || continue
  name=$(basename "$t")
  corpus="$BUILD/fuzz/corpus-$name"
  mkdir -p "$corpus"
  echo "fuzz: running $name for ${SECONDS_EACH}s"
  if "$BUILD/fuzz/make-seeds" "$name" "$corpus" &&
     "$t" -max_total_time="$SECONDS_EACH" -rss_limit_mb=2048 -timeout=10 "$corpus"; then
    passed=$((passed + 1))
  else
    echo "fuzz: $name failed"
    failed=$((failed + 1))
  fi
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
