#!/usr/bin/env bash
# Runs a test program on a private virtual display and a private session bus, so tests run side by side.
set -euo pipefail

# Listing the tests needs no display or bus.
for arg in "$@"; do
  if [[ "$arg" == --gtest_list_tests ]]; then exec "$@"; fi
done

work=$(mktemp -d)
xvfb=""
cleanup() {
  if [[ -n $xvfb ]]; then kill "$xvfb" 2>/dev/null || true; wait "$xvfb" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# Xvfb picks a free display number itself and writes it once it accepts clients. By default it resets
# whenever its last client leaves, and a client that connects during the reset is refused ("unable to open
# display"): a program started just after a short-lived client had gone would find no display.
mkfifo "$work/display"
Xvfb -displayfd 3 -noreset -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb=$!
if ! read -r -t 60 display <"$work/display"; then
  cat "$work/xvfb.log" >&2
  echo "wrapper: the virtual display did not start" >&2
  exit 1
fi

mkdir -m 0700 "$work/runtime"
export DISPLAY=":$display"
export XDG_RUNTIME_DIR="$work/runtime"
# WebKit keeps its data and caches there: two suites at once must not share them.
export XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache" XDG_CONFIG_HOME="$work/config"
export GTK_USE_PORTAL=0 NO_AT_BRIDGE=1 GDK_BACKEND=x11
# Containers (and CI, which runs as root) can't give WebKit its sandbox or a GPU.
export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1 WEBKIT_DISABLE_COMPOSITING_MODE=1 LIBGL_ALWAYS_SOFTWARE=1
# The toolkits keep process-long caches that the leak checker would report as ours.
here=$(cd "$(dirname "$0")" && pwd)
export LSAN_OPTIONS="suppressions=$here/../lsan.supp:print_suppressions=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
export UBSAN_OPTIONS="suppressions=$here/../ubsan.supp:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"

# The bus, and every daemon it starts, write to a log rather than to the test's output: a daemon that
# outlived the session would hold that output open, and the test would never end.
exec 3>&1 4>&2
status=0
dbus-run-session -- bash -c 'exec "$@" >&3 2>&4 3>&- 4>&-' wrapper "$@" >"$work/bus.log" 2>&1 || status=$?
if ((status != 0)); then cat "$work/bus.log" >&2; fi
exit "$status"
