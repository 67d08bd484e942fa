#!/usr/bin/env python3
"""What two programs cost while they sit still, side by side, from /proc: the CPU time and wake-ups of
each program with its web process over a window, and its memory at the end of it.

usage: cost.py --seconds N SUBJECT=PID BASELINE=PID

Each program is its process and the web process it started (a child whose name starts with
"WebKitWebProces"); other children (the network process) are listed but not counted. CPU is the run time
of every thread (/proc/PID/task/*/schedstat) as a share of one core; wake-ups are the voluntary and
involuntary context switches of every thread (threads that start inside the window count from zero).
Memory: RSS of the web process, and PSS of the program and its web process together (smaps_rollup), and
the system's font files each web process has mapped.
The last two lines hold the ratios SUBJECT / BASELINE: the web processes alone (what the page costs),
then each program with its web process.
"""

import argparse
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from proc_stats import children, comm, read, threads  # noqa: E402

WEB_PROCESS = "WebKitWebProces"


def kib(pid, path, key):
    for line in (read(path.format(pid=pid)) or "").splitlines():
        if line.startswith(key + ":"):
            return int(line.split()[1])
    return 0


def mapped_fonts(pid):
    """The system's font files the process has mapped (the page's own faces are not files)."""
    names = set()
    for line in (read(f"/proc/{pid}/maps") or "").splitlines():
        path = line.split(maxsplit=5)[5] if len(line.split(maxsplit=5)) == 6 else ""
        if path.startswith("/usr/share/fonts/") or path.endswith((".ttf", ".otf", ".ttc", ".pfb")):
            names.add(os.path.basename(path))
    return sorted(names)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=30.0)
    parser.add_argument("targets", nargs=2)
    args = parser.parse_args()

    programs = []  # (label, [(name, pid, counted)])
    for target in args.targets:
        label, pid = target.split("=", 1)
        pid = int(pid)
        members = [(label, pid, True)]
        for child in children(pid):
            name = comm(child)
            members.append((f"{label}/{name}", child, name.startswith(WEB_PROCESS)))
        programs.append((label, members))

    every = [member for _, members in programs for member in members]
    before = {pid: threads(pid) for _, pid, _ in every}
    start = time.monotonic()
    time.sleep(args.seconds)
    after = {pid: threads(pid) for _, pid, _ in every}
    elapsed = time.monotonic() - start

    print(f"over {elapsed:.1f} s:")
    print(f"  {'process':<34} {'pid':>7} {'CPU % of a core':>16} {'wake-ups/s':>11} {'RSS MiB':>9} {'PSS MiB':>9}")
    totals = {}
    for label, members in programs:
        total = {"cpu": 0.0, "wakeups": 0.0, "web_rss": 0, "pss": 0, "web_cpu": 0.0, "web_wakeups": 0.0}
        for name, pid, counted in members:
            switches = 0
            run_ns = 0
            for tid, (_, count, ns) in after[pid].items():
                _, count_before, ns_before = before[pid].get(tid, ("", 0, 0))
                switches += count - count_before
                run_ns += ns - ns_before
            cpu = run_ns / 1e9 / elapsed * 100.0
            wakeups = switches / elapsed
            rss = kib(pid, "/proc/{pid}/status", "VmRSS")
            pss = kib(pid, "/proc/{pid}/smaps_rollup", "Pss")
            mark = "" if counted else "  (not counted)"
            print(f"  {name:<34} {pid:>7} {cpu:>16.3f} {wakeups:>11.2f} {rss / 1024:>9.1f} {pss / 1024:>9.1f}{mark}")
            if not counted:
                continue
            total["cpu"] += cpu
            total["wakeups"] += wakeups
            total["pss"] += pss
            if name.endswith(WEB_PROCESS):
                total["web_rss"] += rss
                total["web_cpu"] += cpu
                total["web_wakeups"] += wakeups
        totals[label] = total
        for name, pid, counted in members:
            if counted and name.endswith(WEB_PROCESS):
                print(f"  fonts mapped by {name}: {', '.join(mapped_fonts(pid)) or 'none'}")
        print(f"  {label + ' with its web process':<34} {'':>7} {total['cpu']:>16.3f} {total['wakeups']:>11.2f} "
              f"{total['web_rss'] / 1024:>9.1f} {total['pss'] / 1024:>9.1f}")

    (subject, a), (baseline, b) = totals.items()

    def ratio(key):
        return a[key] / b[key] if b[key] else float("inf")

    print(f"web process alone {subject}/{baseline}: cpu={ratio('web_cpu'):.2f} wakeups={ratio('web_wakeups'):.2f}")
    print(f"ratio {subject}/{baseline}: cpu={ratio('cpu'):.2f} wakeups={ratio('wakeups'):.2f} "
          f"web_rss={ratio('web_rss'):.2f} pss={ratio('pss'):.2f}")


if __name__ == "__main__":
    main()
