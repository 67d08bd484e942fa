#!/usr/bin/env bash
# The panel's benchmarks in the release build: building and writing a full panel view, and a get_state
# round trip through the real WebKitGTK bridge on a private virtual display (the platform tests'
# wrapper). Not part of the test suite. Extra arguments go to both programs (Google Benchmark flags).
#
# usage: scripts/bench-panel.sh [--no-build] [--benchmark_... flags]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=1
if [[ ${1:-} == --no-build ]]; then build=0; shift; fi

cd "$root"
if ((build)); then
  [[ -f /work/tools/env.sh ]] && source /work/tools/env.sh
  cmake --preset release >/dev/null
  cmake --build --preset release --target panel_view_bench panel_invoke_bench
fi
bench="$root/build/release/bench"

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
"$bench/panel_view_bench" "$@"
"$root/tests/platform/shell/wrapper.sh" "$bench/panel_invoke_bench" "$@"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
