#!/usr/bin/env python3
"""https_server.py DIR: a boot server for one test run, on 127.0.0.1 only.

Serves HTTPS with DIR/server.crt and DIR/server.key on a free port, which it
writes to DIR/port once it listens:
  POST /action       the action document, chaining to GET /chain.json
  HEAD, GET /chain.json
  POST /report       stores the body in DIR/report
Ends by itself after 120 seconds.
"""
import http.server
import os
import ssl
import sys
import threading

DIR = sys.argv[1]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, code, body=b"", head=False):
        self.send_response(code)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if not head:
            self.wfile.write(body)

    def body(self):
        return self.rfile.read(int(self.headers.get("Content-Length", "0")))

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


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(os.path.join(DIR, "server.crt"), os.path.join(DIR, "server.key"))
server.socket = context.wrap_socket(server.socket, server_side=True)
threading.Timer(120, server.shutdown).start()
with open(os.path.join(DIR, "port.tmp"), "w") as f:
    f.write(str(server.server_address[1]))
os.rename(os.path.join(DIR, "port.tmp"), os.path.join(DIR, "port"))
server.serve_forever()
