#!/bin/sh
# Starts the program on the demo database: makes BUILD_DIR/demo with
# scripts/make-demo.sh when it is missing or older than the bundled catalogue,
# then runs BUILD_DIR/qelmarn /D there (the program reads Vazizare.dat from
# its current directory).
#
# Usage: scripts/run-demo.sh BUILD_DIR
set -e
if [ $# -ne 1 ]; then
  echo "usage: $0 BUILD_DIR" >&2
  exit 2
fi
SRC_DIR=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=$(cd "$1" && pwd)
DEMO_DIR="$BUILD_DIR/demo"
CATALOGUE="$SRC_DIR/demo/catalogue.tsv"
if [ ! -x "$BUILD_DIR/qelmarn" ]; then
  echo "$0: $BUILD_DIR/qelmarn not found; build first" >&2
  exit 1
fi
if [ ! -f "$DEMO_DIR/allfiles.DAT" ] || [ ! -f "$DEMO_DIR/allfiles.IX" ] ||
   [ ! -f "$DEMO_DIR/Vazizare.dat" ] || [ "$CATALOGUE" -nt "$DEMO_DIR/allfiles.DAT" ]; then
  sh "$SRC_DIR/scripts/make-demo.sh" "$BUILD_DIR" "$DEMO_DIR"
fi
cd "$DEMO_DIR"
exec "$BUILD_DIR/qelmarn" /D
