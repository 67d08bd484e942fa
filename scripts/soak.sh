#!/usr/bin/env bash
# The job runner's soak, outside the default suite: builds the debug (sanitized) configuration and runs
# runner_soak. Settings pass through the environment: OMBREL_SOAK_PICKS (500), OMBREL_SOAK_SEED (random,
# printed), OMBREL_SOAK_DEADLINE_S (1500).
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset debug >/dev/null
cmake --build --preset debug --target runner_soak
exec build/debug/tests/runner_soak "$@"
