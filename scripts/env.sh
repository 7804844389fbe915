# Ports and places of the local servers; sourced by scripts/stack and the server scripts.
# Tests read the same variables (with the same defaults) to find the servers.
: "${MORVATH_STACK_DIR:=/tmp/morvath-stack}"
: "${MORVATH_REDIS_PORT:=6390}"
: "${MORVATH_REDIS_CLUSTER_PORTS:=7101 7102 7103}"
: "${MORVATH_MONGO_PORT:=27018}"
: "${MORVATH_MQTT_PORT:=1884}"
: "${MORVATH_RABBIT_PORT:=5673}"
: "${MORVATH_RABBIT_DIST_PORT:=25673}"
export MORVATH_STACK_DIR MORVATH_REDIS_PORT MORVATH_REDIS_CLUSTER_PORTS MORVATH_MONGO_PORT \
  MORVATH_MQTT_PORT MORVATH_RABBIT_PORT MORVATH_RABBIT_DIST_PORT
# Second Mosquitto listener that requires a user name and password (credential tests).
: "${MORVATH_MQTT_AUTH_PORT:=1885}"
export MORVATH_MQTT_AUTH_PORT
# The epmd of the local RabbitMQ node (its own, so that no other Erlang program's epmd is used).
: "${MORVATH_RABBIT_EPMD_PORT:=4370}"
export MORVATH_RABBIT_EPMD_PORT
