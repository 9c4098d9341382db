#!/usr/bin/env python3
"""Boot server for the load test (bench/load_test.sh).

Usage: load_server.py --clients N --summary FILE [--lifetime SECONDS] [--payload BYTES]

Listens on 127.0.0.1 only, on a free port, and prints its base URL,
http://127.0.0.1:PORT, as the first line of standard output. Each client
names itself by the ID in its URLs:

  POST      /action/ID   the action: chains to /c1/ID
  HEAD|GET  /c1/ID       chains to /c2/ID
  HEAD|GET  /c2/ID       the final document: one staged file with its
                         sha256, an environment value and three commands
  HEAD|GET  /payload     the staged file (ranges from byte 0 honoured)
  POST      /report/ID   the report; accepted when the message is "success"
                         and the configuration it carries is the evaluated
                         final document of that same client

The server exits by itself once every client has reported, after
--lifetime seconds, or on SIGTERM, and then writes FILE: a JSON object
with the request counts, the IDs whose report was good or bad, the time
from the first request to the last, the time spent per request (count,
total, max), the most connections open at once and the server's own peak
RSS in KiB. Python 3 standard library only.
"""
import argparse
import hashlib
import http.server
import json
import re
import resource
import signal
import sys
import threading
import time
import urllib.parse

ID = r"([0-9]{1,6})"


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    # Every client connects at about the same moment.
    request_queue_size = 1024


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "zelvo-load-server"
    sys_version = ""
    # Headers and body go out in separate writes; without this each reply
    # would wait for the client's delayed acknowledgement.
    disable_nagle_algorithm = True

    def log_message(self, fmt, *args):
        pass

    def setup(self):
        super().setup()
        s = self.server
        with s.lock:
            s.open += 1
            s.peak_open = max(s.peak_open, s.open)

    def finish(self):
        try:
            super().finish()
        finally:
            with self.server.lock:
                self.server.open -= 1

    def _count(self, key):
        s = self.server
        with s.lock:
            s.counts[key] = s.counts.get(key, 0) + 1
            now = time.monotonic()
            if s.first is None:
                s.first = now
            s.last = now

    def _reply(self, status, data, ctype="application/json", headers=()):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    def _json(self, doc):
        self._reply(200, (json.dumps(doc, indent=2) + "\n").encode())

    def _final(self, cid):
        base = self.server.base
        return {
            "v1": {
                "vars": {"who": '{{kargs "load.id"}}'},
                "files": {
                    "payload": {
                        "url": base + "/payload",
                        "sha256": self.server.digest,
                        "name": "payload",
                    }
                },
                "env": {"LOAD_WHO": "{{.vars.who}}", "LOAD_FILE": "{{.files.payload.name}}"},
                "commands": [
                    ["test", "-s", "{{.files.payload.name}}"],
                    'sh -c \'test "$LOAD_WHO" = "$1"\' sh {{kargs "load.id"}}',
                    ["sh", "-c", 'test "$(wc -c <"$LOAD_FILE")" -eq %d' % len(self.server.payload)],
                ],
            }
        }

    def handle_one_request(self):
        # Time spent on each request, by kind, for the summary.
        self.command = None
        start = time.monotonic()
        super().handle_one_request()
        spent = time.monotonic() - start
        if self.command is None:
            return  # the connection was closed, or the request was unreadable
        parts = urllib.parse.urlsplit(self.path).path.split("/")
        key = "%s %s" % (parts[1] if len(parts) > 1 else "", self.command)
        with self.server.lock:
            entry = self.server.timing.setdefault(key, [0, 0.0, 0.0])
            entry[0] += 1
            entry[1] += spent
            entry[2] = max(entry[2], spent)

    def do_HEAD(self):
        self.do_GET()

    def do_GET(self):
        path = urllib.parse.urlsplit(self.path).path
        base = self.server.base
        m = re.fullmatch(r"/c1/" + ID, path)
        if m:
            self._count("c1 " + self.command)
            self._json({"v1": {"chain": "%s/c2/%s" % (base, m.group(1))}})
            return
        m = re.fullmatch(r"/c2/" + ID, path)
        if m:
            self._count("c2 " + self.command)
            self._json(self._final(m.group(1)))
            return
        if path == "/payload":
            self._count("payload " + self.command)
            data = self.server.payload
            rng = self.headers.get("Range")
            m = re.fullmatch(r"bytes=0-([0-9]*)", rng or "")
            if m:
                end = min(int(m.group(1) or len(data) - 1), len(data) - 1)
                self._reply(206, data[: end + 1], "application/octet-stream",
                            [("Content-Range", "bytes 0-%d/%d" % (end, len(data)))])
            else:
                self._reply(200, data, "application/octet-stream", [("Accept-Ranges", "bytes")])
            return
        self._count("unknown")
        self._reply(404, b"not found\n", "text/plain")

    def _check_report(self, cid, fields):
        message = fields.get("message", [])
        if message != ["success"]:
            return "message %r" % (message,)
        config = fields.get("debug.config", [])
        if len(config) != 1:
            return "debug.config missing"
        try:
            record = json.loads(config[0])
        except ValueError as e:
            return "debug.config is not JSON: %s" % e
        kargs = record.get("kargs", {})
        if kargs.get("load.id") != cid:
            return "kargs load.id %r" % (kargs.get("load.id"),)
        v1 = record.get("v1", {})
        if v1.get("vars", {}).get("who") != cid:
            return "vars.who %r" % (v1.get("vars", {}).get("who"),)
        if v1.get("env", {}).get("LOAD_WHO") != cid:
            return "env LOAD_WHO %r" % (v1.get("env", {}).get("LOAD_WHO"),)
        return None

    def do_POST(self):
        path = urllib.parse.urlsplit(self.path).path
        n = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(n) if n > 0 else b""
        m = re.fullmatch(r"/action/" + ID, path)
        if m:
            self._count("action POST")
            self._json({"v1": {"chain": "%s/c1/%s" % (self.server.base, m.group(1))}})
            return
        m = re.fullmatch(r"/report/" + ID, path)
        if m:
            self._count("report POST")
            cid = m.group(1)
            fields = urllib.parse.parse_qs(body.decode("utf-8", "replace"), keep_blank_values=True)
            problem = self._check_report(cid, fields)
            self._reply(200, b"ok\n", "text/plain")
            s = self.server
            with s.lock:
                if problem is None:
                    s.good.add(cid)
                else:
                    s.bad[cid] = problem
                if len(s.good) + len(s.bad) >= s.clients:
                    s.done.set()
            return
        self._count("unknown")
        self._reply(404, b"not found\n", "text/plain")


def main():
    sys.setswitchinterval(0.0005)
    ap = argparse.ArgumentParser()
    ap.add_argument("--clients", type=int, required=True)
    ap.add_argument("--summary", required=True)
    ap.add_argument("--lifetime", type=float, default=120)
    ap.add_argument("--payload", type=int, default=1 << 20)
    args = ap.parse_args()

    server = Server(("127.0.0.1", 0), Handler)
    server.base = "http://127.0.0.1:%d" % server.server_address[1]
    server.clients = args.clients
    server.payload = (bytes(range(256)) * (args.payload // 256 + 1))[: args.payload]
    server.digest = hashlib.sha256(server.payload).hexdigest()
    server.lock = threading.Lock()
    server.counts = {}
    server.good = set()
    server.bad = {}
    server.first = server.last = None
    server.done = threading.Event()
    server.open = server.peak_open = 0
    server.timing = {}

    # Stopped early, the server still writes what it saw.
    signal.signal(signal.SIGTERM, lambda *_: server.done.set())
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    print(server.base, flush=True)
    server.done.wait(args.lifetime)
    server.shutdown()
    with server.lock:
        summary = {
            "clients": args.clients,
            "counts": server.counts,
            "good": sorted(server.good, key=int),
            "bad": server.bad,
            "busy_seconds": (server.last - server.first) if server.first is not None else 0,
            "max_rss_kib": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss,
            "peak_connections": server.peak_open,
            "timing": server.timing,
            "payload_bytes": args.payload,
        }
    with open(args.summary, "w") as f:
        json.dump(summary, f, indent=2)
    return 0


if __name__ == "__main__":
    sys.exit(main())
