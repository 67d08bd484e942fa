#!/usr/bin/env python3
"""A quiet backend for a paired worker on the bench: settings, heartbeats, the session, an empty needs-you
list, and queue pulls held as the server holds its long polls. Any other call answers an empty record.

usage: backend.py PORT_FILE   (writes the port it listens on to PORT_FILE, then serves until killed)
"""

import json
import sys
import threading
import time
from datetime import datetime, timezone
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer



def server_now():
    """The server's clock, as the real backend stamps every answer."""
    return datetime.now(timezone.utc).isoformat(timespec="milliseconds").replace("+00:00", "Z")


REPLIES = {
    "/functions/v1/worker-queue/state": {"auto_mode": False},
    "/functions/v1/worker-heartbeat": {"commands": []},
    "/functions/v1/worker-register/session": {
        "access_token": "at_bench",
        "refresh_token": "rt_bench",
        "expires_at": 4102444800,
    },
    "/rest/v1/rpc/needs_you_list": [],
}
# Answers that carry the server's clock.
STAMPED = {"/functions/v1/worker-heartbeat"}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):  # noqa: A002 - the base class's name
        pass

    def reply(self, status, value):
        body = json.dumps(value).encode()
        head = (f"HTTP/1.1 {status} {self.responses[status][0]}\r\n"
                f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n\r\n").encode()
        # Head and body leave in one write, as a real server sends a small answer; written apart they
        # reach the worker as two packets, and the worker wakes for each.
        self.wfile.write(head + body)

    def do_GET(self):
        self.reply(404, {"error": "not found"})

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b""
        try:
            body = json.loads(raw or b"{}")
        except ValueError:
            body = {}
        path = self.path.split("?", 1)[0]
        if path == "/functions/v1/worker-queue":
            if isinstance(body, dict) and body.get("action") == "ack":
                return self.reply(200, {"acked": body.get("pick_ids", []), "server_now": server_now()})
            wait = body.get("max_wait_seconds", 0) if isinstance(body, dict) else 0
            # Held as the server holds a long poll, then empty.
            time.sleep(min(max(int(wait), 0), 25))
            return self.reply(200, {"server_now": server_now()})
        if path in STAMPED or path not in REPLIES:
            return self.reply(200, {**REPLIES.get(path, {}), "server_now": server_now()})
        self.reply(200, REPLIES[path])


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    with open(sys.argv[1], "w", encoding="utf-8") as f:
        f.write(str(server.server_address[1]))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        threading.Event().wait()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
