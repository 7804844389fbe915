#!/usr/bin/env bash
# The in-memory MongoDB test server (tests/fakes/mongo) on 127.0.0.1:$MORVATH_MONGO_PORT.
#   mongo.sh up|down
# State (pid file, log) under $MORVATH_STACK_DIR/mongo. MORVATH_MONGO_SEED may name a JSON
# file of {db: {collection: [documents]}} loaded when the server starts. Idempotent.
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
. "$here/scripts/env.sh"
dir="$MORVATH_STACK_DIR/mongo"
pidfile="$dir/mongo.pid"
app="$here/tests/fakes/mongo"

running() {
  [ -f "$pidfile" ] && kill -0 "$(cat "$pidfile")" 2>/dev/null
}

accepting() {
  (exec 3<>"/dev/tcp/127.0.0.1/$MORVATH_MONGO_PORT") 2>/dev/null
}

case "${1:-}" in
  up)
    mkdir -p "$dir"
    if running && accepting; then exit 0; fi
    if [ ! -d "$app/node_modules" ]; then
      (cd "$app" && { npm ci --no-audit --no-fund >/dev/null 2>&1 || npm install --no-audit --no-fund >/dev/null; })
    fi
    seed=()
    if [ -n "${MORVATH_MONGO_SEED:-}" ]; then seed=(--seed "$MORVATH_MONGO_SEED"); fi
    nohup node "$app/server.mjs" --host 127.0.0.1 --port "$MORVATH_MONGO_PORT" "${seed[@]}" \
      >"$dir/mongo.log" 2>&1 </dev/null &
    echo $! >"$pidfile"
    for _ in $(seq 1 100); do
      if accepting; then exit 0; fi
      if ! running; then
        echo "mongo: test server exited, see $dir/mongo.log" >&2
        cat "$dir/mongo.log" >&2
        exit 1
      fi
      sleep 0.1
    done
    echo "mongo: test server not accepting on port $MORVATH_MONGO_PORT" >&2
    exit 1
    ;;
  down)
    if running; then
      pid=$(cat "$pidfile")
      kill "$pid" 2>/dev/null || true
      for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
      kill -9 "$pid" 2>/dev/null || true
    fi
    rm -f "$pidfile"
    ;;
  *)
    echo "usage: $0 up|down" >&2
    exit 2
    ;;
esac
