#!/bin/sh
# What `make test` runs: the normal and the sanitizer tests, then the fuzz
# targets, each phase also when one before it failed, and at the end one
# line that sums up the whole run:
#
#   N passed, M failed
#
# counting the tests of both builds and the fuzz targets. A phase that fails
# before it has counted anything (a build that breaks) counts as one failure.
# The exit status is 0 only when nothing failed.
#
#   scripts/run-tests.sh MAKE-TARGET...      (MAKE names the make to call)
MAKE=${MAKE:-make}
out=$(mktemp)
trap 'rm -f "$out" "$out.rc"' EXIT INT TERM
passed=0
failed=0
for target in "$@"; do
  { $MAKE --no-print-directory "$target" 2>&1; echo $? > "$out.rc"; } | tee "$out"
  rc=$(cat "$out.rc")
  # ctest: "97% tests passed, 2 tests failed out of 250"
  # run-fuzz.sh: "fuzz: 2 passed, 0 failed"
  counts=$(sed -n -e 's/^[0-9]*% tests passed, \([0-9]*\) tests* failed out of \([0-9]*\).*/\2 \1/p' \
                  -e 's/^fuzz: \([0-9]*\) passed, \([0-9]*\) failed$/\1 \2 fuzz/p' "$out" | tail -n 1)
  p=0 f=0
  if [ -n "$counts" ]; then
    first=${counts%% *}
    rest=${counts#* }
    second=${rest%% *}
    case $counts in
      *fuzz) p=$first f=$second ;;
      *) p=$((first - second)) f=$second ;;
    esac
  fi
  if [ "$rc" -ne 0 ] && [ "$f" -eq 0 ]; then
    echo "$target: failed" >&2
    f=1
  fi
  passed=$((passed + p))
  failed=$((failed + f))
done
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
