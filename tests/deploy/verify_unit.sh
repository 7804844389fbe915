#!/usr/bin/env bash
# Checks deploy/morvath.service with systemd's own parser: `systemd-analyze verify` must
# accept the unit as shipped and with its commented env(1) override line in place of
# ExecStart, printing nothing at all (a warning is a failure: systemd ignores a bad line
# and goes on, e.g. an Environment= name with a dot). Also checks the unit's exposure rating
# (systemd-analyze security, 2.0 or below), what the lock-down must leave the service, and
# that the stop timeout leaves the service its whole drain grace.
#
# verify insists that ExecStart's program exists and is executable. The unit names the
# installed path /usr/bin/morvath, which a build machine does not have, so a copy of the
# unit in a temporary directory runs the binary this tree built instead (same arguments).
# /bin/true would pass whatever the unit named; the built binary keeps the check about the
# program the unit is for.
#
# Usage: verify_unit.sh <unit file> <built morvath binary> <sample YAML configuration>
set -uo pipefail

unit=$1 binary=$2 sample=$3
installed=/usr/bin/morvath
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

command -v systemd-analyze >/dev/null || { echo "FAIL: systemd-analyze not found (scripts/install-deps installs systemd)" >&2; exit 1; }
[ -f "$unit" ] || { echo "FAIL: no unit file $unit" >&2; exit 1; }
[ -x "$binary" ] || { echo "FAIL: built binary $binary missing (build the morvath target)" >&2; exit 1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
chmod 755 "$tmp"

# Runs verify on $tmp/morvath.service; any output or a non-zero status fails. (Called in
# the script's own shell, never at the end of a pipe, so that the failure count holds.)
verify() {
  local label=$1
  local out status
  out=$(cd "$tmp" && systemd-analyze verify "$tmp/morvath.service" 2>&1)
  status=$?
  if ((status != 0)) || [ -n "$out" ]; then
    fail "$label: systemd-analyze verify exited $status and printed:"
    printf '%s\n' "$out" >&2
  else
    echo "ok: $label"
  fi
}

# The shipped unit: one ExecStart, the installed binary with --conf.
mapfile -t exec_lines < <(grep -E '^ExecStart=' "$unit")
if ((${#exec_lines[@]} != 1)); then
  fail "expected exactly one ExecStart= line, found ${#exec_lines[@]}"
elif [[ ${exec_lines[0]} != "ExecStart=$installed --conf "* ]]; then
  fail "ExecStart must run $installed --conf <file>: ${exec_lines[0]}"
fi
sed "s#^ExecStart=$installed #ExecStart=$binary #" "$unit" >"$tmp/morvath.service"
verify "unit as shipped (ExecStart=$binary)"

# The override example: a commented ExecStart through env(1), tried in place of the real one.
mapfile -t example_lines < <(grep -E '^#ExecStart=/usr/bin/env ' "$unit")
if ((${#example_lines[@]} != 1)); then
  fail "expected exactly one commented '#ExecStart=/usr/bin/env ...' override example, found ${#example_lines[@]}"
elif [[ ${example_lines[0]} != *" $installed --conf "* ]]; then
  fail "the override example must run $installed --conf <file>: ${example_lines[0]}"
else
  example=${example_lines[0]#\#}
  example=${example/ $installed / $binary }
  grep -vE '^#?ExecStart=' "$unit" | sed "/^\[Service\]/a $example" >"$tmp/morvath.service"
  verify "override example ($example)"
fi

# The exposure rating (offline: no running systemd needed) must stay at 2.0 or below, without
# taking away what the service needs: IPv4, IPv6 and Unix sockets, /proc/stat (ProcSubset=pid
# hides it), the network itself.
sed "s#^ExecStart=$installed #ExecStart=$binary #" "$unit" >"$tmp/morvath.service"
rating=$(cd "$tmp" && systemd-analyze security --offline=true --threshold=20 "$tmp/morvath.service" 2>&1)
status=$?
overall=$(printf '%s\n' "$rating" | grep -E 'Overall exposure level')
if ((status != 0)); then
  fail "systemd-analyze security rates the unit above 2.0 (exit $status): $overall"
  printf '%s\n' "$rating" | grep -E '✗' >&2
else
  echo "ok: $overall"
fi
for forbidden in '^ProcSubset=pid' '^PrivateNetwork=(yes|true|1)' '^IPAddressDeny=any'; do
  grep -qE "$forbidden" "$unit" && fail "the unit takes away what the service needs: $(grep -E "$forbidden" "$unit")"
done
families=$(sed -nE 's/^RestrictAddressFamilies=(.*)/\1/p' "$unit")
for family in AF_INET AF_INET6 AF_UNIX; do
  [[ " $families " == *" $family "* ]] || fail "RestrictAddressFamilies= lacks $family: $families"
done
# Readiness and the root-only configuration handed over as a credential.
for line in '^Type=notify$' '^LoadCredential=morvath.yaml:/etc/morvath/morvath.yaml$' '^UMask=0027$' \
  "^ExecStart=$installed --conf %d/morvath.yaml\$"; do
  grep -qE "$line" "$unit" || fail "the unit lacks a line matching $line"
done
echo "ok: address families, notify type, credential and umask"

# systemd kills the service when TimeoutStopSec runs out; the service needs its drain grace
# (http.shutdowntimeout, 20 s when 0) plus up to 2 s to release and exit.
stop=$(sed -nE 's/^TimeoutStopSec=([0-9]+)s?$/\1/p' "$unit")
grace=$(sed -nE '/^http:/,/^[^ #]/ s/^  shutdowntimeout: *([0-9]+).*/\1/p' "$sample")
if [ -z "$stop" ] || [ -z "$grace" ]; then
  fail "could not read TimeoutStopSec (seconds) from $unit or http.shutdowntimeout from $sample"
else
  ((grace == 0)) && grace=20
  if ((stop <= grace + 2)); then
    fail "TimeoutStopSec=$stop does not exceed the sample's grace of $grace s plus 2 s"
  else
    echo "ok: TimeoutStopSec=$stop exceeds the grace of $grace s plus 2 s"
  fi
fi

exit $((failures > 0))
