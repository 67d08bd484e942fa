#!/usr/bin/env bash
# Runs on the private display and bus that run.sh sets up: starts both programs, hides the worker's
# panel through its tray item, lets both settle, then measures.
# usage: inside.sh WORKER BARE SECONDS SETTLE
set -euo pipefail
worker=$1 bare=$2 seconds=$3 settle=$4
here=$(cd "$(dirname "$0")" && pwd)

home=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$home"
}
trap cleanup EXIT

HOME="$home" OMBREL_LOG=info "$worker" >/dev/null 2>&1 &
worker_pid=$!
pids+=("$worker_pid")
"$bare" >/dev/null 2>&1 &
bare_pid=$!
pids+=("$bare_pid")

# The tray item is published once set-up has created it.
item="org.kde.StatusNotifierItem-$worker_pid-1"
for _ in $(seq 600); do
  if gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
      --method org.freedesktop.DBus.ListNames 2>/dev/null | grep -q "'$item'"; then
    break
  fi
  sleep 0.1
done
# An unpaired start shows the pairing screen; a primary click on the tray item hides it.
gdbus call --session --dest "$item" --object-path /StatusNotifierItem \
  --method org.kde.StatusNotifierItem.Activate 0 0 >/dev/null

sleep "$settle"
if command -v xwininfo >/dev/null; then
  while read -r id _; do
    state=$(xwininfo -id "$id" | sed -n 's/.*Map State: //p')
    echo "window $id \"Ombrel Worker\": $state"
  done < <(xwininfo -root -children | grep '"Ombrel Worker"' | awk '{print $1}')
fi
python3 "$here/measure.py" --seconds "$seconds" --threads worker --threads bare --threads worker/WebKitWebProces \
  --threads bare/WebKitWebProces "worker=$worker_pid" "bare=$bare_pid"
