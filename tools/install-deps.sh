#!/bin/sh
# Installs the Debian packages the build needs, only the missing ones, and
# only when run as root. Others are told what is missing.
set -e
PKGS="cmake g++ clang make pkg-config libncurses-dev libgtest-dev libgmock-dev libbenchmark-dev tmux libclang-rt-14-dev"
missing=""
for p in $PKGS; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done
[ -z "$missing" ] && exit 0
if [ "$(id -u)" = 0 ]; then
  echo "Installing:$missing"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq || true
  apt-get install -y -qq $missing
else
  echo "Missing Debian packages:$missing (run 'make' as root, or install them)" >&2
fi
