#!/usr/bin/env python3
"""https_server.py DIR: a boot server for one test run, on 127.0.0.1 only.

Serves HTTPS with DIR/server.crt and DIR/server.key on a free port, which it
writes to DIR/port once it listens:
  POST /action       the action document, chaining to GET /chain.json
  HEAD, GET /chain.json
  POST /report       stores the body in DIR/report
Ends by itself after 120 seconds.
"""
import os
import sys

sys.dont_write_bytecode = True  # nothing left in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "servers"))
import boot_https  # noqa: E402

DIR = sys.argv[1]


class Handler(boot_https.Handler):
    def reply(self, code, body=b"", head=False):
        self.send_response(code)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if not head:
            self.wfile.write(body)

    def do_POST(self):
        data = self.body()
        if self.path == "/action":
            port = self.server.server_address[1]
            self.reply(200, b'{"v1": {"chain": "https://127.0.0.1:%d/chain.json"}}' % port)
        elif self.path == "/report":
            with open(os.path.join(DIR, "report"), "wb") as f:
                f.write(data)
            self.reply(200)
        else:
            self.reply(404)

    def chain(self, head):
        if self.path == "/chain.json":
            self.reply(200, b'{"v1": {"vars": {"via": "https"}}}', head)
        else:
            self.reply(404, b"", head)

    def do_HEAD(self):
        self.chain(True)

    def do_GET(self):
        self.chain(False)


boot_https.serve(DIR, Handler)
