#!/usr/bin/env bash
# Unpacking update packages of 10,000 small files (a flat one and one 60 levels deep) as an install does,
# in the release build, beside `tar -xzf` of the same package, in alternating rounds; prints the ratios
# (goal: at most 3x for each). It unpacks on the disk of the build folder, or of --dir. Not part of the
# test suite.
#
# usage: scripts/bench-unpack.sh [--no-build] [--files N] [--rounds N] [--dir DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/release-build.sh
source "$root/scripts/release-build.sh"
cd "$root"
if [[ ${1:-} == --no-build ]]; then shift; else release_build unpack_bench; fi
bench="$root/build/release/bench"

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
"$bench/unpack_bench" --dir "$bench" "$@"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
