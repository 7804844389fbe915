#!/usr/bin/env bash
# RabbitMQ for the tests and benchmarks: node rabbit@localhost on 127.0.0.1:$MORVATH_RABBIT_PORT
# (distribution port $MORVATH_RABBIT_DIST_PORT), state under $MORVATH_STACK_DIR/rabbitmq.
# Besides the default user guest it has the user "mq:us@er/1" with password "p@s:s/w%rd#"
# and the virtual hosts "prod" and "team/a", both open to guest and that user, so that
# credentials and virtual hosts holding ":", "@", "/" and "%" can be tested.
#   rabbitmq.sh up     start (returns at once when the node already runs; users are ensured)
#   rabbitmq.sh down   stop the node and its epmd (succeeds when it is not running)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/env.sh"
dir="$MORVATH_STACK_DIR/rabbitmq"
export RABBITMQ_NODENAME=rabbit@localhost
export RABBITMQ_NODE_IP_ADDRESS=127.0.0.1
export RABBITMQ_NODE_PORT=$MORVATH_RABBIT_PORT
export RABBITMQ_DIST_PORT=$MORVATH_RABBIT_DIST_PORT
export ERL_EPMD_ADDRESS=127.0.0.1
export RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS="-kernel inet_dist_use_interface {127,0,0,1}"
export RABBITMQ_MNESIA_BASE="$dir/mnesia"
export RABBITMQ_LOG_BASE="$dir/log"
export RABBITMQ_PID_FILE="$dir/rabbit.pid"
export HOME=${HOME:-/root}
# The tools under /usr/lib/rabbitmq/bin run as the calling user; the /usr/sbin wrappers would
# switch to the rabbitmq user, which cannot write the state directory.
bin=/usr/lib/rabbitmq/bin
ctl() { "$bin/rabbitmqctl" -n rabbit@localhost "$@"; }

test_user='mq:us@er/1'
test_password='p@s:s/w%rd#'

ensure_users() {
  if ! ctl list_users -q 2>/dev/null | cut -f1 | grep -qxF "$test_user"; then
    ctl add_user "$test_user" "$test_password" >/dev/null
  fi
  ctl change_password "$test_user" "$test_password" >/dev/null
  for vhost in / prod team/a; do
    ctl add_vhost "$vhost" >/dev/null 2>&1 || true
    for user in guest "$test_user"; do
      ctl set_permissions -p "$vhost" "$user" '.*' '.*' '.*' >/dev/null
    done
  done
}

running() { ctl await_startup --timeout 2 >/dev/null 2>&1; }

case "${1:?usage: rabbitmq.sh up|down}" in
  up)
    # Fast path: the node this script started still runs, listens and has its users.
    if [ -f "$RABBITMQ_PID_FILE" ] && [ -f "$dir/users.done" ] &&
      [ "$(cat "$RABBITMQ_PID_FILE")" = "$(cat "$dir/users.done")" ] &&
      kill -0 "$(cat "$RABBITMQ_PID_FILE")" 2>/dev/null &&
      (exec 3<>"/dev/tcp/127.0.0.1/$MORVATH_RABBIT_PORT") 2>/dev/null; then
      exit 0
    fi
    if ! running; then
      mkdir -p "$dir/mnesia" "$dir/log"
      "$bin/rabbitmq-server" -detached >>"$dir/start.log" 2>&1 || true
      ok=0
      for _ in $(seq 1 40); do
        if running; then ok=1; break; fi
        sleep 1
      done
      if ((!ok)); then
        echo "rabbitmq: node did not start; see $dir/log and $dir/start.log" >&2
        exit 1
      fi
    fi
    ensure_users
    [ -f "$RABBITMQ_PID_FILE" ] && cp "$RABBITMQ_PID_FILE" "$dir/users.done"
    ;;
  down)
    if [ -f "$RABBITMQ_PID_FILE" ]; then
      pid=$(cat "$RABBITMQ_PID_FILE")
      if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
        kill "$pid" 2>/dev/null || true
        for _ in $(seq 1 100); do
          kill -0 "$pid" 2>/dev/null || break
          sleep 0.1
        done
        kill -0 "$pid" 2>/dev/null && kill -9 "$pid" 2>/dev/null || true
      fi
      rm -f "$RABBITMQ_PID_FILE"
    fi
    rm -f "$dir/users.done"
    # epmd was started by this node; stop it when no other Erlang node is registered.
    if command -v epmd >/dev/null 2>&1 && epmd -names 2>/dev/null | grep -q '^name '; then
      :
    else
      epmd -kill >/dev/null 2>&1 || true
    fi
    ;;
  *)
    echo "usage: rabbitmq.sh up|down" >&2
    exit 2
    ;;
esac
