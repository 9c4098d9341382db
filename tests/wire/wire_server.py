#!/usr/bin/env python3
"""A raw-socket boot server that plays scripted replies, byte for byte.

It listens on 127.0.0.1 only (or on ::1, given host="::1") and writes to the connection exactly the bytes
a script gives: status lines, header lines, body framing (Content-Length,
chunk lines, a close), content codings and cut points, with pauses, closes
and resets in between. Used by the wire table (wire_table.py) and the
random run (wire_soak.py), which import it:

    server = WireServer()                       # or WireServer(tls=context)
    # or WireServer(greet=steps): steps played in place of a TLS handshake
    server.route("/row/doc", GET=reply(b"..."), HEAD=head(...))
    server.url("/row/doc")                      # server.url(path, host="[::1%25lo]:{port}")
    server.reports["ID"]                        # messages POSTed to /report/ID

A reply is a list of steps: bytes to write, Pause(seconds), RESET (close
with a TCP reset) or CLOSE; when the list ends without one, the connection
is kept for the next request if the reply says Keep, else closed. A route
may give a function of the request instead, which returns the steps. A
request for a path without a route is answered 404; a POST to
/report/ID records the form's "message" and "debug.config" fields.

Started as a program (wire_server.py [--lifetime SECONDS]) it serves the
routes of the JSON file named by --routes ({"PATH": {"METHOD": TEXT}},
TEXT being the reply's bytes as Latin-1), prints its port as its first
line of output, as the other test servers do, and ends after --lifetime
seconds (default 120).
"""
import argparse
import gzip
import json
import os
import socket
import ssl
import struct
import sys
import threading
import time
import urllib.parse
import zlib


class Pause:
    def __init__(self, seconds):
        self.seconds = seconds


RESET = "reset"
CLOSE = "close"
KEEP = "keep"
# First in the steps of a `greet`: play them without waiting for the
# client's hello.
READ_NOTHING = "read nothing"

# --- building replies ---------------------------------------------------


def gz(data, level=6):
    """One gzip member holding `data`."""
    return gzip.compress(data, level, mtime=0)


def deflate(data):
    """A zlib stream (what "Content-Encoding: deflate" names)."""
    return zlib.compress(data)


def bad_trailer(member):
    """The member with its CRC-32 changed: decodes whole, then fails the check."""
    crc = struct.unpack("<I", member[-8:-4])[0] ^ 0xFFFFFFFF
    return member[:-8] + struct.pack("<I", crc) + member[-4:]


def chunked(body, size=4096, last=b"0\r\n\r\n"):
    """`body` in chunks of `size` bytes, with hexadecimal chunk lines, then `last`."""
    out = b""
    for i in range(0, len(body), size):
        piece = body[i:i + size]
        out += b"%x\r\n%s\r\n" % (len(piece), piece)
    return out + last


def reply(body=b"", status="HTTP/1.1 200 OK", headers=(), length="auto", end=CLOSE,
          interim=(), send=None):
    """The steps of one reply.

    `headers` are (name, value) pairs written in order. `length`: "auto"
    adds a Content-Length of the body's size, None adds none, a text adds
    that value, a list one header per value. `interim` are the status lines
    of informational replies sent first, each with an empty header block.
    `send` is what goes out of the body (default all of it: pass a cut
    prefix, or chunk framing from chunked()). `end` is CLOSE, RESET or
    KEEP; a reply that is not kept says "Connection: close".
    """
    head = b"".join(line.encode("latin-1") + b"\r\n\r\n" for line in interim)
    lines = [status]
    values = [] if length is None else [str(len(body))] if length == "auto" else (
        [length] if isinstance(length, str) else list(length))
    lines += ["Content-Length: " + v for v in values]
    lines += ["%s: %s" % (n, v) for n, v in headers]
    if end != KEEP:
        lines.append("Connection: close")
    head += "".join(l + "\r\n" for l in lines).encode("latin-1") + b"\r\n"
    steps = [head + (body if send is None else send)]
    if end != KEEP:
        steps.append(end)
    return steps


def head(body=b"", **kw):
    """The reply to a HEAD for `body`: its headers and no body bytes."""
    return reply(body, send=b"", **kw)


# --- building TLS handshakes ----------------------------------------------


def tls_record(kind, body):
    """A TLS 1.2 record of content type `kind` (22 handshake, 21 alert)."""
    return struct.pack(">BHH", kind, 0x0303, len(body)) + body


def tls_message(kind, body):
    """A handshake message of type `kind` (2 server hello, 11 certificate)."""
    return struct.pack(">I", kind << 24 | len(body)) + body


def server_hello(suite):
    """A TLS 1.2 server hello choosing cipher suite `suite`, with the
    renegotiation extension that clients require."""
    return tls_message(2, b"\x03\x03" + bytes(32) + b"\x00" + struct.pack(">H", suite) +
                       b"\x00" + b"\x00\x05\xff\x01\x00\x01\x00")


def certificate(*entries):
    """A certificate message carrying `entries` as the chain, as they are."""
    chain = b"".join(struct.pack(">I", len(e))[1:] + e for e in entries)
    return tls_message(11, struct.pack(">I", len(chain))[1:] + chain)


HELLO_DONE = tls_message(14, b"")
# The suite a TLS 1.2 server hello picks when it plays along.
ECDHE_RSA_AES128_GCM = 0xC02F


# --- serving ------------------------------------------------------------


class Request:
    def __init__(self, method, target, version, headers, body, conn):
        self.method, self.target, self.version = method, target, version
        self.path = urllib.parse.urlsplit(target).path
        self.headers, self.body, self.conn = headers, body, conn

    def header(self, name):
        for n, v in self.headers:
            if n.lower() == name.lower():
                return v
        return None


class WireServer:
    """Scripted replies on 127.0.0.1 or ::1 (HTTPS with an ssl.SSLContext).

    A request in absolute form ("GET http://[fd00::1]:8080/p", as sent to a
    proxy) is routed by its path like any other: the server is then the
    proxy, and the address in the URL is never connected to.
    """

    def __init__(self, tls=None, host="127.0.0.1", greet=None):
        self.tls = tls
        self.greet = greet
        self.routes = {}
        self.reports = {}
        self.configs = {}
        self.requests = []
        self.lock = threading.Lock()
        self.connections = 0
        self.host = host
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.sock = socket.socket(family, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((host, 0))
        self.sock.listen(128)
        self.port = self.sock.getsockname()[1]
        self.scheme = "https" if tls or greet else "http"
        threading.Thread(target=self._accept, daemon=True).start()

    def url(self, path, host=None):
        """The URL of `path`; `host` is the text after "//", with {port}
        standing for the server's port (default: its own address)."""
        if host is None:
            host = ("[%s]" % self.host if ":" in self.host else self.host) + ":{port}"
        return "%s://%s%s" % (self.scheme, host.replace("{port}", str(self.port)), path)

    def route(self, path, **replies):
        """Replies by method (GET=, HEAD=, POST=, ANY=) for requests to `path`."""
        with self.lock:
            self.routes[path] = replies

    def requests_for(self, prefix):
        with self.lock:
            return [r for r in self.requests if r.path.startswith(prefix)]

    def close(self):
        self.sock.close()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with self.lock:
                self.connections += 1
                number = self.connections
            threading.Thread(target=self._serve, args=(conn, number), daemon=True).start()

    def _serve(self, conn, number):
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        conn.settimeout(30)
        raw = conn
        try:
            if self.greet is not None:
                steps = self.greet
                if steps[:1] == [READ_NOTHING]:
                    steps = steps[1:]
                else:
                    _read_hello(conn)
                _play(conn, raw, steps)
                return
            if self.tls:
                conn = self.tls.wrap_socket(conn, server_side=True)
            buf = b""
            while True:
                req, buf = _read_request(conn, buf, number)
                if req is None:
                    return
                with self.lock:
                    self.requests.append(req)
                steps = self._answer(req)
                if not _play(conn, raw, steps):
                    return
        except (OSError, ssl.SSLError, ValueError):
            pass
        finally:
            try:
                conn.close()
            except OSError:
                pass

    def _answer(self, req):
        if req.method == "POST" and req.path.startswith("/report/"):
            ident = req.path[len("/report/"):]
            form = urllib.parse.parse_qs(req.body.decode("utf-8", "replace"),
                                         keep_blank_values=True)
            with self.lock:
                self.reports.setdefault(ident, []).extend(form.get("message", []))
                self.configs.setdefault(ident, []).extend(form.get("debug.config", []))
            return reply(b"")
        with self.lock:
            replies = self.routes.get(req.path)
        if replies is None:
            return reply(b"not found\n", status="HTTP/1.1 404 Not Found")
        steps = replies.get(req.method, replies.get("ANY"))
        if steps is None:
            return reply(b"", status="HTTP/1.1 405 Method Not Allowed")
        return steps(req) if callable(steps) else steps


def _read_hello(conn):
    """Reads the first record the client sends (its hello), whole."""
    buf = b""
    while len(buf) < 5 or len(buf) < 5 + struct.unpack(">H", buf[3:5])[0]:
        data = conn.recv(65536)
        if not data:
            return
        buf += data


def _read_request(conn, buf, number):
    while b"\r\n\r\n" not in buf:
        data = conn.recv(65536)
        if not data:
            return None, b""
        buf += data
        if len(buf) > 1 << 20:
            raise ValueError("request head too long")
    head, buf = buf.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    method, target, version = lines[0].split(" ", 2)
    headers = []
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers.append((name.strip(), value.strip()))
    length = 0
    for n, v in headers:
        if n.lower() == "content-length":
            length = int(v)
    while len(buf) < length:
        data = conn.recv(65536)
        if not data:
            raise ValueError("request body cut")
        buf += data
    body, buf = buf[:length], buf[length:]
    return Request(method, target, version, headers, body, number), buf


def _play(conn, raw, steps):
    """Plays the steps; True when the connection is kept for another request."""
    for step in steps:
        if isinstance(step, Pause):
            time.sleep(step.seconds)
        elif step == RESET:
            raw.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            raw.close()
            return False
        elif step == CLOSE:
            try:
                raw.shutdown(socket.SHUT_WR)
                # Read what the client still sends, so that the close is
                # not turned into a reset by unread data.
                raw.settimeout(2)
                while raw.recv(65536):
                    pass
            except OSError:
                pass
            return False
        elif step == KEEP:
            return True
        else:
            conn.sendall(step)
    return True


def tls_context(cert, key, versions=None, ciphers=None):
    """A server context for `cert` and `key`, offering only `versions`
    (a (minimum, maximum) pair of ssl.TLSVersion) and only `ciphers` (an
    OpenSSL cipher list) when given. Versions below TLS 1.2 need
    "@SECLEVEL=0" in the list with Debian's OpenSSL."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    if ciphers:
        ctx.set_ciphers(ciphers)
    if versions:
        ctx.minimum_version, ctx.maximum_version = versions
    ctx.load_cert_chain(cert, key)
    return ctx


# --- runs of the client that cannot happen here -------------------------


class Skipped(Exception):
    """The isolation script could not run the client here (it exited 77)."""


def raise_if_skipped(proc):
    if proc.returncode == 77:
        raise Skipped(proc.stderr.decode(errors="replace"))


def skip_status(e):
    """The exit status of a run that was skipped for `e`: 77, or 1 with
    CI=true, where every test must run."""
    if os.environ.get("CI") == "true":
        print("cannot run in CI: " + str(e))
        return 1
    print("skipped: " + str(e))
    return 77


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--routes", required=True)
    p.add_argument("--lifetime", type=float, default=120)
    a = p.parse_args()
    server = WireServer()
    with open(a.routes) as f:
        for path, replies in json.load(f).items():
            server.route(path, **{m: [t.encode("latin-1"), CLOSE] for m, t in replies.items()})
    print(server.port, flush=True)
    time.sleep(a.lifetime)
    sys.exit(0)


if __name__ == "__main__":
    main()
