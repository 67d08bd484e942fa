#!/usr/bin/env bash
# Runs on the private display, bus and keyring that run.sh sets up; see run.sh for what it measures.
# usage: inside.sh WORKER BARE WATCH STORE_TOKEN ROUNDS SETTLE SECONDS SHOTS
set -euo pipefail
worker=$1 bare=$2 watch=$3 store_token=$4 rounds=$5 settle=$6 seconds=$7 shots=$8
here=$(cd "$(dirname "$0")" && pwd)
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

# The worker keeps its data under each start's own HOME: the wrapper's XDG_DATA_HOME would be shared by
# every start, and would hide the paired worker's config (its backend) from it.
worker=(env -u XDG_DATA_HOME "$worker")

# The field of a "mapped_ms=M painted_ms=P pid=N" line.
field() { sed -n "s/.*\b$1=\(-\?[0-9]*\).*/\1/p" <<<"$2"; }
median() { sort -n | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2}'; }

# Starts a program under the watcher and leaves it running; prints the watcher's line.
start_watched() {
  "$watch" --leave-running "$@"
}

echo "== start to painted: $rounds rounds (the worker on an unpaired start, the bare window on its page)"
bare_times=()
worker_times=()
blank_times=()
for round in $(seq "$rounds"); do
  shot_bare=() shot_worker=()
  if [[ -n $shots ]]; then
    shot_bare=(--shot "$shots/bare-$round.ppm")
    shot_worker=(--shot "$shots/worker-$round.ppm")
  fi
  line=$("$watch" "${shot_bare[@]}" -- "$bare" --shown)
  bare_times+=("$(field painted_ms "$line")")
  echo "  round $round bare:   $line"
  home="$scratch/home-start-$round"
  mkdir -p "$home"
  line=$(HOME="$home" "$watch" --timeout 30 "${shot_worker[@]}" -- "${worker[@]}" 2>/dev/null)
  painted=$(field painted_ms "$line")
  mapped=$(field mapped_ms "$line")
  if ((painted < 0 || mapped < 0)); then
    echo "  round $round worker: nothing painted ($line)" >&2
    exit 1
  fi
  worker_times+=("$painted")
  blank_times+=("$((painted - mapped))")
  echo "  round $round worker: $line"
done
bare_median=$(printf '%s\n' "${bare_times[@]}" | median)
worker_median=$(printf '%s\n' "${worker_times[@]}" | median)
blank_median=$(printf '%s\n' "${blank_times[@]}" | median)
echo "  median: worker ${worker_median} ms (shown ${blank_median} ms before its first painted frame), bare ${bare_median} ms"
echo "ratio start-to-painted worker/bare: $(awk -v a="$worker_median" -v b="$bare_median" 'BEGIN {printf "%.2f", a / b}')"

# A bare window shown for the still phases.
line=$(start_watched -- "$bare" --shown)
bare_pid=$(field pid "$line")
pids+=("$bare_pid")

echo "== shown and still: the pairing screen of an unpaired worker, after ${settle} s"
home="$scratch/home-unpaired"
mkdir -p "$home"
line=$(HOME="$home" start_watched --timeout 30 -- "${worker[@]}" 2>/dev/null)
worker_pid=$(field pid "$line")
pids+=("$worker_pid")
sleep "$settle"
python3 "$here/cost.py" --seconds "$seconds" "worker=$worker_pid" "bare=$bare_pid"
kill -TERM "$worker_pid"
while kill -0 "$worker_pid" 2>/dev/null; do sleep 0.1; done

echo "== shown and still: the onboarding page of a paired worker (against a quiet backend), after ${settle} s"
python3 "$here/backend.py" "$scratch/port" &
pids+=("$!")
for _ in $(seq 100); do [[ -s $scratch/port ]] && break; sleep 0.1; done
home="$scratch/home-paired"
mkdir -p "$home/.local/share/Ombrel/worker"
printf '{"api_base":"http://127.0.0.1:%s"}\n' "$(cat "$scratch/port")" >"$home/.local/share/Ombrel/worker/config.json"
"$store_token" "$app_id" "dt_bench_token"
HOME="$home" "${worker[@]}" >/dev/null 2>&1 &
worker_pid=$!
pids+=("$worker_pid")
# A paired start keeps the panel hidden; a second launch shows it.
item="org.kde.StatusNotifierItem-$worker_pid-1"
for _ in $(seq 600); do
  if gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
      --method org.freedesktop.DBus.ListNames 2>/dev/null | grep -q "'$item'"; then
    break
  fi
  sleep 0.1
done
HOME="$home" "${worker[@]}" >/dev/null 2>&1
sleep "$settle"
while read -r id _; do
  echo "  window $id \"Ombrel Worker\": $(xwininfo -id "$id" | sed -n 's/.*Map State: //p')"
done < <(xwininfo -root -children | grep '"Ombrel Worker"' | awk '{print $1}')
python3 "$here/cost.py" --seconds "$seconds" "worker=$worker_pid" "bare=$bare_pid"
