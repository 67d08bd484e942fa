#!/usr/bin/env bash
# Runs on the private display, bus and keyring that run.sh sets up; see run.sh for what it measures.
# usage: inside.sh WORKER BARE WATCH STORE_TOKEN ROUNDS SETTLE SECONDS SHOTS
set -euo pipefail
worker=$1 bare=$2 watch=$3 store_token=$4 rounds=$5 settle=$6 seconds=$7 shots=$8
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../tray_item.sh
source "$here/../tray_item.sh"
app_id=com.ombrel.worker

scratch=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  done
  rm -rf "$scratch"
}
trap cleanup EXIT

# The two ways WebKit draws: the default one, where the web process composites through GL (Mesa's software
# renderer where there is no GPU), as people run it; and with compositing turned off, as the test wrapper
# runs it. Both programs of a comparison run in the same one.
mode_env() {
  case $1 in
    default) echo "-u WEBKIT_DISABLE_COMPOSITING_MODE" ;;
    off) echo "WEBKIT_DISABLE_COMPOSITING_MODE=1" ;;
  esac
}
mode_name() {
  case $1 in
    default) echo "default mode (the web process composites through GL)" ;;
    off) echo "compositing mode off (WEBKIT_DISABLE_COMPOSITING_MODE=1, the test wrapper's)" ;;
  esac
}

# The field of a "mapped_ms=M visible_ms=V painted_ms=P pid=N ..." line.
field() { sed -n "s/.*\b$1=\(-\?[0-9]*\).*/\1/p" <<<"$2"; }
median() { sort -n | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }
# The web_rss and pss ratios of cost.py's last line.
cost_ratios() { sed -n 's/^ratio .*\(web_rss=[0-9.inf]*\) \(pss=[0-9.inf]*\).*/\1 \2/p' <<<"$1"; }

# The worker keeps its data under each start's own HOME: the wrapper's XDG_DATA_HOME would be shared by
# every start, and would hide the paired worker's config (its backend) from it.
summary=()
for mode in default off; do
  # shellcheck disable=SC2207
  settings=($(mode_env "$mode"))
  run_worker=(env -u XDG_DATA_HOME "${settings[@]}" "$worker")
  run_bare=(env "${settings[@]}" "$bare")
  echo "==== $(mode_name "$mode")"

  echo "== start to painted: $rounds rounds, alternating (the worker on an unpaired start, the bare window on its page)"
  bare_times=() worker_times=() worker_blank=() bare_blank=()
  for round in $(seq "$rounds"); do
    shot_bare=() shot_worker=()
    if [[ -n $shots ]]; then
      shot_bare=(--shot "$shots/$mode-bare-$round.ppm")
      shot_worker=(--shot "$shots/$mode-worker-$round.ppm")
    fi
    line=$("$watch" --timeout 30 "${shot_bare[@]}" -- "${run_bare[@]}" --shown | tail -n 1 || true)
    bare_times+=("$(field painted_ms "$line")")
    bare_blank+=("$(($(field painted_ms "$line") - $(field visible_ms "$line")))")
    echo "  round $round bare:   $line"
    home="$scratch/home-$mode-start-$round"
    mkdir -p "$home"
    line=$(HOME="$home" "$watch" --timeout 30 "${shot_worker[@]}" -- "${run_worker[@]}" 2>/dev/null | tail -n 1 || true)
    painted=$(field painted_ms "$line")
    visible=$(field visible_ms "$line")
    if [[ -z $painted ]] || ((painted < 0 || visible < 0)); then
      echo "  round $round worker: nothing painted ($line)" >&2
      tail -n 20 "$home/.local/share/Ombrel/worker/logs/worker.log" >&2 || true
      exit 1
    fi
    worker_times+=("$painted")
    worker_blank+=("$((painted - visible))")
    echo "  round $round worker: $line"
  done
  bare_median=$(printf '%s\n' "${bare_times[@]}" | median)
  worker_median=$(printf '%s\n' "${worker_times[@]}" | median)
  echo "  median: worker ${worker_median} ms (visible $(printf '%s\n' "${worker_blank[@]}" | median) ms before" \
    "painted), bare ${bare_median} ms (visible $(printf '%s\n' "${bare_blank[@]}" | median) ms before painted)"
  painted_ratio=$(ratio "$worker_median" "$bare_median")
  echo "ratio start-to-painted worker/bare: $painted_ratio"

  # A bare window shown for the still phases.
  line=$("$watch" --leave-running -- "${run_bare[@]}" --shown | tail -n 1)
  bare_pid=$(field pid "$line")
  pids+=("$bare_pid")

  echo "== shown and still: the pairing screen of an unpaired worker, after ${settle} s"
  home="$scratch/home-$mode-unpaired"
  mkdir -p "$home"
  line=$(HOME="$home" "$watch" --leave-running --timeout 30 -- "${run_worker[@]}" 2>/dev/null | tail -n 1)
  worker_pid=$(field pid "$line")
  pids+=("$worker_pid")
  sleep "$settle"
  costs=$(python3 "$here/cost.py" --seconds "$seconds" "worker=$worker_pid" "bare=$bare_pid")
  echo "$costs"
  pairing_memory=$(cost_ratios "$costs")
  kill -TERM "$worker_pid"
  while kill -0 "$worker_pid" 2>/dev/null; do sleep 0.1; done

  echo "== shown and still: the onboarding page of a paired worker (against a quiet backend), after ${settle} s"
  python3 "$here/backend.py" "$scratch/port-$mode" &
  backend_pid=$!
  pids+=("$backend_pid")
  for _ in $(seq 100); do [[ -s $scratch/port-$mode ]] && break; sleep 0.1; done
  home="$scratch/home-$mode-paired"
  mkdir -p "$home/.local/share/Ombrel/worker"
  printf '{"api_base":"http://127.0.0.1:%s"}\n' "$(cat "$scratch/port-$mode")" \
    >"$home/.local/share/Ombrel/worker/config.json"
  "$store_token" "$app_id" "dt_bench_token"
  HOME="$home" "${run_worker[@]}" >/dev/null 2>&1 &
  worker_pid=$!
  pids+=("$worker_pid")
  # A paired start keeps the panel hidden; a second launch, once it runs, shows it.
  wait_for_tray_item "$worker_pid" || true
  HOME="$home" "${run_worker[@]}" >/dev/null 2>&1
  sleep "$settle"
  while read -r id _; do
    echo "  window $id \"Ombrel Worker\": $(xwininfo -id "$id" | sed -n 's/.*Map State: //p')"
  done < <(xwininfo -root -children | grep '"Ombrel Worker"' | awk '{print $1}')
  costs=$(python3 "$here/cost.py" --seconds "$seconds" "worker=$worker_pid" "bare=$bare_pid")
  echo "$costs"
  onboarding_memory=$(cost_ratios "$costs")
  for pid in "$worker_pid" "$bare_pid" "$backend_pid"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "$worker_pid" "$bare_pid" "$backend_pid"; do
    while kill -0 "$pid" 2>/dev/null; do sleep 0.1; done
  done
  # The next mode's first starts are unpaired again.
  "$store_token" "$app_id"

  summary+=("$mode: start-to-painted=$painted_ratio pairing screen $pairing_memory onboarding page $onboarding_memory")
done

echo "==== ratios worker/bare"
printf '  %s\n' "${summary[@]}"
