#!/usr/bin/env bash
# The panel as the person meets it, beside a bare WebKitGTK window showing a trivial page, in one run, in
# each of WebKit's two ways of drawing: its default mode (the web process composites through GL, Mesa's
# software renderer where there is no GPU), as people run it, and with compositing turned off (the test
# wrapper's WEBKIT_DISABLE_COMPOSITING_MODE=1). In each mode:
#
#   start to painted   from the start of each program to the first moment the screen shows its window with
#                      content drawn (at least 300 horizontal edges: a blank frame has none, however many
#                      flat colours it has), observed from outside the same way for both
#                      (tests/support/paint_watch.c): the worker on an unpaired start, whose panel shows
#                      the pairing screen; the median of --rounds starts, the two programs alternating
#   shown and still    CPU and wake-ups of each program with its web process while the window sits on
#                      screen untouched, RSS of the web process and PSS of both: the worker's pairing screen,
#                      then the onboarding page of a paired worker (against a quiet backend)
#
# Each prints its ratio worker/bare; the last lines gather the ratios of both modes. Not part of the test
# suite.
#
# usage: bench/shown/run.sh [--rounds N] [--settle N] [--seconds N] [--shots DIR] [--no-build]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
here="$root/bench/shown"
rounds=5
settle=60
seconds=30
shots=""
build=1
while (($#)); do
  case $1 in
    --rounds) rounds=$2; shift 2 ;;
    --settle) settle=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --shots) shots=$(realpath -m "$2"); mkdir -p "$shots"; shift 2 ;;
    --no-build) build=0; shift ;;
    *) echo "usage: $0 [--rounds N] [--settle N] [--seconds N] [--shots DIR] [--no-build]" >&2; exit 2 ;;
  esac
done

cd "$root"
if ((build)); then
  # shellcheck disable=SC1091
  [[ -f /work/tools/env.sh ]] && source /work/tools/env.sh
  cmake --preset release >/dev/null
  cmake --build --preset release --target ombrel-worker
fi
worker="$root/build/release/ombrel-worker"
tools="$root/build/release/bench/shown"
mkdir -p "$tools"
# shellcheck disable=SC2046
gcc -O2 -Wall -Wextra "$root/bench/idle/bare_webkit.c" $(pkg-config --cflags --libs webkit2gtk-4.1) \
  -o "$tools/bare-webkit"
# shellcheck disable=SC2046
gcc -O2 -Wall -Wextra "$root/tests/support/paint_watch.c" $(pkg-config --cflags --libs x11 xext xdamage) \
  -o "$tools/paint_watch"
# shellcheck disable=SC2046
gcc -O2 -Wall -Wextra "$root/bench/idle/store_token.c" $(pkg-config --cflags --libs libsecret-1) \
  -o "$tools/store_token"

# The private display, session bus and unlocked keyring the real program's tests use.
exec "$root/tests/platform/shell/wrapper.sh" "$root/tests/startup/process/with_keyring.sh" \
  bash "$here/inside.sh" "$worker" "$tools/bare-webkit" "$tools/paint_watch" "$tools/store_token" \
  "$rounds" "$settle" "$seconds" "$shots"
