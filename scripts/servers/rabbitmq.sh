#!/usr/bin/env bash
# RabbitMQ for the tests and benchmarks: node $MORVATH_RABBIT_NODE (default rabbit@localhost) on
# 127.0.0.1:$MORVATH_RABBIT_PORT (distribution port $MORVATH_RABBIT_DIST_PORT), registered with an
# epmd of its own on 127.0.0.1:$MORVATH_RABBIT_EPMD_PORT, state under $MORVATH_STACK_DIR/rabbitmq.
# Besides the default user guest it has the user "mq:us@er/1" with password "p@s:s/w%rd#"
# and the virtual hosts "prod" and "team/a", both open to guest and that user, so that
# credentials and virtual hosts holding ":", "@", "/" and "%" can be tested
# (MORVATH_RABBIT_USERS=0 leaves them out: a test's private node needs only guest).
#   rabbitmq.sh up     start epmd and the node (returns at once when both run; users are ensured)
#   rabbitmq.sh down   stop the node and the epmd that this script started, found by their pid
#                      files; an epmd of any other program is never touched (succeeds when
#                      nothing runs)
#   rabbitmq.sh ctl ARGS... run rabbitmqctl ARGS against the node
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/env.sh"
: "${MORVATH_RABBIT_NODE:=rabbit@localhost}"
: "${MORVATH_RABBIT_USERS:=1}"
dir="$MORVATH_STACK_DIR/rabbitmq"
node=$MORVATH_RABBIT_NODE
epmd_port=$MORVATH_RABBIT_EPMD_PORT
epmd_pid_file="$dir/epmd.pid"
export RABBITMQ_NODENAME=$node
export RABBITMQ_NODE_IP_ADDRESS=127.0.0.1
export RABBITMQ_NODE_PORT=$MORVATH_RABBIT_PORT
export RABBITMQ_DIST_PORT=$MORVATH_RABBIT_DIST_PORT
# The node, its command line tools and epmd itself all find epmd through these.
export ERL_EPMD_ADDRESS=127.0.0.1
export ERL_EPMD_PORT=$epmd_port
# -start_epmd false: the node never starts an epmd of its own; it uses the one started here.
export RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS="-kernel inet_dist_use_interface {127,0,0,1} -start_epmd false"
export RABBITMQ_MNESIA_BASE="$dir/mnesia"
export RABBITMQ_LOG_BASE="$dir/log"
export RABBITMQ_PID_FILE="$dir/rabbit.pid"
export HOME=${HOME:-/root}
# The tools under /usr/lib/rabbitmq/bin run as the calling user; the /usr/sbin wrappers would
# switch to the rabbitmq user, which cannot write the state directory.
bin=/usr/lib/rabbitmq/bin
ctl() { "$bin/rabbitmqctl" -n "$node" "$@"; }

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

# True when the pid in file $1 is a live process named $2 (a reused pid is not ours).
alive() {
  local pid
  [ -f "$1" ] || return 1
  pid=$(cat "$1")
  [ -n "$pid" ] && [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = "$2" ]
}

epmd_answers() { epmd -port "$epmd_port" -names >/dev/null 2>&1; }

# Stops the process in pid file $1 if it is a live $2: TERM, then KILL after 10 s.
stop() {
  if alive "$1" "$2"; then
    local pid
    pid=$(cat "$1")
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 1 100); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -0 "$pid" 2>/dev/null && kill -9 "$pid" 2>/dev/null || true
  fi
  rm -f "$1"
}

ensure_epmd() {
  alive "$epmd_pid_file" epmd && return 0
  if epmd_answers; then
    echo "rabbitmq: port $epmd_port already has an epmd that this script did not start;" \
      "set MORVATH_RABBIT_EPMD_PORT to a free port" >&2
    exit 1
  fi
  mkdir -p "$dir"
  # setsid: epmd outlives the caller's session; in the background it is not a group
  # leader, so setsid runs it in place and $! is epmd's own pid.
  setsid epmd -port "$epmd_port" -address 127.0.0.1 </dev/null >>"$dir/epmd.log" 2>&1 &
  echo $! >"$epmd_pid_file"
  for _ in $(seq 1 50); do
    epmd_answers && return 0
    alive "$epmd_pid_file" epmd || break
    sleep 0.1
  done
  echo "rabbitmq: epmd did not start on port $epmd_port; see $dir/epmd.log" >&2
  exit 1
}

case "${1:?usage: rabbitmq.sh up|down}" in
  up)
    # Fast path: the node and epmd this script started still run, listen and have their users.
    if alive "$RABBITMQ_PID_FILE" beam.smp && alive "$epmd_pid_file" epmd && [ -f "$dir/users.done" ] &&
      [ "$(cat "$RABBITMQ_PID_FILE")" = "$(cat "$dir/users.done")" ] &&
      (exec 3<>"/dev/tcp/127.0.0.1/$MORVATH_RABBIT_PORT") 2>/dev/null; then
      exit 0
    fi
    ensure_epmd
    if ! running; then
      mkdir -p "$dir/mnesia" "$dir/log"
      "$bin/rabbitmq-server" -detached >>"$dir/start.log" 2>&1 || true
      ok=0
      for _ in $(seq 1 60); do
        if running; then
          ok=1
          break
        fi
        sleep 0.5
      done
      if ((!ok)); then
        echo "rabbitmq: node did not start; see $dir/log and $dir/start.log" >&2
        exit 1
      fi
    fi
    if [ "$MORVATH_RABBIT_USERS" != 0 ]; then ensure_users; fi
    [ -f "$RABBITMQ_PID_FILE" ] && cp "$RABBITMQ_PID_FILE" "$dir/users.done"
    ;;
  down)
    stop "$RABBITMQ_PID_FILE" beam.smp
    rm -f "$dir/users.done"
    stop "$epmd_pid_file" epmd
    ;;
  ctl)
    shift
    ctl "$@"
    ;;
  *)
    echo "usage: rabbitmq.sh up|down|ctl ARGS..." >&2
    exit 2
    ;;
esac
