#!/usr/bin/env python3
"""An HTTP proxy for the tests, on 127.0.0.1 only, that sends everything to
127.0.0.1 whatever host a request names, so that tests can use host names
that need no name service and are not taken for loopback (which is never
proxied).

Usage: tunnel_proxy.py --log FILE [--lifetime SECONDS]

Prints its port as its first line of output and exits by itself after
--lifetime seconds (default 120). A CONNECT HOST:PORT is answered 200 and
becomes a tunnel to 127.0.0.1:PORT; a request in absolute form
(GET http://HOST:PORT/PATH) is passed on to 127.0.0.1:PORT over a
connection kept for the client's connection, and its reply passed back.
Client connections are kept between requests. Every CONNECT and every
request is appended to FILE as one line "METHOD TARGET conn=N", N numbering
the client connections from 1.
"""
import http.client
import select
import socket
import sys
import threading
import urllib.parse

sys.dont_write_bytecode = True  # nothing left in the source tree
import serverlib  # noqa: E402

LOCK = threading.Lock()
HOP = {"connection", "keep-alive", "proxy-connection", "te", "trailer",
       "transfer-encoding", "upgrade"}


class Handler(serverlib.Handler):
    def setup(self):
        super().setup()
        self.upstream = None

    def finish(self):
        if self.upstream:
            self.upstream.close()
        super().finish()

    def record(self):
        with LOCK, open(self.server.log_path, "a") as f:
            f.write("%s %s conn=%d\n" % (self.command, self.path, self.conn_number))

    def do_CONNECT(self):
        self.record()
        _, _, port = self.path.rpartition(":")
        try:
            far = socket.create_connection(("127.0.0.1", int(port)))
        except (OSError, ValueError):
            self.send_response(502)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        self.send_response(200)
        self.end_headers()
        self.close_connection = True
        ends = [self.connection, far]
        try:
            while True:
                ready, _, _ = select.select(ends, [], [], 30)
                if not ready:
                    return
                for s in ready:
                    data = s.recv(65536)
                    if not data:
                        return
                    (far if s is self.connection else self.connection).sendall(data)
        except OSError:
            return
        finally:
            far.close()

    def forward(self):
        self.record()
        url = urllib.parse.urlsplit(self.path)
        if not url.scheme:
            self.send_response(400)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        port = url.port or 80
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else None
        if self.upstream is None or self.upstream.port != port:
            if self.upstream:
                self.upstream.close()
            self.upstream = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        headers = {k: v for k, v in self.headers.items() if k.lower() not in HOP}
        target = url.path or "/"
        if url.query:
            target += "?" + url.query
        try:
            self.upstream.request(self.command, target, body=body, headers=headers)
            reply = self.upstream.getresponse()
            data = reply.read()
        except (OSError, http.client.HTTPException):
            self.upstream.close()
            self.upstream = None
            self.send_response(502)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        self.send_response(reply.status, reply.reason)
        for k, v in reply.getheaders():
            if k.lower() not in HOP and k.lower() != "content-length":
                self.send_header(k, v)
        if self.command != "HEAD" or reply.getheader("Content-Length") is None:
            self.send_header("Content-Length", str(len(data)))
        else:
            self.send_header("Content-Length", reply.getheader("Content-Length"))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    do_GET = do_HEAD = do_POST = do_PUT = forward


def main():
    p = serverlib.arguments(lifetime=120)
    p.add_argument("--log", required=True)
    a = p.parse_args()
    server = serverlib.Server(("127.0.0.1", 0), Handler)
    server.log_path = a.log
    serverlib.serve(server, a.lifetime)


if __name__ == "__main__":
    main()
