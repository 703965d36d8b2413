#!/usr/bin/env bash
# A private Docker engine and image registry for the end-to-end test, all under one state folder.
#
#   docker_engine.sh start STATE   start (or find running) dockerd, its containerd and a registry on
#                                  127.0.0.1; push a busybox image built from busybox-static; print
#                                  the lines DOCKER_HOST=..., DOCKER_CONFIG=..., REGISTRY=...
#   docker_engine.sh stop STATE    stop by PID what start started, and remove the bridge
#
# The engine has its own data root, exec root, pid file, socket and bridge, makes no iptables
# rules and publishes ports on 127.0.0.1 only. Nothing is fetched from the network. start is
# idempotent. Exit status 77 means the engine cannot run here (the reason is on standard error):
# the test skips. Needs the Debian packages docker.io, docker-registry and busybox-static.
set -u

cmd=${1:-}
state=${2:-}
if [ -z "$cmd" ] || [ -z "$state" ]; then
  echo "usage: $0 start|stop STATE_DIR" >&2
  exit 2
fi
mkdir -p "$state"
state=$(cd "$state" && pwd)

bridge=lumae2e0
bridge_cidr=10.213.77.1/24
sock=$state/docker.sock
export DOCKER_HOST=unix://$sock
export DOCKER_CONFIG=$state/cli

skip() {
  echo "docker engine unavailable: $*" >&2
  exit 77
}

alive() {  # alive PIDFILE: the process of the pid file runs
  [ -s "$1" ] && kill -0 "$(cat "$1")" 2>/dev/null
}

stop_pid() {  # stop_pid PIDFILE: TERM, up to 30 s, then KILL
  local pidfile=$1 pid
  alive "$pidfile" || { rm -f "$pidfile"; return 0; }
  pid=$(cat "$pidfile")
  kill -TERM "$pid" 2>/dev/null
  for _ in $(seq 300); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null
  rm -f "$pidfile"
}

if [ "$cmd" = stop ]; then
  stop_pid "$state/registry.pid"
  # dockerd stops its containers and the containerd it started.
  stop_pid "$state/dockerd.pid"
  stop_pid "$state/exec/containerd/containerd.pid"
  # dockerd makes its data root a mount of its own (and network namespaces under the exec
  # root); an engine that died leaves them behind.
  grep -F " $state/" /proc/mounts | cut -d' ' -f2 | sort -r | while read -r mnt; do
    umount "$mnt" 2>/dev/null || umount -l "$mnt" 2>/dev/null
  done
  if ip link show "$bridge" >/dev/null 2>&1; then ip link delete "$bridge" 2>/dev/null; fi
  exit 0
fi
[ "$cmd" = start ] || { echo "unknown command: $cmd" >&2; exit 2; }

for program in dockerd containerd runc docker docker-registry ip python3; do
  command -v "$program" >/dev/null 2>&1 || skip "$program not found"
done
[ -x /bin/busybox ] || skip "/bin/busybox not found (busybox-static)"

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# The bridge of this engine alone.
if ! ip link show "$bridge" >/dev/null 2>&1; then
  ip link add "$bridge" type bridge 2>/dev/null || skip "cannot create bridge $bridge"
  ip addr add "$bridge_cidr" dev "$bridge" || skip "cannot address bridge $bridge"
fi
ip link set "$bridge" up || skip "cannot bring up bridge $bridge"

if ! alive "$state/dockerd.pid"; then
  # A containerd pid file left by an engine that died would keep the new one from starting.
  if [ -e "$state/exec/containerd/containerd.pid" ] && ! alive "$state/exec/containerd/containerd.pid"; then
    rm -f "$state/exec/containerd/containerd.pid"
  fi
  rm -f "$sock"
  mkdir -p "$state/data" "$state/exec" "$DOCKER_CONFIG"
  dockerd --data-root "$state/data" --exec-root "$state/exec" --pidfile "$state/exec/dockerd.pid" \
    --host "$DOCKER_HOST" --bridge "$bridge" --iptables=false --ip-masq=false --ip 127.0.0.1 \
    --storage-driver vfs --log-level warn >>"$state/dockerd.log" 2>&1 </dev/null &
  echo $! >"$state/dockerd.pid"
fi
up=no
for _ in $(seq 300); do
  if docker version >/dev/null 2>&1; then up=yes; break; fi
  alive "$state/dockerd.pid" || break
  sleep 0.1
done
if [ $up != yes ]; then
  tail -5 "$state/dockerd.log" >&2
  "$0" stop "$state"
  skip "dockerd did not answer"
fi

if ! alive "$state/registry.pid"; then
  port=$(free_port)
  mkdir -p "$state/registry"
  cat >"$state/registry.yml" <<EOF
version: 0.1
log:
  level: warn
storage:
  filesystem:
    rootdirectory: $state/registry
http:
  addr: 127.0.0.1:$port
EOF
  echo "127.0.0.1:$port" >"$state/registry.addr"
  docker-registry serve "$state/registry.yml" >>"$state/registry.log" 2>&1 </dev/null &
  echo $! >"$state/registry.pid"
fi
registry=$(cat "$state/registry.addr")
up=no
for _ in $(seq 100); do
  if python3 -c "import urllib.request,sys; urllib.request.urlopen('http://$registry/v2/', timeout=1)" 2>/dev/null; then
    up=yes
    break
  fi
  sleep 0.1
done
[ $up = yes ] || { "$0" stop "$state"; skip "the registry did not answer"; }

# A busybox image: a web server that logs a start line and serves one page.
image=$registry/busybox:latest
if ! python3 -c "import urllib.request; urllib.request.urlopen('http://$registry/v2/busybox/tags/list', timeout=2)" 2>/dev/null; then
  rootfs=$state/rootfs
  rm -rf "$rootfs"
  mkdir -p "$rootfs/bin" "$rootfs/www" "$rootfs/tmp"
  cp /bin/busybox "$rootfs/bin/busybox"
  for applet in sh echo cat env httpd sleep; do ln -s busybox "$rootfs/bin/$applet"; done
  echo "hello from luma e2e" >"$rootfs/www/index.html"
  tar -C "$rootfs" -cf - . |
    docker import --change 'CMD ["/bin/sh", "-c", "echo luma e2e container started; exec httpd -f -v -p 80 -h /www"]' \
      - "$image" >/dev/null || { "$0" stop "$state"; skip "docker import failed"; }
  docker push "$image" >/dev/null || { "$0" stop "$state"; skip "docker push failed"; }
  docker rmi "$image" >/dev/null  # so that a deploy pulls it for real
fi

echo "DOCKER_HOST=$DOCKER_HOST"
echo "DOCKER_CONFIG=$DOCKER_CONFIG"
echo "REGISTRY=$registry"
