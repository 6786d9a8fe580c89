#!/bin/sh
# Installs the programs of a build and their manual pages, or removes them.
#
#   scripts/install.sh install BUILD DESTDIR PREFIX
#   scripts/install.sh uninstall BUILD DESTDIR PREFIX
#
# The programs are build/qelmarn and every build/qelmarn-* program; they go
# to DESTDIR/PREFIX/bin, their pages (man/NAME.1) to
# DESTDIR/PREFIX/share/man/man1. Uninstall removes the same files, those of
# the pages in man/ included, whether the build still holds the program or
# not; directories stay.
set -e
action=$1 build=$2 destdir=$3 prefix=$4
if [ $# -ne 4 ] || [ -z "$build" ] || [ -z "$prefix" ]; then
  echo "usage: $0 install|uninstall BUILD DESTDIR PREFIX" >&2
  exit 2
fi
src=$(cd "$(dirname "$0")/.." && pwd)
bindir="$destdir$prefix/bin"
mandir="$destdir$prefix/share/man/man1"

programs() {
  for p in "$build"/qelmarn "$build"/qelmarn-*; do
    [ -f "$p" ] && [ -x "$p" ] && basename "$p"
  done
  return 0
}

case $action in
install)
  names=$(programs)
  if [ -z "$names" ]; then
    echo "install: no programs in $build (build first)" >&2
    exit 1
  fi
  mkdir -p "$bindir" "$mandir"
  for name in $names; do
    install -m 755 "$build/$name" "$bindir/$name"
    echo "installed $bindir/$name"
    if [ -f "$src/man/$name.1" ]; then
      install -m 644 "$src/man/$name.1" "$mandir/$name.1"
      echo "installed $mandir/$name.1"
    else
      echo "install: no manual page man/$name.1" >&2
    fi
  done
  ;;
uninstall)
  names=$( (programs; for page in "$src"/man/*.1; do basename "$page" .1; done) | sort -u)
  for name in $names; do
    for f in "$bindir/$name" "$mandir/$name.1"; do
      if [ -e "$f" ]; then
        rm -f "$f"
        echo "removed $f"
      fi
    done
  done
  ;;
*)
  echo "usage: $0 install|uninstall BUILD DESTDIR PREFIX" >&2
  exit 2
  ;;
esac
