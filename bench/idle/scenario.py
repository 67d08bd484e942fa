#!/usr/bin/env python3
"""The fake backend's scenario for a paired case of the idle bench, written to standard output.

usage: scenario.py CASE   (CASE: paired, main, paused, quiet, failing or hanging)

Every case holds each long poll of the queue for 25 s and answers heartbeats with no commands; the
account's settings are what the case is about:
  paired, main  settings that let work go
  paused        the account has paused this computer
  quiet         quiet hours from two hours ago to six hours from now (UTC), and two picks waiting
  failing       the settings route refuses every request (503)
  hanging       the settings route never answers (each request runs into the client's time-out)
The server's clock is this computer's at the time the scenario is written, so quiet hours are judged by
the real time of day.
"""

import datetime
import json
import sys

LONG_POLL_MS = 25000
# Longer than any run of the bench: a request to a hanging route is ended by the worker's own time-out.
NEVER_MS = 24 * 3600 * 1000
PICK_IDS = ("p-quiet-1", "p-quiet-2")


def clock_text(moment):
    return moment.strftime("%H:%M")


def settings(case, now):
    if case == "paused":
        return [{"body": {"paused": True, "auto_mode": False}}]
    if case == "quiet":
        start = now - datetime.timedelta(hours=2)
        end = now + datetime.timedelta(hours=6)
        window = {"start": clock_text(start), "end": clock_text(end), "timezone": "UTC"}
        return [{"body": {"auto_mode": False, "quiet_hours": window}}]
    if case == "failing":
        return [{"status": 503, "body": {"error": {"code": "E_UNAVAILABLE"}}}]
    if case == "hanging":
        return [{"body": {"auto_mode": False}, "delay_ms": NEVER_MS}]
    return [{"body": {"auto_mode": False}}]


def queue(case, server_now):
    body = {"server_now": server_now}
    if case == "quiet":
        # One reply serves the pulls and the acknowledgement: the pulls bring the picks (the worker keeps one
        # of each), the acknowledgement reads "acked".
        body["picks"] = [
            {"pick_id": pick_id,
             "job": {"company": f"Quiet Co {n}", "title": "T", "url": f"https://quiet.example/{n}",
                     "ats": "greenhouse"}}
            for n, pick_id in enumerate(PICK_IDS, 1)
        ]
        body["acked"] = list(PICK_IDS)
    return [{"body": body, "delay_ms": LONG_POLL_MS}]


def main():
    if len(sys.argv) != 2 or sys.argv[1] not in ("paired", "main", "paused", "quiet", "failing", "hanging"):
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        sys.exit(2)
    case = sys.argv[1]
    now = datetime.datetime.now(datetime.timezone.utc)
    server_now = now.strftime("%Y-%m-%dT%H:%M:%SZ")
    routes = {
        "/functions/v1/worker-queue/state": settings(case, now),
        "/functions/v1/worker-heartbeat": [{"body": {"commands": []}}],
        "/functions/v1/worker-queue": queue(case, server_now),
        "/functions/v1/worker-register/session": [
            {"body": {"access_token": "at_bench", "refresh_token": "rt_bench", "expires_at": 4102444800}}
        ],
        "/rest/v1/rpc/needs_you_list": [{"body": []}],
    }
    json.dump({"routes": routes}, sys.stdout, indent=2)
    print()


if __name__ == "__main__":
    main()
