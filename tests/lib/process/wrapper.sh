#!/usr/bin/env bash
# The real program's tests need the same private virtual display and session bus as the shell's.
exec "$(cd "$(dirname "$0")" && pwd)/../../platform/shell/wrapper.sh" "$@"
