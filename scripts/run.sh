#!/usr/bin/env bash
# Installs what is missing, builds the release configuration and starts the worker. When everything is
# installed and built it starts at once: no package index update, and a build that finds nothing to do.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
# Configure once; afterwards the build re-runs CMake by itself when a CMake file changes.
if [[ ! -f build/release/build.ninja ]]; then
  cmake --preset release >/dev/null
fi
cmake --build --preset release
exec ./build/release/ombrel-worker "$@"
