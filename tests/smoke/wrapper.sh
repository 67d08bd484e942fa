#!/usr/bin/env bash
# The smoke tests run on a private virtual display and session bus; without Xvfb they run bare and skip.
set -euo pipefail
if command -v Xvfb >/dev/null && command -v dbus-run-session >/dev/null; then
  exec "$(cd "$(dirname "$0")" && pwd)/../platform/shell/wrapper.sh" "$@"
fi
exec "$@"
