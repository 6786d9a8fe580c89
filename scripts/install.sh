#!/bin/sh
# Installs a build with its install rules, or removes what they install.
#
#   scripts/install.sh install BUILD DESTDIR PREFIX
#   scripts/install.sh uninstall BUILD DESTDIR PREFIX
#
# Install runs `cmake --install BUILD --prefix PREFIX` with DESTDIR: the
# programs to PREFIX/bin, their pages (man/NAME.1) to PREFIX/share/man/man1,
# the bash completions to PREFIX/share/bash-completion/completions,
# qelmarn-web's unit to PREFIX/lib/systemd/system and its settings to
# SYSCONFDIR/default/qelmarn-web (SYSCONFDIR /etc for the prefixes / and
# /usr, else PREFIX/etc, as the build's GNUInstallDirs has it). Uninstall
# removes the same files, for every program that has a page in man/,
# whether the build still holds the program or not; directories stay.
set -e
action=$1 build=$2 destdir=$3 prefix=$4
if [ $# -ne 4 ] || [ -z "$build" ] || [ -z "$prefix" ]; then
  echo "usage: $0 install|uninstall BUILD DESTDIR PREFIX" >&2
  exit 2
fi
src=$(cd "$(dirname "$0")/.." && pwd)

case $action in
install)
  if [ ! -x "$build/qelmarn" ]; then
    echo "install: no programs in $build (build first)" >&2
    exit 1
  fi
  DESTDIR="$destdir" cmake --install "$build" --prefix "$prefix"
  ;;
uninstall)
  case $prefix in
    / | /usr) sysconfdir=/etc ;;
    *) sysconfdir="$prefix/etc" ;;
  esac
  root="$destdir${prefix%/}"
  for page in "$src"/man/*.1; do
    name=$(basename "$page" .1)
    for f in "$root/bin/$name" "$root/share/man/man1/$name.1" "$root/share/bash-completion/completions/$name"; do
      if [ -e "$f" ]; then
        rm -f "$f"
        echo "removed $f"
      fi
    done
  done
  for f in "$root/lib/systemd/system/qelmarn-web.service" "$destdir$sysconfdir/default/qelmarn-web"; do
    if [ -e "$f" ]; then
      rm -f "$f"
      echo "removed $f"
    fi
  done
  ;;
*)
  echo "usage: $0 install|uninstall BUILD DESTDIR PREFIX" >&2
  exit 2
  ;;
esac
