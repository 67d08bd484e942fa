#!/usr/bin/env python3
"""The idle bench's last lines: for each case measured, the worker's figures, their ratio to the bare
window's, and their goals (wake-ups a second and % of a core).

usage: summary.py DIR   (DIR holds CASE.json from measure.py --json for the cases measured)
"""

import json
import os
import sys

# The hidden worker, past onboarding, wakes at most once a second whatever the account says.
HIDDEN = {"wakeups": 1.0, "cpu_fine": 0.5}
GOALS = {
    "unpaired": HIDDEN,
    "paired": {"wakeups": 2.0, "cpu_fine": 0.5},
    "main": HIDDEN,
    "paused": HIDDEN,
    "quiet": HIDDEN,
    "failing": HIDDEN,
    "hanging": HIDDEN,
}


def ratio(worker, bare):
    return f"{worker / bare:.2f}x" if bare > 0 else "n/a"


def main():
    folder = sys.argv[1]
    print("summary (the worker's own process; CPU from schedstat, % of a core):")
    for case in GOALS:
        path = os.path.join(folder, f"{case}.json")
        if not os.path.exists(path):
            continue
        with open(path, encoding="utf-8") as f:
            figures = json.load(f)
        worker, bare = figures.get("worker"), figures.get("bare")
        if worker is None or bare is None:
            print(f"  {case}: a process ended inside the window; no figures")
            continue
        line = (f"  {case:<9} wake-ups {worker['wakeups']:.2f}/s ({ratio(worker['wakeups'], bare['wakeups'])}"
                f" the bare window's {bare['wakeups']:.2f}/s), CPU {worker['cpu_fine']:.4f} %"
                f" ({ratio(worker['cpu_fine'], bare['cpu_fine'])} the bare window's {bare['cpu_fine']:.4f} %)")
        goal = GOALS.get(case)
        if goal:
            met = worker["wakeups"] <= goal["wakeups"] and worker["cpu_fine"] <= goal["cpu_fine"]
            line += f"; goal <= {goal['wakeups']:g}/s and <= {goal['cpu_fine']:g} %: {'met' if met else 'NOT met'}"
        print(line)


if __name__ == "__main__":
    main()
