#!/usr/bin/env python3
"""A minimal boot server for trying zelvo_client against the bundled example.

Usage: boot_server.py [--port N] [--dir DIR] [--reports N] [--lifetime SECONDS]

Listens on 127.0.0.1 only (port 0, the default, picks a free one) and
prints its base URL, http://127.0.0.1:PORT, on the first line of standard
output. Then:
  POST /action       answers with DIR/action.json (the form is ignored)
  GET|HEAD /NAME     answers with DIR/NAME (a chain document; a file whose
                     name does not end in .json is served as it is)
  POST /report       prints the report's decoded form fields
In the documents it serves, a "chain" link of the form file://examples/NAME
is rewritten to http://127.0.0.1:PORT/NAME, so the whole chain comes from
here. The server exits by itself after --reports reports (default 1) or
after --lifetime seconds (default 120), whichever comes first.
DIR defaults to the directory of this script. Python 3 standard library only.
"""
import argparse
import http.server
import json
import os
import sys
import threading
import urllib.parse

PREFIX = "file://examples/"


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "example-boot-server"
    sys_version = ""

    def log_message(self, fmt, *args):
        sys.stdout.write("boot server: %s %s\n" % (self.command, self.path))
        sys.stdout.flush()

    def _body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n > 0 else b""

    def _reply(self, status, data, ctype="application/json"):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    def _document(self, name):
        path = os.path.join(self.server.dir, os.path.basename(name))
        if not name or not os.path.isfile(path):
            self._reply(404, b"not found\n", "text/plain")
            return
        if not name.endswith(".json"):
            with open(path, "rb") as f:
                self._reply(200, f.read(), "application/octet-stream")
            return
        with open(path, "rb") as f:
            doc = json.load(f)
        v1 = doc.get("v1") if isinstance(doc, dict) else None
        chain = v1.get("chain") if isinstance(v1, dict) else None
        if isinstance(chain, str) and chain.startswith(PREFIX):
            v1["chain"] = self.server.base + "/" + chain[len(PREFIX):]
        self._reply(200, (json.dumps(doc, indent=4) + "\n").encode())

    def do_GET(self):
        self._document(urllib.parse.urlsplit(self.path).path.lstrip("/"))

    do_HEAD = do_GET

    def do_POST(self):
        body = self._body()
        path = urllib.parse.urlsplit(self.path).path
        if path == "/action":
            self._document("action.json")
        elif path == "/report":
            fields = urllib.parse.parse_qs(body.decode("utf-8", "replace"), keep_blank_values=True)
            self._reply(200, b"ok\n", "text/plain")
            with self.server.lock:
                self.server.reports += 1
                n = self.server.reports
                out = ["== report %d" % n]
                for name in sorted(fields):
                    for value in fields[name]:
                        out.append("-- %s:" % name)
                        out.append(value)
                sys.stdout.write("\n".join(out) + "\n")
                sys.stdout.flush()
                if n >= self.server.max_reports:
                    self.server.done.set()
        else:
            self._reply(404, b"not found\n", "text/plain")


def main():
    ap = argparse.ArgumentParser(description="example boot server")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--dir", default=os.path.dirname(os.path.abspath(__file__)))
    ap.add_argument("--reports", type=int, default=1)
    ap.add_argument("--lifetime", type=float, default=120)
    args = ap.parse_args()
    srv = http.server.ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    srv.daemon_threads = True
    srv.dir = args.dir
    srv.base = "http://127.0.0.1:%d" % srv.server_address[1]
    srv.lock = threading.Lock()
    srv.reports = 0
    srv.max_reports = args.reports
    srv.done = threading.Event()
    print(srv.base, flush=True)
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    srv.done.wait(args.lifetime)
    srv.shutdown()


if __name__ == "__main__":
    main()
