#!/usr/bin/env python3
"""A small threaded HTTP server for tests that need odd replies.

Usage: odd_server.py [--port N] [--address A] [--root DIR] [--log FILE]
                     [--lifetime SECONDS] [--tls-cert PEM --tls-key PEM]

Listens on 127.0.0.1 only, or on another loopback address 127.x.y.z given
by --address (port 0, the default, picks a free one), prints
the port on the first line of standard output, and exits by itself after
--lifetime seconds (default 120). Every request is appended to --log as one
JSON line {"method", "path", "headers": [[name, value], ...], "body",
"sent", "conn", "port", "tls"} once its reply is done; "sent" counts the
body bytes the server managed to write (a client that hangs up early shows
a smaller number), "conn" numbers the connections from 1 in the order they
were accepted, "port" is the client's port of the connection, and "tls"
is "new" or "resumed" for the TLS session of an HTTPS connection (null
over plain HTTP).
The request body is read in full first, by Content-Length. With
--tls-cert and --tls-key it speaks HTTPS. A request in absolute form
("GET http://host/path") is answered the same way, so the server also
stands in for a proxy that records what it was sent.

Any path answers; query parameters shape the reply:
  status=N        status code (default 200)
  body=TEXT       the body (default: none, or "bytes" below)
  bytes=N         a body of N bytes "x" (written in chunks of 64 KiB)
  delay=S         wait S seconds before the status line
  slow=S          wait S seconds before each chunk of the body
  chunk=N         chunk size for slow bodies (default 1)
  pieces=SEED     write the body in pieces of irregular sizes (1 byte to
                  200 KB, from a generator seeded with SEED), with short
                  pauses now and then
  location=URL    adds "Location: URL"
  header=N:V      adds a header; repeatable
  headerbytes=N   adds about N bytes of filler headers (1000-byte lines)
  headerline=N    adds one filler header line of N bytes
  hang=S          after the headers, send nothing for S seconds, then close
  nolength=1      no Content-Length; the body ends when the connection closes
  length=N        announces Content-Length N whatever the body, then closes
  gzip=1          the body gzip-encoded, with "Content-Encoding: gzip"
  close=1         close the connection without any reply
  close=reset     the same, with a reset
  echo=1          the body is the JSON record of this request
  early=1         answers before reading the request body, then reads and
                  drops it ("body" in the log stays empty)
  extra=N         after the reply, N bytes "z" that no request asked for
  closeafter=1    closes the connection after the reply, without saying so
  dropnext=1      the next request on this connection is read, logged with
                  "dropped": true, and answered by closing the connection
  dropnext=reset  the same, but the connection is closed with a reset
Special paths:
  /hops/N?code=C  redirects (status C, default 302) to /hops/N-1 with the same
                  query; /hops/0 answers as above ("/hops/0" with no status
                  parameter gives 200 and the body "done")
  /files/NAME     serves ROOT/NAME for GET and HEAD with Content-Length,
                  Last-Modified and "Accept-Ranges: bytes", honours
                  "Range: bytes=A-" and "bytes=A-B" with 206; parameters
                  noranges=1 (no Accept-Ranges, Range ignored) and
                  headstatus=N (HEAD answers N without body) apply
"""
import email.utils
import gzip
import json
import os
import random
import socket
import struct
import sys
import threading
import time
import urllib.parse

sys.dont_write_bytecode = True  # nothing left in the source tree
import serverlib  # noqa: E402

LOG_LOCK = threading.Lock()


class Handler(serverlib.Handler):
    server_version = "odd_server"
    sys_version = ""

    def setup(self):
        super().setup()
        self.drop_next = None

    def _record(self, body, sent, dropped=False):
        if not self.server.log_path:
            return
        rec = {
            "method": self.command,
            "path": self.path,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body": body.decode("latin-1"),
            "sent": sent,
            "conn": self.conn_number,
            "port": self.client_address[1],
            "tls": self.tls,
        }
        if dropped:
            rec["dropped"] = True
        with LOG_LOCK, open(self.server.log_path, "a") as f:
            f.write(json.dumps(rec) + "\n")

    def _read_body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n > 0 else b""

    def _write(self, data, sent):
        try:
            self.wfile.write(data)
            self.wfile.flush()
            return sent + len(data), True
        except OSError:
            return sent, False

    def _hang_up(self, how):
        """Closes the connection without a reply; with a reset if `how` says so."""
        self.close_connection = True
        if how != "reset":
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        # Every file object goes, so the close really happens, as a reset.
        self.rfile.close()
        self.wfile.close()
        self.connection.close()

    def handle_any(self):
        url = urllib.parse.urlsplit(self.path)
        q = urllib.parse.parse_qs(url.query, keep_blank_values=True)
        one = lambda k, d=None: q[k][0] if k in q else d
        body = b"" if one("early") else self._read_body()
        sent = 0
        if self.drop_next:
            self._record(body, 0, dropped=True)
            self._hang_up(self.drop_next)
            return
        try:
            if url.path.startswith("/files/"):
                sent = self.serve_file(url.path[len("/files/"):], one)
                return
            if url.path.startswith("/hops/"):
                n = int(url.path[len("/hops/"):] or 0)
                if n > 0:
                    self.send_response(int(one("code", "302")))
                    target = "/hops/%d" % (n - 1) + ("?" + url.query if url.query else "")
                    self.send_header("Location", target)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                if "status" not in q and "body" not in q:
                    q["body"] = ["done"]
            if one("close"):
                self._hang_up(one("close"))
                return
            if one("delay"):
                time.sleep(float(one("delay")))
            if one("echo"):
                data = json.dumps({
                    "method": self.command, "path": self.path,
                    "headers": [[k, v] for k, v in self.headers.items()],
                    "body": body.decode("latin-1")}).encode()
            elif "body" in q:
                data = one("body").encode()
            else:
                data = b"x" * int(one("bytes", "0"))
            if one("gzip"):
                data = gzip.compress(data)
            status = int(one("status", "200"))
            if status in (204, 304):
                data = b""  # these replies have no body, whatever was asked
            self.send_response(status)
            if one("location") is not None:
                self.send_header("Location", one("location"))
            for h in q.get("header", []):
                k, _, v = h.partition(":")
                self.send_header(k, v)
            for i in range(int(one("headerbytes", "0")) // 1000):
                self.send_header("X-Fill-%d" % i, "f" * 980)
            if one("headerline"):
                self.send_header("X-Line", "f" * (int(one("headerline")) - 10))
            if one("gzip"):
                self.send_header("Content-Encoding", "gzip")
            if one("nolength"):
                self.send_header("Connection", "close")
                self.close_connection = True
            elif one("length"):
                self.send_header("Content-Length", one("length"))
                self.close_connection = True
            elif status != 204:
                self.send_header("Content-Length", str(len(data)))
            if one("hang") or one("early"):
                self.send_header("Connection", "close")
            self.end_headers()
            if one("hang"):
                time.sleep(float(one("hang")))
                self.close_connection = True
                return
            if self.command == "HEAD":
                return
            slow = float(one("slow", "0"))
            step = int(one("chunk", "1")) if slow else 65536
            for piece in self._pieces(len(data), step, one("pieces")):
                if slow:
                    time.sleep(slow)
                sent, ok = self._write(data[piece], sent)
                if not ok:
                    self.close_connection = True
                    return
            if one("extra"):
                self._write(b"z" * int(one("extra")), 0)
            if one("closeafter"):
                self.close_connection = True
            if one("dropnext"):
                self.drop_next = one("dropnext")
        finally:
            if one("early"):
                try:
                    n = int(self.headers.get("Content-Length") or 0)
                    while n > 0:
                        chunk = self.rfile.read(min(n, 65536))
                        if not chunk:
                            break
                        n -= len(chunk)
                except OSError:
                    pass
            self._record(body, sent)

    @staticmethod
    def _pieces(size, step, seed):
        """The slices of a body of `size` bytes, in the order they are written."""
        if seed is None:
            for i in range(0, size, step):
                yield slice(i, i + step)
            return
        rng = random.Random(seed)
        i = 0
        while i < size:
            n = rng.choice([1, 5, 100, 1500, 4096, 16383, 16384, 16385, 40000, 200000])
            yield slice(i, i + n)
            i += n
            if rng.random() < 0.03:
                time.sleep(rng.choice([0.001, 0.005, 0.02]))

    def serve_file(self, name, one):
        root = os.path.realpath(self.server.root or ".")
        path = os.path.realpath(os.path.join(root, name))
        inside = path.startswith(root + os.sep)
        if self.command == "HEAD" and one("headstatus"):
            self.send_response(int(one("headstatus")))
            self.send_header("Content-Length", "0")
            self.end_headers()
            return 0
        try:
            if not inside:
                raise OSError("outside the root")
            with open(path, "rb") as f:
                data = f.read()
            mtime = os.path.getmtime(path)
        except OSError:
            self.send_response(404)
            self.send_header("Content-Length", "9")
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(b"not found")
            return 0
        ranges = not one("noranges")
        status, start, end = 200, 0, len(data)
        rng = self.headers.get("Range")
        if ranges and rng and rng.startswith("bytes="):
            a, _, b = rng[len("bytes="):].partition("-")
            start = int(a or 0)
            end = int(b) + 1 if b else len(data)
            status = 206
        part = data[start:end]
        self.send_response(status)
        self.send_header("Content-Length", str(len(part)))
        self.send_header("Last-Modified", email.utils.formatdate(mtime, usegmt=True))
        if ranges:
            self.send_header("Accept-Ranges", "bytes")
        if status == 206:
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, end - 1, len(data)))
        self.end_headers()
        if self.command == "HEAD":
            return 0
        sent = 0
        for i in range(0, len(part), 65536):
            sent, ok = self._write(part[i:i + 65536], sent)
            if not ok:
                break
        return sent

    do_GET = do_POST = do_HEAD = do_PUT = handle_any


def main():
    ap = serverlib.arguments(lifetime=120, tls=True)
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--address", default="127.0.0.1")
    ap.add_argument("--root", default=None)
    ap.add_argument("--log", default=None)
    args = ap.parse_args()
    if not args.address.startswith("127."):
        ap.error("--address must be a loopback address 127.x.y.z")
    srv = serverlib.Server((args.address, args.port), Handler)
    srv.root, srv.log_path = args.root, args.log
    serverlib.serve(srv, args.lifetime, args.tls_cert, args.tls_key)


if __name__ == "__main__":
    main()
