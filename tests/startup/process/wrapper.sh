#!/usr/bin/env bash
# The real program's tests need the same private virtual display and session bus as the shell's, and a
# keyring of their own on that bus (with_keyring.sh, run inside it).
here=$(cd "$(dirname "$0")" && pwd)
exec "$here/../../platform/shell/wrapper.sh" "$here/with_keyring.sh" "$@"
