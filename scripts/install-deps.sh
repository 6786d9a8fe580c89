#!/bin/sh
# Installs the Debian packages a build needs, only the missing ones, and
# only when run as root. Others are told what is missing.
#
#   scripts/install-deps.sh programs   what the seven programs need to build
#   scripts/install-deps.sh test       ... and the tests, benchmarks, fuzz
#                                      targets, the package build and the NFS
#                                      lab
#
# No service of a package installed here is started or left enabled: while
# apt-get runs, a policy-rc.d refuses every start (unless the machine has
# one of its own), and the services the test lab's packages ship are
# disabled afterwards. The NFS tests start the servers they need themselves.
set -e
what=${1:-programs}
PKGS="cmake g++ make pkg-config libncurses-dev libnfs-dev libsqlite3-dev"
TEST_PKGS="clang libgtest-dev libgmock-dev libbenchmark-dev tmux man-db chromium wrk nlohmann-json3-dev sqlite3
  dpkg-dev debhelper lintian libicu-dev nginx-light"
# The NFS tests' file server, packet filter and namespaces (the delay line is
# built here, build/tests/qelmarn-delayline); their
# recommended packages (an rpcbind, a kernel NFS toolset) are not needed.
LAB_PKGS="nfs-ganesha nfs-ganesha-vfs nftables iproute2"
case $what in
  programs) TEST_PKGS="" LAB_PKGS="" ;;
  test) ;;
  *) echo "usage: $0 programs|test" >&2; exit 2 ;;
esac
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
  [ "$what" = test ] || return 0
  v=$(clang --version 2>/dev/null | sed -n 's/.*clang version \([0-9][0-9]*\).*/\1/p' | head -n 1)
  [ -z "$v" ] && v=$(apt-cache depends clang 2>/dev/null | sed -n 's/.*Depends: clang-\([0-9][0-9]*\)$/\1/p' | head -n 1)
  [ -n "$v" ] && apt-cache show "libclang-rt-$v-dev" >/dev/null 2>&1 && echo "libclang-rt-$v-dev"
  return 0
}
# The lab's services: installed by its packages, never meant to run on their
# own. Disabled (and stopped, should one run) wherever they are enabled.
# The web benchmark's static server (nginx-light) runs on a port of its own
# too: its package's service is disabled like the lab's.
quiet_lab_services() {
  for p in $LAB_PKGS nginx-common; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || continue
    for unit in $(dpkg-query -L "$p" 2>/dev/null | sed -n 's|^/.*/systemd/system/\([^/]*\.service\)$|\1|p'); do
      if ls /etc/systemd/system/*.wants/"$unit" >/dev/null 2>&1; then
        echo "Disabling $unit (the tests start what they need)"
        if command -v deb-systemd-helper >/dev/null 2>&1; then
          deb-systemd-helper disable "$unit" >/dev/null 2>&1 || true
        fi
        systemctl disable "$unit" >/dev/null 2>&1 || true
        rm -f /etc/systemd/system/*.wants/"$unit"
      fi
      if [ -d /run/systemd/system ]; then systemctl stop "$unit" >/dev/null 2>&1 || true; fi
    done
  done
}
missing=$(missing_of $PKGS $TEST_PKGS)
lab_missing=$(missing_of $LAB_PKGS)
rt_missing=$(missing_of $(clang_rt_of))
if [ -z "$missing$lab_missing$rt_missing" ]; then
  [ "$(id -u)" = 0 ] && quiet_lab_services
  exit 0
fi
if [ "$(id -u)" = 0 ]; then
  echo "Installing:$missing$lab_missing$rt_missing"
  export DEBIAN_FRONTEND=noninteractive
  policy=/usr/sbin/policy-rc.d
  if [ ! -e "$policy" ]; then
    # 101: the action is not allowed. Removed again however this script ends.
    trap 'rm -f "$policy"' EXIT INT TERM
    printf '#!/bin/sh\nexit 101\n' > "$policy"
    chmod 755 "$policy"
  fi
  apt-get update -qq || true
  [ -n "$missing" ] && apt-get install -y -qq $missing
  [ -n "$lab_missing" ] && apt-get install -y -qq --no-install-recommends $lab_missing
  # Once clang is there, its own version decides the runtime package.
  rt_missing=$(missing_of $(clang_rt_of))
  [ -n "$rt_missing" ] && apt-get install -y -qq $rt_missing
  quiet_lab_services
  exit 0
else
  echo "Missing Debian packages:$missing$lab_missing$rt_missing (run 'make' as root, or install them)" >&2
fi
