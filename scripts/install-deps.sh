#!/bin/sh
# Installs the Debian packages the build needs, only the missing ones, and
# only when run as root. Others are told what is missing.
set -e
PKGS="cmake g++ clang make pkg-config libncurses-dev libgtest-dev libgmock-dev libbenchmark-dev tmux libnfs-dev man-db libmicrohttpd-dev chromium wrk nlohmann-json3-dev libsqlite3-dev sqlite3 libicu-dev"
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
# clang's runtime libraries (libFuzzer among them) are packaged per clang
# version: the package of the clang installed, or else of the one the clang
# package would install.
clang_rt_of() {
  v=$(clang --version 2>/dev/null | sed -n 's/.*clang version \([0-9][0-9]*\).*/\1/p' | head -n 1)
  [ -z "$v" ] && v=$(apt-cache depends clang 2>/dev/null | sed -n 's/.*Depends: clang-\([0-9][0-9]*\)$/\1/p' | head -n 1)
  [ -n "$v" ] && apt-cache show "libclang-rt-$v-dev" >/dev/null 2>&1 && echo "libclang-rt-$v-dev"
  return 0
}
missing=$(missing_of $PKGS)
lab_missing=$(missing_of $LAB_PKGS)
rt_missing=$(missing_of $(clang_rt_of))
[ -z "$missing$lab_missing$rt_missing" ] && exit 0
if [ "$(id -u)" = 0 ]; then
  echo "Installing:$missing$lab_missing$rt_missing"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq || true
  [ -n "$missing" ] && apt-get install -y -qq $missing
  [ -n "$lab_missing" ] && apt-get install -y -qq --no-install-recommends $lab_missing
  # Once clang is there, its own version decides the runtime package.
  rt_missing=$(missing_of $(clang_rt_of))
  [ -n "$rt_missing" ] && apt-get install -y -qq $rt_missing
  exit 0
else
  echo "Missing Debian packages:$missing$lab_missing$rt_missing (run 'make' as root, or install them)" >&2
fi
