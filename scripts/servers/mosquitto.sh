#!/usr/bin/env bash
# Mosquitto for the tests and benchmarks, state under $MORVATH_STACK_DIR/mosquitto:
#   127.0.0.1:$MORVATH_MQTT_PORT       anonymous access
#   127.0.0.1:$MORVATH_MQTT_AUTH_PORT  user "mq user" with password "p:a@s/s#1" only
# max_queued_messages 0: a subscriber that falls behind gets every QoS 0 message late
# instead of losing the ones beyond the default limit of 1000.
#   mosquitto.sh up     start (returns at once when it already answers)
#   mosquitto.sh down   stop (succeeds when it is not running)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/env.sh"
dir="$MORVATH_STACK_DIR/mosquitto"
port=$MORVATH_MQTT_PORT
auth_port=$MORVATH_MQTT_AUTH_PORT

ping() {
  mosquitto_pub -h 127.0.0.1 -p "$port" -t morvath/ping -m x >/dev/null 2>&1 &&
    mosquitto_pub -h 127.0.0.1 -p "$auth_port" -u "mq user" -P 'p:a@s/s#1' -t morvath/ping -m x >/dev/null 2>&1
}

case "${1:?usage: mosquitto.sh up|down}" in
  up)
    ping && exit 0
    mkdir -p "$dir"
    : >"$dir/passwd"
    chmod 600 "$dir/passwd"
    mosquitto_passwd -b "$dir/passwd" "mq user" 'p:a@s/s#1'
    cat >"$dir/mosquitto.conf" <<CONF
per_listener_settings true
user root
pid_file $dir/mosquitto.pid
log_dest file $dir/mosquitto.log
max_queued_messages 0
listener $port 127.0.0.1
allow_anonymous true
listener $auth_port 127.0.0.1
allow_anonymous false
password_file $dir/passwd
CONF
    # "user root" keeps the broker as the caller, who owns the state directory; as root that
    # draws a start-up warning, which goes to the log with everything else the broker says
    # before it has opened its log file.
    mosquitto -c "$dir/mosquitto.conf" -d >>"$dir/mosquitto.log" 2>&1
    for _ in $(seq 1 100); do
      ping && exit 0
      sleep 0.1
    done
    echo "mosquitto: no answer on port $port/$auth_port; its log $dir/mosquitto.log ends:" >&2
    grep -v 'should not be run as root' "$dir/mosquitto.log" | tail -n 5 >&2
    exit 1
    ;;
  down)
    if [ -f "$dir/mosquitto.pid" ]; then
      pid=$(cat "$dir/mosquitto.pid")
      kill "$pid" 2>/dev/null || true
      for _ in $(seq 1 50); do
        kill -0 "$pid" 2>/dev/null || { rm -f "$dir/mosquitto.pid"; exit 0; }
        sleep 0.1
      done
      echo "mosquitto: pid $pid still running" >&2
      exit 1
    fi
    ;;
  *)
    echo "usage: mosquitto.sh up|down" >&2
    exit 2
    ;;
esac
