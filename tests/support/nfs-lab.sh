#!/bin/sh
# A small lab of machines for the NFS tests: a file server running the NFSv4
# server in a network namespace of its own, and three station machines, all
# joined by a bridge that lives in a further namespace. Every name carries the
# lab's tag (the test passes one with its PID), so parallel runs never meet.
#
#   nfs-lab.sh up TAG DIR LEASE OWNER
#                                 build the machines, export DIR/export, start
#                                 the server with a lease of LEASE seconds;
#                                 prints "ok" when the server answers. When
#                                 process OWNER ends without taking the lab
#                                 down (a crashed or killed test), a watcher
#                                 takes it down and removes DIR.
#   nfs-lab.sh down TAG DIR       stop the server, remove every namespace
#   nfs-lab.sh restart TAG DIR    stop and start the server (all state lost)
#   nfs-lab.sh stop-server TAG DIR
#   nfs-lab.sh restart-grace TAG DIR GRACE
#                                 stop the server and start it with a grace
#                                 period of GRACE seconds (its clients'
#                                 records kept): opens and locks are refused
#                                 with NFS4ERR_GRACE until it is over (the
#                                 grace stays set for later restarts)
#   nfs-lab.sh cut TAG MACHINE    drop every packet of MACHINE (s1..s3)
#   nfs-lab.sh mend TAG MACHINE   let them through again
#   nfs-lab.sh delay TAG MACHINE MS DIR [replies]
#                                 put MS of delay each way on MACHINE's
#                                 link (the delay line between the machine
#                                 and the bridge, build/tests/
#                                 qelmarn-delayline, named by
#                                 QELMARN_DELAY_LINE); with "replies",
#                                 only on what comes to the machine (1.25
#                                 ms there gives a round trip of about
#                                 1.4 ms); MS may have a fraction
#   nfs-lab.sh undelay TAG MACHINE DIR
#                                 the machine's plain link again
#   nfs-lab.sh check              exit 0 when the lab can run here
#
# Addresses: the server is 10.81.0.1, station sN is 10.81.0.1N.
set -u
cmd=${1:-}
tag=${2:-}
ns() { echo "ql$tag-$1"; }

need() {
  [ "$(id -u)" = 0 ] || { echo "not root"; return 1; }
  for t in ip ganesha.nfsd nft; do
    command -v "$t" >/dev/null 2>&1 || { echo "missing $t"; return 1; }
  done
  [ -e /usr/lib/x86_64-linux-gnu/ganesha/libfsalvfs.so ] || { echo "missing the server's VFS module"; return 1; }
  probe="qlprobe$$"
  ip netns add "$probe" 2>/dev/null || { echo "network namespaces unavailable"; return 1; }
  ip netns del "$probe"
  return 0
}

write_conf() {
  dir=$1 lease=$2
  mkdir -p "$dir/export" "$dir/recovery"
  cat >"$dir/ganesha.conf" <<EOF
NFS_CORE_PARAM {
  Protocols = 4;
  Bind_addr = 10.81.0.1;
  NFS_Port = 2049;
  Enable_NLM = false;
  Enable_RQUOTA = false;
  Enable_UDP = false;
  Plugins_Dir = /usr/lib/x86_64-linux-gnu/ganesha;
}
NFS_KRB5 { Active_krb5 = false; }
NFSV4 {
  Graceless = true;
  Lease_Lifetime = $lease;
  RecoveryRoot = $dir/recovery;
}
EXPORT {
  Export_Id = 1;
  Path = $dir/export;
  Pseudo = /export;
  Access_Type = RW;
  Squash = No_Root_Squash;
  Protocols = 4;
  Transports = TCP;
  SecType = sys;
  Attr_Expiration_Time = 0;
  FSAL { Name = VFS; }
}
EOF
}

start_server() {
  dir=$1 keep=${2:-}
  [ -n "$keep" ] || rm -rf "$dir/recovery"/* 2>/dev/null
  : >"$dir/ganesha.log"
  ip netns exec "$(ns srv)" setsid ganesha.nfsd -F -L "$dir/ganesha.log" -f "$dir/ganesha.conf" \
    -p "$dir/ganesha.pid" </dev/null >/dev/null 2>&1 &
  echo $! >"$dir/server.pid"
  i=0
  while [ $i -lt 200 ]; do
    grep -q "NFS SERVER INITIALIZED" "$dir/ganesha.log" 2>/dev/null && return 0
    kill -0 "$(cat "$dir/server.pid")" 2>/dev/null || break
    sleep 0.05
    i=$((i + 1))
  done
  echo "the server did not start:"
  tail -5 "$dir/ganesha.log"
  return 1
}

stop_server() {  # stop_server DIR [KILL]
  dir=$1
  [ -f "$dir/server.pid" ] || return 0
  pid=$(cat "$dir/server.pid")
  kill -"${2:-TERM}" "$pid" 2>/dev/null
  i=0
  while kill -0 "$pid" 2>/dev/null && [ $i -lt 100 ]; do sleep 0.05; i=$((i + 1)); done
  kill -KILL "$pid" 2>/dev/null
  rm -f "$dir/server.pid"
}

join() {  # join MACHINE ADDRESS
  m=$1 addr=$2
  ip netns add "$(ns "$m")" || return 1
  ip link add eth0 netns "$(ns "$m")" type veth peer name "$m" netns "$(ns br)" || return 1
  ip -n "$(ns br)" link set "$m" master br0 up
  ip -n "$(ns "$m")" addr add "$addr/24" dev eth0
  ip -n "$(ns "$m")" link set eth0 up
  ip -n "$(ns "$m")" link set lo up
}

take_out_delay() {  # take_out_delay MACHINE DIR
  m=$1 dir=$2
  [ -f "$dir/delay-$m.pids" ] || return 0
  for p in $(cat "$dir/delay-$m.pids"); do kill "$p" 2>/dev/null; done
  rm -f "$dir/delay-$m.pids" "$dir/wire-$m.pid"
  ip -n "$(ns br)" link del "t$m" 2>/dev/null
  ip -n "$(ns "$m")" link del eth0 2>/dev/null
  sleep 0.1
}

case "$cmd" in
  check)
    need
    ;;
  up)
    dir=$3 lease=${4:-3}
    need || exit 1
    ip netns add "$(ns br)" || exit 1
    ip -n "$(ns br)" link add br0 type bridge
    ip -n "$(ns br)" link set br0 up
    join srv 10.81.0.1 || exit 1
    for s in 1 2 3; do join "s$s" "10.81.0.1$s" || exit 1; done
    write_conf "$dir" "$lease"
    start_server "$dir" || exit 1
    owner=${5:-}
    if [ -n "$owner" ]; then
      self=$(readlink -f "$0")
      setsid sh -c "while kill -0 $owner 2>/dev/null; do sleep 1; done; QL_WATCHER=1 sh '$self' down '$tag' '$dir'; rm -rf '$dir'" \
        </dev/null >/dev/null 2>&1 &
      echo $! >"$dir/watch.pid"
    fi
    echo ok
    ;;
  down)
    dir=$3
    if [ -f "$dir/watch.pid" ] && [ -z "${QL_WATCHER:-}" ]; then
      kill "$(cat "$dir/watch.pid")" 2>/dev/null
    fi
    rm -f "$dir/watch.pid"
    stop_server "$dir" KILL
    for m in s1 s2 s3; do
      [ -f "$dir/delay-$m.pids" ] && for p in $(cat "$dir/delay-$m.pids"); do kill "$p" 2>/dev/null; done
    done
    for m in s1 s2 s3 srv br; do ip netns del "$(ns "$m")" 2>/dev/null; done
    exit 0
    ;;
  restart)
    dir=$3
    stop_server "$dir"
    start_server "$dir" && echo ok
    ;;
  stop-server)
    stop_server "$3"
    ;;
  restart-grace)
    dir=$3 grace=$4
    stop_server "$dir"
    sed -i -e "s/^  Graceless = .*;/  Graceless = false;/" -e "/^  Grace_Period = /d" \
      -e "s/^  Graceless = false;/&\n  Grace_Period = $grace;/" "$dir/ganesha.conf"
    start_server "$dir" keep && echo ok
    ;;
  cut)
    m=$3
    ip netns exec "$(ns "$m")" nft -f - <<EOF
table inet qlcut {
  chain out { type filter hook output priority 0; policy drop; }
  chain in { type filter hook input priority 0; policy drop; }
}
EOF
    ;;
  mend)
    ip netns exec "$(ns "$3")" nft delete table inet qlcut
    ;;
  delay)
    m=$3 ms=$4 dir=$5 way=${6:-both}
    # The line's side A is the bridge, side B the machine: A to B is what
    # the machine receives.
    case $way in
      both) toMachine=$ms fromMachine=$ms ;;
      replies) toMachine=$ms fromMachine=0 ;;
      *) echo "delay: the direction is both or replies" >&2; exit 2 ;;
    esac
    line=${QELMARN_DELAY_LINE:-}
    [ -n "$line" ] && [ -x "$line" ] || { echo "missing the delay line (QELMARN_DELAY_LINE: build/tests/qelmarn-delayline)"; exit 1; }
    # A delay line already in place is taken out first (the machine keeps
    # its address; its connections see a moment's pause).
    take_out_delay "$m" "$dir"
    # The machine's veth end on the bridge is replaced by a path through
    # user space: bridge <- tap t$m <- delay line <- tap eth0 -> the machine.
    # The taps live in the bridge's and the machine's namespace.
    ip -n "$(ns br)" link del "$m" 2>/dev/null
    ip -n "$(ns "$m")" link del eth0 2>/dev/null
    addr=10.81.0.1${m#s}
    ip netns exec "$(ns br)" ip tuntap add dev "t$m" mode tap vnet_hdr
    ip -n "$(ns br)" link set "t$m" master br0 up
    ip netns exec "$(ns "$m")" ip tuntap add dev eth0 mode tap vnet_hdr
    ip -n "$(ns "$m")" addr add "$addr/24" dev eth0
    setsid "$line" "/run/netns/$(ns br)" "t$m" "/run/netns/$(ns "$m")" eth0 "$toMachine" "$fromMachine" \
      "$dir/wire-$m.pid" </dev/null >>"$dir/wire-$m.log" 2>&1 &
    i=0
    while [ ! -s "$dir/wire-$m.pid" ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i + 1)); done
    [ -s "$dir/wire-$m.pid" ] || { echo "the delay line did not start:"; tail -3 "$dir/wire-$m.log"; exit 1; }
    cp "$dir/wire-$m.pid" "$dir/delay-$m.pids"
    # The machine's link comes up once the line carries its frames.
    ip -n "$(ns "$m")" link set eth0 up
    sleep 0.3
    ;;
  undelay)
    # The machine's plain link to the bridge again, in place of a delay line.
    m=$3 dir=$4
    take_out_delay "$m" "$dir"
    ip link add eth0 netns "$(ns "$m")" type veth peer name "$m" netns "$(ns br)" || exit 1
    ip -n "$(ns br)" link set "$m" master br0 up
    ip -n "$(ns "$m")" addr add "10.81.0.1${m#s}/24" dev eth0
    ip -n "$(ns "$m")" link set eth0 up
    sleep 0.3
    ;;
  *)
    echo "usage: nfs-lab.sh up|down|restart|restart-grace|stop-server|cut|mend|delay|undelay|check ..." >&2
    exit 2
    ;;
esac
