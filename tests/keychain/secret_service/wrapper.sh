#!/usr/bin/env bash
# Runs the Secret Service tests against a private keyring: a private D-Bus session bus with its own
# gnome-keyring-daemon, unlocked with a throwaway password, in a throwaway home folder. The real
# keyring of whoever runs the tests is never touched. Called as: wrapper.sh <exe> <args...>
set -euo pipefail
exe="$1"
shift

# Listing the tests needs no keyring.
for arg in "$@"; do
  if [[ "$arg" == --gtest_list_tests ]]; then exec "$exe" "$@"; fi
done

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/home" "$scratch/run"
chmod 700 "$scratch/home" "$scratch/run"
export HOME="$scratch/home"
export XDG_DATA_HOME="$scratch/home/.local/share"
export XDG_CONFIG_HOME="$scratch/home/.config"
export XDG_CACHE_HOME="$scratch/home/.cache"
export XDG_RUNTIME_DIR="$scratch/run"
unset DISPLAY WAYLAND_DISPLAY GNOME_KEYRING_CONTROL DBUS_SESSION_BUS_ADDRESS

status=0
# The bus, and every daemon it or the keyring starts, write to a log rather than to the test's output: one
# that outlives the session would hold that output open, and the test would never end.
exec 3>&1 4>&2
dbus-run-session -- bash -c '
  set -euo pipefail
  # Creates the login keyring with this password (it is the default collection) and unlocks it.
  printf "%s" "throwaway-test-password" |
    gnome-keyring-daemon --unlock --components=secrets >"$XDG_RUNTIME_DIR/keyring.env" 3>&- 4>&-
  OMBREL_PRIVATE_KEYRING=1 "$@" >&3 2>&4 3>&- 4>&-
' wrapper "$exe" "$@" >"$scratch/bus.log" 2>&1 || status=$?
if ((status != 0)); then cat "$scratch/bus.log" >&2; fi
exit "$status"
