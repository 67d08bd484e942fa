#!/usr/bin/env bash
# Installs the page's packages exactly as the lock file says, when they are missing or older than it.
# Builds of several configurations may run it at once: one installs, the others wait and then find it done.
set -euo pipefail
cd "$(dirname "$0")/.."

# The lock lives beside node_modules, which npm ci removes and makes anew.
exec 9>.install.lock
flock 9

stamp=node_modules/.ombrel-lock-sha256
wanted=$(sha256sum package-lock.json | cut -d' ' -f1)
if [[ -f $stamp && $(<"$stamp") == "$wanted" && -d node_modules/esbuild ]]; then
  exit 0
fi
npm ci --no-audit --no-fund --prefer-offline --loglevel=error
echo "$wanted" >"$stamp"
