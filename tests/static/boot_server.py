#!/usr/bin/env python3
"""boot_server.py DIR NAME: a boot server for one test, HTTPS on 127.0.0.1.

Serves with DIR/server.crt and DIR/server.key on a free port, which it
writes to DIR/port once it listens. NAME is the host name under which the
client reaches it. Each request is appended to DIR/requests as
"METHOD PATH host=HOST range=RANGE type=CONTENT-TYPE length=N"; the body of
the N-th report goes to DIR/report.N.
  POST /action       a document that chains to https://NAME:PORT/chain.json
  POST /plain        an empty document
  HEAD, GET /chain.json   stages /payload.bin (with its sha256) and runs
                     two commands
  HEAD, GET /payload.bin  DIR/payload, with Accept-Ranges (206 for bytes=0-)
  POST /report       stores the report
Ends by itself after 120 seconds.
"""
import hashlib
import http.server
import json
import os
import ssl
import sys
import threading

DIR, NAME = sys.argv[1], sys.argv[2]
PAYLOAD = open(os.path.join(DIR, "payload"), "rb").read()
reports = 0
lock = threading.Lock()


def chain_document():
    return json.dumps({"v1": {
        "files": {"payload": {
            "url": 'https://{{kargs "zelvo.server"}}/payload.bin',
            "sha256": hashlib.sha256(PAYLOAD).hexdigest().upper()}},
        "env": {"PAYLOAD": "{{.files.payload.name}}"},
        "commands": [
            ["sh", "-c", 'sha256sum "$PAYLOAD" | cut -c1-64'],
            'echo "staged from {{kargs "zelvo.server"}}"',
        ]}}).encode()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def record(self, length):
        with lock, open(os.path.join(DIR, "requests"), "a") as f:
            f.write("%s %s host=%s range=%s type=%s length=%d\n" % (
                self.command, self.path, self.headers.get("Host", ""),
                self.headers.get("Range", ""), self.headers.get("Content-Type", ""), length))

    def reply(self, code, body=b"", head=False, ranges=False):
        partial = ranges and not head and self.headers.get("Range") == "bytes=0-" and body
        self.send_response(206 if partial else code)
        if ranges:
            self.send_header("Accept-Ranges", "bytes")
        if partial:
            self.send_header("Content-Range", "bytes 0-%d/%d" % (len(body) - 1, len(body)))
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if not head:
            self.wfile.write(body)

    def do_POST(self):
        global reports
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        self.record(len(body))
        port = self.server.server_address[1]
        if self.path == "/action":
            chain = "https://%s:%d/chain.json" % (NAME, port)
            self.reply(200, json.dumps({"v1": {"chain": chain}}).encode())
        elif self.path == "/plain":
            self.reply(200, b'{"v1": {}}')
        elif self.path == "/report":
            with lock:
                reports += 1
                n = reports
            with open(os.path.join(DIR, "report.%d" % n), "wb") as f:
                f.write(body)
            self.reply(200)
        else:
            self.reply(404)

    def get(self, head):
        self.record(0)
        if self.path == "/chain.json":
            self.reply(200, chain_document(), head)
        elif self.path == "/payload.bin":
            self.reply(200, PAYLOAD, head, ranges=True)
        else:
            self.reply(404, b"", head)

    def do_HEAD(self):
        self.get(True)

    def do_GET(self):
        self.get(False)


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(os.path.join(DIR, "server.crt"), os.path.join(DIR, "server.key"))
server.socket = context.wrap_socket(server.socket, server_side=True)
threading.Timer(120, server.shutdown).start()
with open(os.path.join(DIR, "port.tmp"), "w") as f:
    f.write(str(server.server_address[1]))
os.rename(os.path.join(DIR, "port.tmp"), os.path.join(DIR, "port"))
server.serve_forever()
