#!/usr/bin/env bash
# Runs a test program with a private session bus and a private bus in the system bus's place, where the
# test itself plays logind and polkit.
set -euo pipefail
# Listing the tests needs no bus.
for arg in "$@"; do
  if [[ "$arg" == --gtest_list_tests ]]; then exec "$@"; fi
done
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
daemon=""
cleanup() {
  if [[ -n $daemon ]]; then kill "$daemon" 2>/dev/null || true; wait "$daemon" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# The daemon writes its address once it accepts clients.
mkfifo "$work/address"
dbus-daemon --session --nofork --nopidfile --address="unix:path=$work/system_bus_socket" \
  --print-address=3 3>"$work/address" 2>"$work/daemon.log" &
daemon=$!
if ! read -r -t 60 address <"$work/address"; then
  cat "$work/daemon.log" >&2
  echo "wrapper: the stand-in system bus did not start" >&2
  exit 1
fi
export DBUS_SYSTEM_BUS_ADDRESS="$address"
export LSAN_OPTIONS="suppressions=$here/../lsan.supp:print_suppressions=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
export UBSAN_OPTIONS="suppressions=$here/../ubsan.supp:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
dbus-run-session -- "$@"
