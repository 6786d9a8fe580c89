#!/bin/sh
# Makes the demo database: OUT_DIR/allfiles.DAT and allfiles.IX from the
# bundled catalogue (demo/catalogue.tsv), and OUT_DIR/Vazizare.dat with
# an empty database directory, so that the program run with OUT_DIR as its
# current directory finds allfiles there.
#
# Usage: scripts/make-demo.sh BUILD_DIR OUT_DIR
set -e
if [ $# -ne 2 ]; then
  echo "usage: $0 BUILD_DIR OUT_DIR" >&2
  exit 2
fi
BUILD_DIR=$1
OUT_DIR=$2
SRC_DIR=$(cd "$(dirname "$0")/.." && pwd)
MKDB="$BUILD_DIR/qelmarn-mkdb"
if [ ! -x "$MKDB" ]; then
  echo "$0: $MKDB not found; build first" >&2
  exit 1
fi
mkdir -p "$OUT_DIR"
# A DIA file left from an earlier network run would be replayed; start clean.
rm -f "$OUT_DIR/allfiles.DIA"
"$MKDB" --tsv "$SRC_DIR/demo/catalogue.tsv" --deleted 12 "$OUT_DIR/allfiles"
"$MKDB" --vazizare "" "$OUT_DIR/Vazizare.dat"
