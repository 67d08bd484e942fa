#!/usr/bin/env bash
# Inside the test's private session bus: a keyring daemon unlocked with a throwaway password, its keyrings
# in a throwaway folder, so a test can store what a paired worker reads from its keychain. The daemon
# ends with the bus. Called as: with_keyring.sh <exe> <args...>
set -euo pipefail

# Listing the tests needs no keyring.
for arg in "$@"; do
  if [[ "$arg" == --gtest_list_tests ]]; then exec "$@"; fi
done

keyrings=$(mktemp -d)
trap 'rm -rf "$keyrings"' EXIT
# Creates the default keyring with this password and unlocks it; the daemon forks and stays. Its output
# goes to a log, not to the test's: a daemon that outlived the bus would hold that open, and the test would
# never end.
printf "%s" "throwaway-test-password" |
  HOME="$keyrings" XDG_DATA_HOME="$keyrings/share" gnome-keyring-daemon --unlock --components=secrets \
    >/dev/null 2>"$keyrings/daemon.log"
status=0
"$@" || status=$?
if ((status != 0)) && [[ -s $keyrings/daemon.log ]]; then cat "$keyrings/daemon.log" >&2; fi
exit "$status"
