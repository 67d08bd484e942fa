#!/usr/bin/env bash
# The panel's benchmarks in the release build: building and writing a full panel view, the first view
# after a large résumé is placed, and a get_state round trip through the real WebKitGTK bridge on a private
# virtual display (the platform tests' wrapper). Not part of the test suite. Extra arguments go to every
# program (Google Benchmark flags).
#
# usage: scripts/bench-panel.sh [--no-build] [--benchmark_... flags]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/release-build.sh
source "$root/scripts/release-build.sh"
cd "$root"
if [[ ${1:-} == --no-build ]]; then shift; else release_build panel_view_bench resume_place_bench panel_invoke_bench; fi
bench="$root/build/release/bench"

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
"$bench/panel_view_bench" "$@"
"$bench/resume_place_bench" "$@"
"$root/tests/platform/shell/wrapper.sh" "$bench/panel_invoke_bench" "$@"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
