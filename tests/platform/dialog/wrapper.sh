#!/usr/bin/env bash
# The file dialog needs the same private virtual display and session bus as the shell.
exec "$(cd "$(dirname "$0")" && pwd)/../shell/wrapper.sh" "$@"
