#!/usr/bin/env python3
"""A misbehaving boot server for the fault-injection tests, on 127.0.0.1 only.

Usage: fault_server.py --root DIR [--lifetime SECONDS] [--tls-cert PEM --tls-key PEM]
                       [--idle-timeout SECONDS]

Prints the port it listens on as its first line of output and exits by
itself after --lifetime seconds (default 180). Every request is appended to
DIR/requests as one line "METHOD PATH conn=N tls=T": N numbers the
connections from 1 in the order they were accepted, T is "new" or
"resumed" for the TLS session of an HTTPS connection and "-" over plain
HTTP; " dropped" follows for a request answered by closing the connection
(/drop-once below). With --idle-timeout a connection that waits that long
for its next request is closed, without a word to the client. The
"message" field of a form POSTed to /report/ID (or /drop-once/report/ID)
is appended to DIR/ID.message followed by a newline, and its
"debug.config" field to DIR/ID.config, so a test reads the reports it caused.

Paths (the query string is ignored; "stall" waits are cut short when the
client hangs up, and never last longer than 30 seconds):
  /doc/NAME          serves the file DIR/docs/NAME with Content-Length (any method)
  /cut/NAME?at=N     announces the length of DIR/docs/NAME, sends its first N
                     bytes and closes the connection
  /report/ID         records the report, answers 200 with an empty body
  /status/N          answers status N with a small document as the body (none
                     for 204 and 304); a code below 200 is sent as an
                     informational answer with nothing after it
  /reset-mid-body    announces 4096 bytes, sends 100, then resets the connection
  /truncated         announces 4096 bytes, sends the start of a document and closes
  /overlong          announces the length of a small document, then sends 1 MiB more
  /stall-headers     reads the request, then sends nothing
  /stall-body        sends the headers and part of the body, then nothing
  /loop              redirects to itself, for ever
  /redirect?to=URL   redirects (302) to URL
  /huge/N            a document of N bytes (one long variable), written in 1 MiB pieces
  /gzip-huge/N       the same document gzip-compressed ("Content-Encoding: gzip"),
                     to a client that offers gzip
  /gzip/NAME?drop=N&frame=F&bad=1
                     DIR/docs/NAME gzip-compressed ("Content-Encoding: gzip"),
                     without its last N bytes (8: the trailer alone), with a
                     checksum that does not match when bad=1; framed by its
                     Content-Length (F "length", the default), in chunks with
                     a proper last chunk ("chunked"), or by the close ("close")
  /drop-once/PATH    answered as PATH, except the first request for it that
                     comes on a kept connection (one that served a request
                     before): that one is read, recorded (a report too) and
                     answered by closing the connection, without a reply
A request in absolute form (as sent to a proxy) is answered
"407 Proxy Authentication Required", and a CONNECT "403 Forbidden": the
server then stands in for a proxy that refuses.
"""
import os
import socket
import struct
import sys
import threading
import time
import urllib.parse
import zlib

sys.dont_write_bytecode = True  # nothing left in the source tree
import serverlib  # noqa: E402

DOC = b'{"v1":{"vars":{"x":"1"}}}'
LOCK = threading.Lock()


class Handler(serverlib.Handler):
    def setup(self):
        super().setup()
        self.served = 0

    def record(self, body, dropped=False):
        root = self.server.root
        with LOCK:
            with open(os.path.join(root, "requests"), "a") as f:
                f.write("%s %s conn=%d tls=%s%s\n" % (self.command, self.path, self.conn_number,
                                                      self.tls or "-", " dropped" if dropped else ""))
            path = urllib.parse.urlsplit(self.path).path
            if path.startswith("/drop-once/"):
                path = path[len("/drop-once"):]
            if self.command == "POST" and path.startswith("/report/"):
                ident = path[len("/report/"):].replace("/", "_")
                form = urllib.parse.parse_qs(body.decode("utf-8", "replace"),
                                             keep_blank_values=True)
                for field, suffix in (("message", ".message"), ("debug.config", ".config")):
                    with open(os.path.join(root, ident + suffix), "a") as f:
                        for value in form.get(field, []):
                            f.write(value + "\n")

    def stall(self):
        # Until the client hangs up, or 30 seconds at most.
        self.connection.settimeout(0.2)
        end = time.monotonic() + 30
        while time.monotonic() < end:
            try:
                if self.connection.recv(65536) == b"":
                    return
            except socket.timeout:
                continue
            except OSError:
                return

    def head_only(self, code, length, extra=()):
        self.send_response(code)
        # A connection that is closed after this reply says so: a client
        # would otherwise send its next request on it as the close comes.
        if self.close_connection:
            self.send_header("Connection", "close")
        if length is not None:
            self.send_header("Content-Length", str(length))
        for name, value in extra:
            self.send_header(name, value)
        self.end_headers()

    def reply(self, code, body, extra=()):
        if code in (204, 304):
            body = b""
        self.head_only(code, len(body), extra)
        if self.command != "HEAD":
            self.wfile.write(body)

    def answer(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        kept = self.served > 0
        self.served += 1
        if self.path.startswith("/drop-once/") and kept:
            path = urllib.parse.urlsplit(self.path).path
            with LOCK:
                drop = path not in self.server.dropped
                self.server.dropped.add(path)
            if drop:
                self.record(body, dropped=True)
                self.close_connection = True
                self.connection.shutdown(socket.SHUT_RDWR)
                return
        self.record(body)
        if self.command == "CONNECT":
            self.close_connection = True
            return self.reply(403, b"")
        if not self.path.startswith("/"):
            self.close_connection = True
            return self.reply(407, b"proxy says no\n")
        path = urllib.parse.urlsplit(self.path).path
        if path.startswith("/drop-once/"):
            path = path[len("/drop-once"):]
        if path.startswith("/doc/"):
            name = os.path.basename(path[len("/doc/"):])
            try:
                with open(os.path.join(self.server.root, "docs", name), "rb") as f:
                    return self.reply(200, f.read())
            except OSError:
                return self.reply(404, b"")
        if path.startswith("/report/"):
            return self.reply(200, b"")
        if path.startswith("/cut/"):
            name = os.path.basename(path[len("/cut/"):])
            query = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)
            try:
                with open(os.path.join(self.server.root, "docs", name), "rb") as f:
                    data = f.read()
            except OSError:
                return self.reply(404, b"")
            self.close_connection = True
            self.head_only(200, len(data))
            if self.command != "HEAD":
                self.wfile.write(data[:int(query.get("at", ["0"])[0])])
            return
        if path.startswith("/status/"):
            code = int(path[len("/status/"):])
            if code < 200:
                # An informational answer with nothing after it.
                self.wfile.write(b"HTTP/1.1 %d Informational\r\n\r\n" % code)
                self.close_connection = True
                return
            return self.reply(code, DOC)
        self.close_connection = True
        if path == "/reset-mid-body":
            self.head_only(200, 4096)
            if self.command == "HEAD":
                return
            self.wfile.write(b'{"v1":{"vars":{"x":"' + b"a" * 80)
            self.wfile.flush()
            time.sleep(0.1)
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                       struct.pack("ii", 1, 0))
            # Every file object goes, so the close really happens, as a reset.
            self.rfile.close()
            self.wfile.close()
            self.connection.close()
            return
        if path == "/truncated":
            self.head_only(200, 4096)
            if self.command != "HEAD":
                self.wfile.write(b'{"v1":{"chain":"')
            return
        if path == "/overlong":
            self.head_only(200, len(DOC))
            if self.command != "HEAD":
                try:
                    self.wfile.write(DOC + b"x" * (1 << 20))
                except OSError:
                    pass
            return
        if path == "/stall-headers":
            return self.stall()
        if path == "/stall-body":
            self.head_only(200, 4096)
            if self.command != "HEAD":
                self.wfile.write(b'{"v1":{"vars":')
                self.wfile.flush()
                self.stall()
            return
        if path == "/loop":
            return self.reply(302, b"", [("Location", "/loop")])
        if path == "/redirect":
            query = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)
            return self.reply(302, b"", [("Location", query.get("to", ["/"])[0])])
        if path.startswith("/huge/"):
            total = int(path[len("/huge/"):])
            head = b'{"v1":{"vars":{"x":"'
            tail = b'"}}}'
            self.head_only(200, total)
            if self.command == "HEAD":
                return
            try:
                self.wfile.write(head)
                left = total - len(head) - len(tail)
                piece = b"a" * (1 << 20)
                while left > 0:
                    n = min(left, len(piece))
                    self.wfile.write(piece[:n])
                    left -= n
                self.wfile.write(tail)
            except OSError:
                pass
            return
        if path.startswith("/gzip/"):
            name = os.path.basename(path[len("/gzip/"):])
            query = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)
            try:
                with open(os.path.join(self.server.root, "docs", name), "rb") as f:
                    body = bytearray(gzip_member(f.read()))
            except OSError:
                return self.reply(404, b"")
            if query.get("bad", ["0"])[0] == "1":
                body[-8] ^= 1
            body = bytes(body[:len(body) - int(query.get("drop", ["0"])[0])])
            frame = query.get("frame", ["length"])[0]
            extra = [("Content-Encoding", "gzip")]
            if frame == "chunked":
                extra.append(("Transfer-Encoding", "chunked"))
                body = b"".join(b"%x\r\n%s\r\n" % (len(body[i:i + 100]), body[i:i + 100])
                                for i in range(0, len(body), 100)) + b"0\r\n\r\n"
            if frame == "close":
                self.close_connection = True
            self.head_only(200, len(body) if frame == "length" else None, extra)
            if self.command != "HEAD":
                self.wfile.write(body)
            return
        if path.startswith("/gzip-huge/"):
            total = int(path[len("/gzip-huge/"):])
            body = huge_gzip(total)
            self.head_only(200, len(body), [("Content-Encoding", "gzip")])
            if self.command != "HEAD":
                try:
                    self.wfile.write(body)
                except OSError:
                    pass
            return
        return self.reply(404, b"")

    do_GET = do_HEAD = do_POST = do_PUT = do_CONNECT = answer


GZIP_CACHE = {}


def gzip_member(data):
    """`data` as one gzip member."""
    z = zlib.compressobj(6, zlib.DEFLATED, 31)
    return z.compress(data) + z.flush()


def huge_gzip(total):
    """The document of /huge/TOTAL, gzip-compressed (made once per size)."""
    with LOCK:
        if total not in GZIP_CACHE:
            head, tail = b'{"v1":{"vars":{"x":"', b'"}}}'
            z = zlib.compressobj(1, zlib.DEFLATED, 31)
            parts = [z.compress(head)]
            left = total - len(head) - len(tail)
            piece = b"a" * (1 << 20)
            while left > 0:
                n = min(left, len(piece))
                parts.append(z.compress(piece[:n]))
                left -= n
            parts.append(z.compress(tail))
            parts.append(z.flush())
            GZIP_CACHE[total] = b"".join(parts)
        return GZIP_CACHE[total]


class Server(serverlib.Server):
    dropped = set()


def main():
    p = serverlib.arguments(lifetime=180, tls=True)
    p.add_argument("--root", required=True)
    p.add_argument("--idle-timeout", type=float)
    a = p.parse_args()
    if a.idle_timeout:
        Handler.timeout = a.idle_timeout
    server = Server(("127.0.0.1", 0), Handler)
    server.root = a.root
    serverlib.serve(server, a.lifetime, a.tls_cert, a.tls_key)


if __name__ == "__main__":
    main()
