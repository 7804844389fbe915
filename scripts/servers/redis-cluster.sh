#!/usr/bin/env bash
# Redis cluster of three masters (no replicas) for the tests: 127.0.0.1 on each port of
# $MORVATH_REDIS_CLUSTER_PORTS, each node with its own directory under
# $MORVATH_STACK_DIR/redis-cluster/<port>. No persistence of data; the node files are
# rewritten on every start so that a stopped cluster comes back as a fresh one.
#   redis-cluster.sh up     start and create the cluster, wait for cluster_state:ok
#                           (returns at once when the cluster already reports ok)
#   redis-cluster.sh down   stop every node (succeeds when none is running)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/env.sh"
base="$MORVATH_STACK_DIR/redis-cluster"
read -r -a ports <<<"$MORVATH_REDIS_CLUSTER_PORTS"

ping() { redis-cli -h 127.0.0.1 -p "$1" ping 2>/dev/null | grep -q PONG; }
state_ok() { redis-cli -h 127.0.0.1 -p "$1" cluster info 2>/dev/null | grep -q '^cluster_state:ok'; }
all_ok() {
  for p in "${ports[@]}"; do state_ok "$p" || return 1; done
  # Every node must see every master, else a node still misses part of the slot map.
  for p in "${ports[@]}"; do
    n=$(redis-cli -h 127.0.0.1 -p "$p" cluster nodes 2>/dev/null | grep -c master || true)
    [ "$n" -eq "${#ports[@]}" ] || return 1
  done
}

stop_all() {
  for p in "${ports[@]}"; do
    if ping "$p"; then redis-cli -h 127.0.0.1 -p "$p" shutdown nosave >/dev/null 2>&1 || true; fi
  done
  for p in "${ports[@]}"; do
    for _ in $(seq 1 50); do
      ping "$p" || break
      sleep 0.1
    done
    if ping "$p"; then
      echo "redis-cluster: node $p still running" >&2
      return 1
    fi
  done
}

case "${1:?usage: redis-cluster.sh up|down}" in
  up)
    all_ok && exit 0
    # A partial or broken cluster is rebuilt from scratch.
    stop_all
    addrs=()
    for p in "${ports[@]}"; do
      d="$base/$p"
      rm -rf "$d"
      mkdir -p "$d"
      redis-server --port "$p" --bind 127.0.0.1 --daemonize yes --save '' --appendonly no \
        --cluster-enabled yes --cluster-config-file "nodes-$p.conf" --cluster-node-timeout 5000 \
        --dir "$d" --pidfile "$d/redis.pid" --logfile "$d/redis.log"
      addrs+=("127.0.0.1:$p")
    done
    for p in "${ports[@]}"; do
      for _ in $(seq 1 100); do
        ping "$p" && break
        sleep 0.1
      done
      ping "$p" || { echo "redis-cluster: node $p does not answer; see $base/$p/redis.log" >&2; exit 1; }
    done
    redis-cli --cluster create "${addrs[@]}" --cluster-replicas 0 --cluster-yes >"$base/create.log" 2>&1 || {
      cat "$base/create.log" >&2
      exit 1
    }
    for _ in $(seq 1 300); do
      all_ok && exit 0
      sleep 0.1
    done
    echo "redis-cluster: cluster_state did not become ok" >&2
    exit 1
    ;;
  down)
    stop_all
    ;;
  *)
    echo "usage: redis-cluster.sh up|down" >&2
    exit 2
    ;;
esac
