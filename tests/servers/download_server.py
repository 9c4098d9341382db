#!/usr/bin/env python3
"""A small HTTP server for the download tests, on 127.0.0.1 only.

Usage: download_server.py LOGFILE
Prints the port it listens on as its first line of output, then serves
until killed. Every request is appended to LOGFILE as one line:
METHOD PATH range=RANGE ua=USER-AGENT

Paths (the query string is ignored):
  /data/N          N bytes of the pattern "0123456789", with Accept-Ranges and
                   Content-Length; a Range from byte 0 is answered with 206
  /nohead/N        as /data/N, but HEAD is answered 405
  /nolength/N      N bytes without Content-Length (the connection closes)
  /empty           Content-Length 0, Accept-Ranges bytes
  /redirect/PATH   302 to /PATH, for HEAD and GET alike
  /headonly-redirect/N  HEAD redirects to /data/N; a GET here answers 404
  /slow/N/MS[/PIECE]  N bytes in pieces of PIECE bytes (default 100000), MS
                   milliseconds apart
  /short/N         announces N bytes, sends half and closes
  /long/N          announces N bytes, sends 2*N
  /status/CODE     GET answered CODE with an empty body (HEAD answered 200)
  /lastmod/VALUE   the data of /data/10 with Last-Modified: VALUE (url-decoded)
  /hangup          HEAD answered 200; a GET gets the connection closed unanswered
  /replace/KIND/N?path=GLOB  as /data/N, but before a GET is answered every file
                   matching GLOB is replaced: KIND "fifo" (a named pipe), "fifo-read"
                   (a named pipe that the server holds open for reading for five
                   seconds), "symlink" (a link to GLOB's match + ".target"),
                   "removed" (nothing) or "directory" (an empty directory)
"""
import glob
import os
import sys
import threading
import time
import urllib.parse

sys.dont_write_bytecode = True  # nothing left in the source tree
import serverlib  # noqa: E402

LOG = sys.argv[1]
PATTERN = b"0123456789"


def data(n):
    return (PATTERN * (n // 10 + 1))[:n]


class Handler(serverlib.Handler):
    def record(self):
        with open(LOG, "a") as f:
            f.write("%s %s range=%s ua=%s\n" % (self.command, self.path,
                    self.headers.get("Range", ""), self.headers.get("User-Agent", "")))

    def do_HEAD(self):
        self.record()
        self.answer(head=True)

    def do_GET(self):
        self.record()
        self.answer(head=False)

    def send_data(self, body, head, length=True, ranges=True, extra=()):
        partial = (not head and ranges and self.headers.get("Range") == "bytes=0-"
                   and len(body) > 0)
        self.send_response(206 if partial else 200)
        if ranges:
            self.send_header("Accept-Ranges", "bytes")
        if partial:
            self.send_header("Content-Range", "bytes 0-%d/%d" % (len(body) - 1, len(body)))
        if length:
            self.send_header("Content-Length", str(len(body)))
        else:
            self.send_header("Connection", "close")
            self.close_connection = True
        for k, v in extra:
            self.send_header(k, v)
        self.end_headers()
        if not head:
            self.wfile.write(body)

    def answer(self, head):
        path = urllib.parse.urlsplit(self.path).path
        parts = path.strip("/").split("/")
        kind = parts[0]
        if kind == "data":
            self.send_data(data(int(parts[1])), head)
        elif kind == "nohead":
            if head:
                self.send_response(405)
                self.send_header("Content-Length", "0")
                self.end_headers()
            else:
                self.send_data(data(int(parts[1])), head)
        elif kind == "nolength":
            self.send_data(data(int(parts[1])), head, length=False, ranges=False)
        elif kind == "empty":
            self.send_data(b"", head)
        elif kind == "redirect":
            self.send_response(302)
            self.send_header("Location", "/" + "/".join(parts[1:]))
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif kind == "headonly-redirect":
            if head:
                self.send_response(302)
                self.send_header("Location", "/data/" + parts[1])
                self.send_header("Content-Length", "0")
                self.end_headers()
            else:
                self.send_response(404)
                self.send_header("Content-Length", "0")
                self.end_headers()
        elif kind == "slow":
            n, ms = int(parts[1]), int(parts[2])
            piece = int(parts[3]) if len(parts) > 3 else 100000
            self.send_response(200)
            self.send_header("Content-Length", str(n))
            self.end_headers()
            if head:
                return
            sent = 0
            try:
                while sent < n:
                    k = min(piece, n - sent)
                    self.wfile.write(data(k))
                    self.wfile.flush()
                    sent += k
                    if sent < n:
                        time.sleep(ms / 1000.0)
            except (BrokenPipeError, ConnectionResetError):
                pass
        elif kind in ("short", "long"):
            n = int(parts[1])
            self.send_response(200)
            self.send_header("Content-Length", str(n))
            self.send_header("Connection", "close")
            self.end_headers()
            self.close_connection = True
            if not head:
                self.wfile.write(data(n // 2 if kind == "short" else 2 * n))
                self.wfile.flush()
        elif kind == "status":
            code = int(parts[1])
            self.send_response(200 if head else code)
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif kind == "hangup":
            if head:
                self.send_response(200)
                self.send_header("Content-Length", "0")
                self.end_headers()
            else:
                self.close_connection = True
        elif kind == "replace":
            readers = []
            if not head:
                query = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)
                for path in glob.glob(query["path"][0]):
                    os.unlink(path)
                    if parts[1] in ("fifo", "fifo-read"):
                        os.mkfifo(path, 0o600)
                        if parts[1] == "fifo-read":
                            readers.append(os.open(path, os.O_RDONLY | os.O_NONBLOCK))
                    elif parts[1] == "symlink":
                        os.symlink(path + ".target", path)
                    elif parts[1] == "directory":
                        os.mkdir(path, 0o700)
            # The reader stays a while after the reply, until the client
            # has surely met the pipe.
            for fd in readers:
                threading.Timer(5, os.close, [fd]).start()
            self.send_data(data(int(parts[2])), head)
        elif kind == "lastmod":
            value = urllib.parse.unquote("/".join(parts[1:]))
            self.send_data(data(10), head, extra=[("Last-Modified", value)])
        else:
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()


def main():
    serverlib.serve(serverlib.Server(("127.0.0.1", 0), Handler))


if __name__ == "__main__":
    main()
