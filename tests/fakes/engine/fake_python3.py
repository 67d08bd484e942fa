#!/usr/bin/python3
"""A stand-in for the bundled interpreter, for tests.

It answers the Chromium revision probe and plays the browser installer from fake_python3.json beside the
path it was started as; anything else (the engine's adapter with "-u") runs on the real interpreter.

    {"revision": "1187",            # printed as given for the probe; null prints nothing
     "revision_exit": 0,
     "install": {"stdout": "...",   # written as given (may hold "\r" and "\n")
                 "stderr": "...",
                 "complete": true,  # marks PLAYWRIGHT_BROWSERS_PATH/chromium-REVISION as installed
                 "exit": 0,
                 "flood": 0}}    # bytes of "x" without a line end on both streams before the rest

Every start is appended to fake_python3_calls.jsonl beside it: the arguments and the environment.
"""

import json
import os
import sys

here = os.path.dirname(os.path.abspath(sys.argv[0]))


def load_config():
    try:
        with open(os.path.join(here, "fake_python3.json"), encoding="utf-8") as f:
            return json.load(f)
    except FileNotFoundError:
        return {}


def record(args):
    with open(os.path.join(here, "fake_python3_calls.jsonl"), "a", encoding="utf-8") as f:
        f.write(json.dumps({"args": args, "env": dict(os.environ)}) + "\n")


def probe(config):
    revision = config.get("revision")
    if revision is not None:
        sys.stdout.write(revision)
        sys.stdout.flush()
    return int(config.get("revision_exit", 0))


def install(config):
    plan = config.get("install", {})
    flood = int(plan.get("flood", 0))
    for stream in (sys.stdout.buffer, sys.stderr.buffer):
        left = flood
        while left > 0:
            stream.write(b"x" * min(left, 1 << 20))
            left -= min(left, 1 << 20)
        stream.flush()
    sys.stdout.buffer.write(plan.get("stdout", "").encode("utf-8"))
    sys.stdout.flush()
    sys.stderr.buffer.write(plan.get("stderr", "").encode("utf-8"))
    sys.stderr.flush()
    if plan.get("complete", True):
        browsers = os.environ.get("PLAYWRIGHT_BROWSERS_PATH", "")
        folder = os.path.join(browsers, "chromium-" + str(config.get("revision", "0")).strip())
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "INSTALLATION_COMPLETE"), "w"):
            pass
    return int(plan.get("exit", 0))


def main():
    args = sys.argv[1:]
    record(args)
    config = load_config()
    if len(args) >= 2 and args[0] == "-c" and "browsers.json" in args[1]:
        sys.exit(probe(config))
    if args[:4] == ["-m", "playwright", "install", "chromium"]:
        sys.exit(install(config))
    os.execv(sys.executable, [sys.executable] + args)


if __name__ == "__main__":
    main()
