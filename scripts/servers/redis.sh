#!/usr/bin/env bash
# Single Redis server for the tests and benchmarks: 127.0.0.1:$MORVATH_REDIS_PORT and the
# Unix socket $MORVATH_STACK_DIR/redis/redis.sock, no persistence, state under
# $MORVATH_STACK_DIR/redis.
#   redis.sh up     start (returns at once when it already answers PING)
#   redis.sh down   stop (succeeds when it is not running)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/env.sh"
dir="$MORVATH_STACK_DIR/redis"
port=$MORVATH_REDIS_PORT

ping() { redis-cli -h 127.0.0.1 -p "$port" ping 2>/dev/null | grep -q PONG; }

case "${1:?usage: redis.sh up|down}" in
  up)
    ping && exit 0
    mkdir -p "$dir"
    redis-server --port "$port" --bind 127.0.0.1 --daemonize yes --save '' --appendonly no \
      --unixsocket "$dir/redis.sock" --unixsocketperm 700 \
      --dir "$dir" --pidfile "$dir/redis.pid" --logfile "$dir/redis.log"
    for _ in $(seq 1 100); do
      ping && exit 0
      sleep 0.1
    done
    echo "redis: no answer on port $port; see $dir/redis.log" >&2
    exit 1
    ;;
  down)
    if ping; then
      redis-cli -h 127.0.0.1 -p "$port" shutdown nosave >/dev/null 2>&1 || true
    fi
    for _ in $(seq 1 50); do
      ping || exit 0
      sleep 0.1
    done
    echo "redis: still running on port $port" >&2
    exit 1
    ;;
  *)
    echo "usage: redis.sh up|down" >&2
    exit 2
    ;;
esac
