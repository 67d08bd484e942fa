#!/usr/bin/env bash
# The worker's idle cost beside a bare WebKitGTK window, in one run: CPU time and wake-ups of each over a
# window (60 s by default), with the panel hidden, each case on a private display and session bus of its own:
#   unpaired  an unpaired start whose pairing screen is dismissed from the tray;
#   paired    a paired start (its device token in a throwaway keyring) against the fake backend, which
#             holds every long poll for 25 s and answers heartbeats with no commands; its page is the
#             onboarding page, never shown;
#   main      the same, past onboarding: its main panel is opened from the tray and closed again, the
#             usual state of a tray program;
#   paused    as main, the account has paused this computer;
#   quiet     as main, in the account's quiet hours, with two picks waiting;
#   failing   as main, the account's settings can't be pulled (the backend refuses them);
#   hanging   as main, the account's settings are never answered (each pull runs into its time-out).
# It ends with the ratios against the bare window and the goals (paired: at most 2 wake-ups a second and
# 0.5 % of a core for the worker's process; every other case: at most 1 wake-up a second and 0.5 %). Not
# part of the test suite. The settling time is long because the worker's web process collects the panel
# page's garbage for a minute or two after it loads.
#
# usage: bench/idle/run.sh [--seconds N] [--settle N] [--case CASE|all] [--logs DIR] [--no-build]
# (CASE is one of the cases above; --logs keeps the worker's log, and the fake backend's, of each case in DIR.)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
here="$root/bench/idle"
seconds=60
settle=150
cases=all
logs=""
build=1
while (($#)); do
  case $1 in
    --seconds) seconds=$2; shift 2 ;;
    --settle) settle=$2; shift 2 ;;
    --case) cases=$2; shift 2 ;;
    --logs) logs=$(mkdir -p "$2" && cd "$2" && pwd); shift 2 ;;
    --no-build) build=0; shift ;;
    *)
      echo "usage: $0 [--seconds N] [--settle N] [--case CASE|all] [--logs DIR] [--no-build]" >&2
      exit 2
      ;;
  esac
done
paired_cases=(paired main paused quiet failing hanging)
case $cases in
  unpaired | paired | main | paused | quiet | failing | hanging | all) ;;
  *) echo "$0: --case is unpaired, ${paired_cases[*]} or all" >&2; exit 2 ;;
esac

cd "$root"
if ((build)); then
  [[ -f /work/tools/env.sh ]] && source /work/tools/env.sh
  cmake --preset release >/dev/null
  cmake --build --preset release --target ombrel-worker idle-fake-backend
fi
worker="$root/build/release/ombrel-worker"
backend="$root/build/release/bench/idle-fake-backend"
tools="$root/build/release/bench"
mkdir -p "$tools"
bare="$tools/bare-webkit"
store_token="$tools/idle-store-token"
# shellcheck disable=SC2046
gcc -O2 -Wall -Wextra "$here/bare_webkit.c" $(pkg-config --cflags --libs webkit2gtk-4.1) -o "$bare"
# shellcheck disable=SC2046
gcc -O2 -Wall -Wextra "$here/store_token.c" $(pkg-config --cflags --libs libsecret-1) -o "$store_token"

export IDLE_BENCH_LOGS="$logs"
results=$(mktemp -d)
trap 'rm -rf "$results"' EXIT
if [[ $cases == unpaired || $cases == all ]]; then
  echo "== unpaired"
  "$root/tests/platform/shell/wrapper.sh" bash "$here/inside.sh" unpaired "$worker" "$bare" "$seconds" \
    "$settle" "$results/unpaired.json"
fi
for paired in "${paired_cases[@]}"; do
  [[ $cases == "$paired" || $cases == all ]] || continue
  echo "== $paired"
  # The same display and bus, and a keyring of its own for the device token.
  "$root/tests/startup/process/wrapper.sh" bash "$here/inside.sh" "$paired" "$worker" "$bare" "$seconds" \
    "$settle" "$results/$paired.json" "$backend" "$store_token"
done
python3 "$here/summary.py" "$results"
