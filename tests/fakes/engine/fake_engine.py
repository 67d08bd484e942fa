#!/usr/bin/python3
"""A stand-in engine for tests: speaks the worker's line protocol and plays a scenario.

The scenario is the JSON file fake_engine_scenario.json in the slot's profile folder (DOZI_PROFILE_DIR):

    {"startup": [step, ...],                  # default: [{"ready": true}]
     "commands": {"hold": [[step, ...], ...]}} # one reply per call; the last one repeats

Steps (one key each, some with options):
    {"ready": true}                 a "ready" event (no id)
    {"event": {...}}                any event; "id" is the request's id unless the object has its own
    {"progress": [step, of, label]} a "progress" event
    {"progress": [...], "until_file": name}  the same every 20 ms until the file exists in the profile folder
    {"result": value}               a "result" event carrying the value
    {"result": value, "pid_suffix": key}  the same, with "-<pid>" added to the value's string at key, so ids
                                    stay unique across restarts of an engine that replays one scenario
    {"error": code}                 an "error" event; null leaves "code" out
    {"pong": label}                 a "pong" event; null leaves "label" out
    {"stdout": text, "count": n}    raw lines on standard output ("{n}" becomes the line number)
    {"stdout_hex": hex}             one raw line of bytes on standard output
    {"stderr": text, "count": n}    lines on standard error ("{n}" becomes the line number)
    {"stderr_hex": hex}             one raw line of bytes on standard error
    {"stdout_repeat": text, "count": n}  the text n times on standard output, no line feed added (0: for ever)
    {"stderr_repeat": text, "count": n}  the same on standard error
    {"touch": name}                 creates the file in the profile folder
    {"wait_for_file": name}         waits until the file exists in the profile folder
    {"hang": true}                  stops reading requests and never answers (nor ends with its input)
    {"browser": name}               starts a process of its own, as the real engine starts its browser, that
                                    ignores its input and the terminate signal; its pid goes to the file
    {"close_stdout": true}          closes standard output and goes on reading requests
    {"exit": code}                  exits with the code
    {"crash": true}                 kills itself with SIGKILL

Every request line is appended to fake_engine_requests.jsonl, and the environment, command line and
process id are written to fake_engine_env.json, both in the profile folder. Without a scripted reply, "ping" answers
"pong" with the label "fake-engine", "shutdown" exits with 0 and any other command answers the error
"E_FAKE_UNSCRIPTED". The engine exits when its standard input ends.
"""

import json
import os
import signal
import subprocess
import sys
import time

SCENARIO_NAME = "fake_engine_scenario.json"
REQUESTS_NAME = "fake_engine_requests.jsonl"
ENV_NAME = "fake_engine_env.json"

profile_dir = os.environ.get("DOZI_PROFILE_DIR", ".")
out = sys.stdout.buffer
err = sys.stderr.buffer


def profile_path(name):
    return os.path.join(profile_dir, name)


def write_out(data):
    out.write(data)
    out.flush()


def write_err(data):
    err.write(data)
    err.flush()


def emit(event):
    write_out(json.dumps(event, separators=(",", ":")).encode("utf-8") + b"\n")


def with_id(event, request_id):
    event = dict(event)
    if "id" not in event and request_id is not None:
        event["id"] = request_id
    return event


def lines(step, key):
    count = int(step.get("count", 1))
    text = step[key]
    return [text.replace("{n}", str(n)) for n in range(1, count + 1)]


def repeat(write, text, count):
    data = text.encode("utf-8")
    per_block = max(1, (1 << 20) // max(1, len(data)))
    block = data * per_block
    left = count
    while count == 0 or left > 0:
        n = per_block if count == 0 else min(per_block, left)
        write(block if n == per_block else data * n)
        left -= n


def hang():
    while True:
        signal.pause()


def play(steps, request_id):
    for step in steps:
        if "ready" in step:
            emit({"type": "ready"})
        elif "event" in step:
            emit(with_id(step["event"], request_id))
        elif "progress" in step:
            number, total, label = step["progress"]
            while True:
                emit(with_id({"type": "progress", "step": number, "of": total, "label": label}, request_id))
                if "until_file" not in step or os.path.exists(profile_path(step["until_file"])):
                    break
                time.sleep(0.02)
        elif "result" in step:
            result = step["result"]
            if "pid_suffix" in step:
                result = dict(result)
                result[step["pid_suffix"]] = "%s-%d" % (result[step["pid_suffix"]], os.getpid())
            emit(with_id({"type": "result", "result": result}, request_id))
        elif "error" in step:
            event = {"type": "error"}
            if step["error"] is not None:
                event["code"] = step["error"]
            emit(with_id(event, request_id))
        elif "pong" in step:
            event = {"type": "pong"}
            if step["pong"] is not None:
                event["label"] = step["pong"]
            emit(with_id(event, request_id))
        elif "stdout" in step:
            write_out(b"".join(line.encode("utf-8") + b"\n" for line in lines(step, "stdout")))
        elif "stdout_hex" in step:
            write_out(bytes.fromhex(step["stdout_hex"]) + b"\n")
        elif "stderr" in step:
            write_err(b"".join(line.encode("utf-8") + b"\n" for line in lines(step, "stderr")))
        elif "stderr_hex" in step:
            write_err(bytes.fromhex(step["stderr_hex"]) + b"\n")
        elif "stdout_repeat" in step:
            repeat(write_out, step["stdout_repeat"], int(step["count"]))
        elif "stderr_repeat" in step:
            repeat(write_err, step["stderr_repeat"], int(step["count"]))
        elif "touch" in step:
            with open(profile_path(step["touch"]), "w"):
                pass
        elif "wait_for_file" in step:
            while not os.path.exists(profile_path(step["wait_for_file"])):
                time.sleep(0.01)
        elif "hang" in step:
            hang()
        elif "browser" in step:
            browser = subprocess.Popen(
                [sys.executable, "-c", "import signal\nsignal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
                 "while True: signal.pause()"],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            with open(profile_path(step["browser"]), "w") as f:
                f.write(str(browser.pid))
        elif "close_stdout" in step:
            out.flush()
            os.close(1)
        elif "exit" in step:
            out.flush()
            err.flush()
            os._exit(int(step["exit"]))
        elif "crash" in step:
            os.kill(os.getpid(), signal.SIGKILL)
        else:
            write_err(b"fake engine: unknown step\n")


def load_scenario():
    try:
        with open(profile_path(SCENARIO_NAME), encoding="utf-8") as f:
            return json.load(f)
    except FileNotFoundError:
        return {}


def default_reply(cmd):
    if cmd == "ping":
        return [{"pong": "fake-engine"}]
    if cmd == "shutdown":
        return [{"exit": 0}]
    return [{"error": "E_FAKE_UNSCRIPTED"}]


def main():
    scenario = load_scenario()
    with open(profile_path(ENV_NAME), "w", encoding="utf-8") as f:
        json.dump({"env": dict(os.environ), "argv": sys.argv, "orig_argv": getattr(sys, "orig_argv", []),
                   "pid": os.getpid()}, f)
    play(scenario.get("startup", [{"ready": True}]), None)
    commands = scenario.get("commands", {})
    calls = {}
    stdin = sys.stdin.buffer
    while True:
        line = stdin.readline()
        if not line:
            os._exit(0)
        with open(profile_path(REQUESTS_NAME), "ab") as f:
            f.write(line if line.endswith(b"\n") else line + b"\n")
        try:
            request = json.loads(line)
            cmd = request["cmd"]
            request_id = request.get("id")
        except (ValueError, KeyError, TypeError):
            write_err(b"fake engine: not a request line\n")
            continue
        replies = commands.get(cmd)
        number = calls.get(cmd, 0)
        calls[cmd] = number + 1
        if replies:
            play(replies[min(number, len(replies) - 1)], request_id)
        else:
            play(default_reply(cmd), request_id)


if __name__ == "__main__":
    main()
