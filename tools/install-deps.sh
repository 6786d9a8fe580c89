#!/bin/sh
# Installs the Debian packages the build needs, only the missing ones, and
# only when run as root. Others are told what is missing.
set -e
PKGS="cmake g++ clang make pkg-config libncurses-dev libgtest-dev libgmock-dev libbenchmark-dev tmux libclang-rt-14-dev libnfs-dev man-db libmicrohttpd-dev chromium wrk nlohmann-json3-dev libsqlite3-dev sqlite3"
# The NFS tests' file server, packet filter, namespaces and delay line; their
# recommended packages (an rpcbind, a kernel NFS toolset) are not needed.
LAB_PKGS="nfs-ganesha nfs-ganesha-vfs nftables iproute2 vde2"
missing_of() {
  out=""
  for p in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      out="$out $p"
    fi
  done
  echo "$out"
}
missing=$(missing_of $PKGS)
lab_missing=$(missing_of $LAB_PKGS)
[ -z "$missing$lab_missing" ] && exit 0
if [ "$(id -u)" = 0 ]; then
  echo "Installing:$missing$lab_missing"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq || true
  [ -n "$missing" ] && apt-get install -y -qq $missing
  [ -n "$lab_missing" ] && apt-get install -y -qq --no-install-recommends $lab_missing
  exit 0
else
  echo "Missing Debian packages:$missing$lab_missing (run 'make' as root, or install them)" >&2
fi
