#!/usr/bin/env python3
"""CPU time and wake-ups of processes over a window, from /proc.

usage: measure.py --seconds N [--threads LABEL] [--json FILE] LABEL=PID ...

Each LABEL=PID is measured with its child processes (a WebKit web process, for instance), each reported
on its own line. CPU is utime + stime of /proc/PID/stat, as a share of one core (in clock ticks: 0.017 % is one tick in
60 s), and, finer, the run time of /proc/PID/task/*/schedstat summed over the threads. Wake-ups are the
voluntary and involuntary context switches summed over every thread in /proc/PID/task/*/status; threads
that start inside the window count from zero, threads that end inside it are lost (reported).
--threads LABEL also lists that process's threads by wake-ups. --json FILE also writes each process's
figures there ({"label": {"cpu": %, "cpu_fine": %, "wakeups": per second}}), for a summary across runs.
"""

import argparse
import json
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from proc_stats import children, comm, cpu_ticks, threads  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")


def snapshot(pid):
    return {"cpu": cpu_ticks(pid), "threads": threads(pid)}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=60.0)
    parser.add_argument("--threads", action="append", default=[])
    parser.add_argument("--json")
    parser.add_argument("targets", nargs="+")
    args = parser.parse_args()

    processes = []  # (label, pid)
    for target in args.targets:
        label, pid = target.split("=", 1)
        pid = int(pid)
        processes.append((label, pid))
        for child in children(pid):
            processes.append((f"{label}/{comm(child)}", child))

    before = {pid: snapshot(pid) for _, pid in processes}
    start = time.monotonic()
    time.sleep(args.seconds)
    after = {pid: snapshot(pid) for _, pid in processes}
    elapsed = time.monotonic() - start

    print(f"over {elapsed:.1f} s:")
    print(f"  {'process':<34} {'pid':>7} {'CPU % of a core':>16} {'(schedstat)':>12} {'wake-ups/s':>11} "
          f"{'threads':>8}")
    figures = {}
    for label, pid in processes:
        a, b = before[pid], after[pid]
        if a["cpu"] is None or b["cpu"] is None:
            print(f"  {label:<34} {pid:>7}  ended inside the window")
            continue
        cpu = (b["cpu"] - a["cpu"]) / TICKS / elapsed * 100.0
        switches = 0
        run_ns = 0
        for tid, (_, count, ns) in b["threads"].items():
            _, count_before, ns_before = a["threads"].get(tid, ("", 0, 0))
            switches += count - count_before
            run_ns += ns - ns_before
        fine = run_ns / 1e9 / elapsed * 100.0
        figures[label] = {"cpu": cpu, "cpu_fine": fine, "wakeups": switches / elapsed}
        lost = len(set(a["threads"]) - set(b["threads"]))
        note = f"  ({lost} threads ended)" if lost else ""
        print(f"  {label:<34} {pid:>7} {cpu:>16.3f} {fine:>12.4f} {switches / elapsed:>11.2f} "
              f"{len(b['threads']):>8}{note}")

    for wanted in args.threads:
        for label, pid in processes:
            if label != wanted:
                continue
            a, b = before[pid], after[pid]
            rows = []
            for tid, (name, count, _) in b["threads"].items():
                delta = count - a["threads"].get(tid, ("", 0, 0))[1]
                rows.append((delta, name, tid))
            rows.sort(reverse=True)
            print(f"  threads of {label}, by wake-ups:")
            for delta, name, tid in rows:
                if delta > 0:
                    print(f"    {name:<20} {tid:>7} {delta / elapsed:>8.2f}/s")

    if args.json:
        with open(args.json, "w", encoding="utf-8") as f:
            json.dump(figures, f)


if __name__ == "__main__":
    main()
