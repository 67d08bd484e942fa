#!/usr/bin/env bash
# Runs on the private display and bus that run.sh sets up: starts the worker and the bare window, hides the
# worker's panel through its tray item (unpaired), starts it paired against the fake backend (paired), or
# starts it paired and past onboarding and opens and closes its main panel from the tray (main, and the
# cases of the account's settings: paused, quiet, failing, hanging; scenario.py gives each its backend),
# lets both settle, then measures.
# usage: inside.sh unpaired WORKER BARE SECONDS SETTLE JSON
#        inside.sh paired|main|paused|quiet|failing|hanging WORKER BARE SECONDS SETTLE JSON FAKE_BACKEND STORE_TOKEN
set -euo pipefail
mode=$1 worker=$2 bare=$3 seconds=$4 settle=$5 json=$6
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../tray_item.sh
source "$here/../tray_item.sh"

home=$(mktemp -d)
pids=()
cleanup() {
  # Last started, first ended: the worker ends before the fake backend it talks to.
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill -TERM "${pids[i]}" 2>/dev/null || true
    wait "${pids[i]}" 2>/dev/null || true
  done
  if [[ -n ${IDLE_BENCH_LOGS:-} ]]; then
    find "$home" "${XDG_DATA_HOME:-/nonexistent}" -name worker.log -exec cp {} "$IDLE_BENCH_LOGS/$mode-worker.log" \; \
      2>/dev/null || true
    if [[ -f $home/backend.log ]]; then cp "$home/backend.log" "$IDLE_BENCH_LOGS/$mode-backend.log"; fi
  fi
  rm -rf "$home"
}
trap cleanup EXIT

worker_env=(HOME="$home" OMBREL_LOG=info)
if [[ $mode != unpaired ]]; then
  backend=$7 store_token=$8
  python3 "$here/scenario.py" "$mode" >"$home/scenario.json"
  "$backend" "$home/scenario.json" >"$home/backend.log" 2>&1 &
  pids+=("$!")
  base=""
  for _ in $(seq 600); do
    base=$(sed -n 's/^fake backend listening on //p' "$home/backend.log")
    [[ -n $base ]] && break
    sleep 0.1
  done
  [[ -n $base ]] || { echo "inside.sh: the fake backend did not start" >&2; exit 1; }
  # The worker's data directory under its own home, with the fake as its backend.
  data="$home/.local/share/Ombrel/worker"
  mkdir -p "$data"
  # Past onboarding, the page shows its main panel.
  seen=true
  [[ $mode == paired ]] && seen=false
  printf '{"api_base":"%s","onboarding_seen":%s}\n' "$base" "$seen" >"$data/config.json"
  "$store_token" com.ombrel.worker dt_bench_device_token
  worker_env=(-u XDG_DATA_HOME "${worker_env[@]}")
fi

env "${worker_env[@]}" "$worker" >/dev/null 2>&1 &
worker_pid=$!
pids+=("$worker_pid")
"$bare" >/dev/null 2>&1 &
bare_pid=$!
pids+=("$bare_pid")

item="org.kde.StatusNotifierItem-$worker_pid-1"
wait_for_tray_item "$worker_pid" || true
# The map state of each window titled "Ombrel Worker", one a line.
panel_states() {
  while read -r id _; do
    xwininfo -id "$id" | sed -n 's/.*Map State: //p'
  done < <(xwininfo -root -children | grep '"Ombrel Worker"' | awk '{print $1}')
}
# Waits (up to 30 s) until the panel's window is in the given map state.
wait_for_panel() {
  for _ in $(seq 300); do
    panel_states | grep -q "$1" && return 0
    sleep 0.1
  done
  echo "inside.sh: the panel did not reach $1" >&2
}
# A primary click on the tray item: shows a hidden panel, hides a shown one.
click_tray() {
  gdbus call --session --dest "$item" --object-path /StatusNotifierItem \
    --method org.kde.StatusNotifierItem.Activate 0 0 >/dev/null
}
if [[ $mode == unpaired ]]; then
  # An unpaired start shows the pairing screen once the page has drawn it; a click then hides it. A click
  # before the panel is shown would show it.
  wait_for_panel IsViewable
  click_tray
elif [[ $mode != paired ]]; then
  # A paired start keeps the panel hidden: shown once and hidden again, as a person looks in and leaves.
  click_tray
  wait_for_panel IsViewable
  sleep 5
  click_tray
  wait_for_panel IsUnMapped
fi

sleep "$settle"
if command -v xwininfo >/dev/null; then
  while read -r id _; do
    state=$(xwininfo -id "$id" | sed -n 's/.*Map State: //p')
    echo "window $id \"Ombrel Worker\": $state"
  done < <(xwininfo -root -children | grep '"Ombrel Worker"' | awk '{print $1}')
fi
if [[ $mode != unpaired ]]; then
  # Proof that the worker is paired and at work: its pulls and heartbeats so far.
  echo "backend so far: $(grep -c 'worker-queue ' "$home/backend.log" || true) pulls," \
    "$(grep -c 'worker-queue/state' "$home/backend.log" || true) settings pulls," \
    "$(grep -c 'worker-heartbeat' "$home/backend.log" || true) heartbeats"
fi
python3 "$here/measure.py" --seconds "$seconds" --json "$json" --threads worker --threads bare \
  --threads worker/WebKitWebProces --threads bare/WebKitWebProces "worker=$worker_pid" "bare=$bare_pid"
