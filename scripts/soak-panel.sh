#!/usr/bin/env bash
# The panel push soak, outside the default suite: builds panel_push_soak in the release build and runs it
# on a private virtual display and session bus (the platform tests' wrapper). It pushes the needs-you list
# at 160 rows to the real panel page in the shown WebKitGTK window, 3600 times (an hour of pushes at the
# real rate, here as fast as the page takes them), and prints the worker's RSS and malloc in-use bytes
# at the start, the middle and the end with their growth per push; it fails when the heap grows with the
# pushes.
#
# usage: scripts/soak-panel.sh [--no-build] [--pushes N] [--interval-ms M]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/release-build.sh
source "$root/scripts/release-build.sh"
cd "$root"
if [[ ${1:-} == --no-build ]]; then shift; else release_build panel_push_soak; fi

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
"$root/tests/platform/shell/wrapper.sh" "$root/build/release/bench/panel_push_soak" "$@"
