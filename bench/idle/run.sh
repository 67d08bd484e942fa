#!/usr/bin/env bash
# The worker's idle cost beside a bare WebKitGTK window, in one run: CPU time and wake-ups of each over
# a window (60 s by default), with the panel hidden and nothing to do (an unpaired start whose pairing
# screen is dismissed from the tray). Not part of the test suite. The settling time is long because the
# worker's web process collects the panel page's garbage for a minute or two after it loads.
#
# usage: bench/idle/run.sh [--seconds N] [--settle N] [--no-build]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
here="$root/bench/idle"
seconds=60
settle=150
build=1
while (($#)); do
  case $1 in
    --seconds) seconds=$2; shift 2 ;;
    --settle) settle=$2; shift 2 ;;
    --no-build) build=0; shift ;;
    *) echo "usage: $0 [--seconds N] [--settle N] [--no-build]" >&2; exit 2 ;;
  esac
done

cd "$root"
if ((build)); then
  [[ -f /work/tools/env.sh ]] && source /work/tools/env.sh
  cmake --preset release >/dev/null
  cmake --build --preset release --target ombrel-worker
fi
worker="$root/build/release/ombrel-worker"
bare="$root/build/release/bench/bare-webkit"
mkdir -p "$(dirname "$bare")"
# shellcheck disable=SC2046
gcc -O2 -Wall -Wextra "$here/bare_webkit.c" $(pkg-config --cflags --libs webkit2gtk-4.1) -o "$bare"

# The same private display and session bus the real program's tests use.
exec "$root/tests/platform/shell/wrapper.sh" bash "$here/inside.sh" "$worker" "$bare" "$seconds" "$settle"
