#!/usr/bin/env python3
"""The wire table: scripted replies against the real client, one row each.

Usage: wire_table.py CLIENT [--only REGEX] [--jobs N]

Every row names the request its scripted reply answers and the outcome of
the attempt:
  kind "action"  the reply answers the action POST;
  kind "chain"   the action names a chain document, whose HEAD and GET the
                 row answers; a success must have loaded the document;
  kind "file"    the action stages one file (with its right "sha256" when
                 the row says sha=True) and copies it out with a command;
                 the row answers its HEAD and GET.
The outcome is the result text the report server receives ("success" or
"error: ..."; {url} stands for the URL of the scripted request) and, for
a file, the bytes that were staged (none when the attempt fails). Every
run must also end by itself with status 0 and leave its TMPDIR empty.

Each run goes through tests/isolate.sh (a private /proc, so the reboot
after a failure is harmless); without root the table is skipped (exit
77), except with CI=true, where that fails. Rows run a few at a time;
every failing row is listed with what it got.

A few replies are refused by libcurl itself before the client sees the
line (an HTTP/1 minor version above 1, a status code below 100, a NUL in
a header): a standard HTTP/1 client takes them. Those rows expect the
client's own outcome and carry the standard one in `kept`, so the table
still says where the two differ.

A row with `tls` is served over TLS: a version of TLS_VERSIONS, or the
name of a HOSTILE_TLS script, bytes a server plays in place of a handshake
(its reply is then never read). `proxy=True` reaches that server through
tests/servers/tunnel_proxy.py's tunnel, by a name only the proxy resolves.

To add a row, append a Row to ROWS: a reply is built with wire_server's
reply()/head()/chunked()/gz() helpers, as a function of the payload (the
document or file the row serves).
"""
import argparse
import concurrent.futures
import hashlib
import os
import re
import shutil
import ssl
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from wire_server import (CLOSE, ECDHE_RSA_AES128_GCM, HELLO_DONE, READ_NOTHING, RESET,  # noqa: E402
                         Pause,
                         WireServer, bad_trailer, certificate, chunked, deflate, gz, head, reply,
                         server_hello, tls_context, tls_record)

HERE = os.path.dirname(os.path.abspath(__file__))
ISOLATE = os.path.join(HERE, "..", "isolate.sh")
TUNNEL_PROXY = os.path.join(HERE, "..", "servers", "tunnel_proxy.py")

# The payloads. The chain document is a short JSON value padded to 10 KiB
# with spaces, so that a cut copy of it still decodes: only the transfer
# can tell that it was cut.
FILE = b"".join(b"%05d zelvo wire table line\n" % i for i in range(400))[:10240]
DOC = b'{"v1":{"vars":{"x":"chained"}}}'.ljust(10240, b" ")
ACTION = b'{"v1":{"vars":{"x":"acted"}}}'
PAYLOADS = {"action": ACTION, "chain": DOC, "file": FILE}

GZIP = [("Content-Encoding", "gzip")]
PLAIN_HEAD = head(length=None)  # 200, no length, no ranges: a plain GET follows


# A libcurl built without HTTP/2 (the static client's) refuses an HTTP/2
# status line itself, before the client sees it; it is refused either way.
NO_HTTP2 = 'error: %s "{url}": unsupported HTTP version (2.0) in response'


def ranged_head(body):
    return head(body, headers=[("Accept-Ranges", "bytes")])


def half(data):
    return data[:len(data) // 2]


class Row:
    def __init__(self, name, kind, get, expect, head=PLAIN_HEAD, staged=None, sha=False,
                 tls=None, kept=None, without_http2=None, proxy=False):
        self.name = name + "-" + kind
        self.proxy = proxy
        self.kept = kept
        self.without_http2 = without_http2
        self.kind, self.expect, self.sha, self.tls = kind, expect, sha, tls
        payload = PAYLOADS[kind]
        self.get = get(payload)
        self.head = head(payload) if callable(head) else head
        self.payload = payload
        # A successful file row stages the payload unless it says otherwise.
        if staged is None and kind == "file" and expect == "success":
            staged = payload
        self.staged = staged(payload) if callable(staged) else staged


def rows_for(kinds, name, get, expect, **kw):
    return [Row(name, k, get, expect, **kw) for k in kinds]


DOWNLOADS = ("chain", "file")

ROWS = [
    # gzip bodies, asked for by the client: a cut stream never succeeds.
    *rows_for(DOWNLOADS, "gzip-whole", lambda p: reply(gz(p), headers=GZIP), "success"),
    *rows_for(DOWNLOADS, "gzip-cut-by-length", lambda p: reply(half(gz(p)), headers=GZIP),
              "error: unexpected EOF"),
    *rows_for(DOWNLOADS, "gzip-cut-by-chunks",
              lambda p: reply(b"", length=None, send=chunked(half(gz(p)), 100),
                              headers=GZIP + [("Transfer-Encoding", "chunked")]),
              "error: unexpected EOF"),
    *rows_for(DOWNLOADS, "gzip-cut-by-close",
              lambda p: reply(b"", length=None, send=half(gz(p)), headers=GZIP),
              "error: unexpected EOF"),
    *rows_for(DOWNLOADS, "gzip-no-trailer", lambda p: reply(gz(p)[:-8], headers=GZIP),
              "error: unexpected EOF"),
    *rows_for(DOWNLOADS, "gzip-bad-trailer", lambda p: reply(bad_trailer(gz(p)), headers=GZIP),
              "error: gzip: invalid checksum"),
    Row("gzip-cut-sha256", "file", lambda p: reply(half(gz(p)), headers=GZIP),
        "error: unexpected EOF", sha=True),
    Row("gzip-bad-trailer-sha256", "file", lambda p: reply(bad_trailer(gz(p)), headers=GZIP),
        "error: gzip: invalid checksum", sha=True),
    Row("gzip-two-members", "file",
        lambda p: reply(gz(p[:5000]) + gz(p[5000:]), headers=GZIP), "success"),
    # The ranged GET asks for no coding: the bytes are stored as sent.
    Row("gzip-ranged", "file", lambda p: reply(gz(p), headers=GZIP), "success",
        head=lambda p: ranged_head(gz(p)), staged=gz),
    Row("gzip-cut-ranged", "file", lambda p: reply(half(gz(p)), headers=GZIP), "success",
        head=lambda p: ranged_head(half(gz(p))), staged=lambda p: half(gz(p))),
    Row("gzip-ranged", "chain", lambda p: reply(gz(p), headers=GZIP),
        "error: invalid character '\\x1f' looking for beginning of value",
        head=lambda p: ranged_head(gz(p))),
    # The action document is read to the end of its JSON value only.
    Row("gzip-no-trailer", "action", lambda p: reply(gz(p)[:-8], headers=GZIP), "success"),
    Row("gzip-bad-trailer", "action", lambda p: reply(bad_trailer(gz(p)), headers=GZIP),
        "success"),
    Row("gzip-cut-value", "action", lambda p: reply(gz(p)[:20], headers=GZIP),
        "error: unexpected EOF"),
    # Codings other than exactly "gzip" pass through as sent.
    Row("x-gzip", "file", lambda p: reply(gz(p), headers=[("Content-Encoding", "x-gzip")]),
        "success", staged=gz),
    Row("gzip-gzip", "file",
        lambda p: reply(gz(gz(p)), headers=[("Content-Encoding", "gzip, gzip")]), "success",
        staged=lambda p: gz(gz(p))),
    Row("br", "file", lambda p: reply(p, headers=[("Content-Encoding", "br")]), "success"),
    Row("deflate", "file", lambda p: reply(deflate(p), headers=[("Content-Encoding", "deflate")]),
        "success", staged=deflate),
    # Framing.
    Row("two-lengths", "file", lambda p: reply(p, length=[str(len(p)), "100"]),
        'error: Get "{url}": net/http: HTTP/1.x transport connection broken: http: message '
        'cannot contain multiple Content-Length headers; got ["10240" "100"]'),
    Row("equal-lengths", "file", lambda p: reply(p, length=[str(len(p))] * 2), "success"),
    Row("huge-length", "file", lambda p: reply(p, length="99999999999999999999"),
        'error: Get "{url}": net/http: HTTP/1.x transport connection broken: '
        'bad Content-Length "99999999999999999999"'),
    Row("plus-length", "file", lambda p: reply(p[:25], length="+25"),
        'error: Get "{url}": net/http: HTTP/1.x transport connection broken: '
        'bad Content-Length "+25"'),
    Row("list-length", "file", lambda p: reply(p[:25], length="25, 25"),
        'error: Get "{url}": net/http: HTTP/1.x transport connection broken: '
        'bad Content-Length "25, 25"'),
    Row("head-two-lengths", "chain", lambda p: reply(p),
        'error: Head "{url}": net/http: HTTP/1.x transport connection broken: http: message '
        'cannot contain multiple Content-Length headers; got ["10240" "100"]',
        head=lambda p: head(p, length=[str(len(p)), "100"])),
    # Status lines and header values.
    Row("head-http2-status", "file", lambda p: reply(p),
        'error: Head "{url}": net/http: HTTP/1.x transport connection broken: '
        'malformed HTTP version "HTTP/2"', head=lambda p: head(p, status="HTTP/2 200"),
        without_http2=NO_HTTP2 % "Head"),
    Row("http2-status", "file", lambda p: reply(p, status="HTTP/2 200"),
        'error: Get "{url}": net/http: HTTP/1.x transport connection broken: '
        'malformed HTTP version "HTTP/2"', without_http2=NO_HTTP2 % "Get"),
    Row("http2-status", "action", lambda p: reply(p, status="HTTP/2 200"),
        'error: Post "{url}": net/http: HTTP/1.x transport connection broken: '
        'malformed HTTP version "HTTP/2"', without_http2=NO_HTTP2 % "Post"),
    # Refused by libcurl before the client sees the line (see above).
    Row("http12-status", "file", lambda p: reply(p, status="HTTP/1.2 200 OK"),
        'error: Get "{url}": unsupported HTTP version (1.2) in response', kept="success"),
    Row("http12-status", "action", lambda p: reply(p, status="HTTP/1.2 200 OK"),
        'error: Post "{url}": unsupported HTTP version (1.2) in response', kept="success"),
    Row("status-099", "action", lambda p: reply(p, status="HTTP/1.1 099 Odd"),
        'error: Post "{url}": unsupported response code in HTTP response',
        kept="error: Bad status code: got 99, expected 200 code"),
    Row("status-099", "file", lambda p: reply(p, status="HTTP/1.1 099 Odd"),
        'error: Get "{url}": unsupported response code in HTTP response',
        kept="error: server returned 99 "),
    Row("nul-in-value", "file", lambda p: reply(p, headers=[("X-Odd", "a\0b")]),
        'error: Get "{url}": net/http: HTTP/1.x transport connection broken: nul byte in header',
        kept="success"),
    Row("five-1xx", "file", lambda p: reply(p, interim=["HTTP/1.1 103 Early Hints"] * 5),
        "success"),
    Row("six-1xx", "file", lambda p: reply(p, interim=["HTTP/1.1 103 Early Hints"] * 6),
        'error: Get "{url}": net/http: HTTP/1.x transport connection broken: '
        'net/http: too many 1xx informational responses'),
    # Chunk lines.
    Row("chunk-size-letters", "file",
        lambda p: reply(b"", length=None, headers=[("Transfer-Encoding", "chunked")],
                        send=b"zz\r\n" + p[:10] + b"\r\n0\r\n\r\n"),
        "error: invalid byte in chunk length"),
    Row("chunk-size-huge", "file",
        lambda p: reply(b"", length=None, headers=[("Transfer-Encoding", "chunked")],
                        send=b"fffffffffffffffff\r\n" + p),
        "error: http chunk length too large"),
    Row("chunk-data-overrun", "file",
        lambda p: reply(b"", length=None, headers=[("Transfer-Encoding", "chunked")],
                        send=b"5\r\n" + p[:10] + b"\r\n0\r\n\r\n"),
        "error: malformed chunked encoding"),
    Row("chunk-no-last", "file",
        lambda p: reply(b"", length=None, headers=[("Transfer-Encoding", "chunked")],
                        send=chunked(p, last=b"")),
        "error: unexpected EOF"),
    Row("te-foo", "file",
        lambda p: reply(p, length=None, headers=[("Transfer-Encoding", "foo")]),
        'error: Get "{url}": net/http: HTTP/1.x transport connection broken: '
        'unsupported transfer encoding: "foo"'),
    Row("te-gzip-chunked", "file",
        lambda p: reply(b"", length=None, headers=[("Transfer-Encoding", "gzip, chunked")],
                        send=chunked(gz(p))),
        'error: Get "{url}": net/http: HTTP/1.x transport connection broken: '
        'unsupported transfer encoding: "gzip, chunked"'),
    # TLS versions: below 1.2 refused.
    Row("tls10", "action", lambda p: reply(p),
        'error: Post "{url}": remote error: tls: protocol version not supported', tls="1.0"),
    Row("tls11", "action", lambda p: reply(p),
        'error: Post "{url}": remote error: tls: protocol version not supported', tls="1.1"),
    Row("tls12", "action", lambda p: reply(p), "success", tls="1.2"),
    Row("tls13", "action", lambda p: reply(p), "success", tls="1.3"),
    Row("tls10", "file", lambda p: reply(p),
        'error: Head "{url}": remote error: tls: protocol version not supported', tls="1.0"),
    Row("tls12", "file", lambda p: reply(p), "success", tls="1.2"),
    # TLS handshakes a hostile network plays (HOSTILE_TLS): the server's
    # side of each is the same whatever was asked.
    *[Row(name, kind, lambda p: reply(p), expect % ("Post" if kind == "action" else "Head"),
          tls=name)
      for name, expect in [
          ("tls-plain-http", 'error: %s "{url}": http: server gave HTTP response to HTTPS client'),
          ("tls-close-after-hello", 'error: %s "{url}": EOF'),
          ("tls-reset-after-hello", 'error: %s "{url}": read tcp {local}->{remote}: read: '
                                    'connection reset by peer'),
          ("tls-reset-at-once", 'error: %s "{url}": {io} tcp {local}->{remote}: {io}: '
                                'connection reset by peer'),
          ("tls-close-mid-handshake", 'error: %s "{url}": EOF'),
          ("tls-reset-mid-handshake", 'error: %s "{url}": read tcp {local}->{remote}: read: '
                                      'connection reset by peer'),
          ("tls-cut-record", 'error: %s "{url}": unexpected EOF'),
          ("tls-garbage", 'error: %s "{url}": tls: first record does not look like a TLS '
                          'handshake'),
          ("tls-oversized-record", 'error: %s "{url}": tls: oversized record received with '
                                   'length 65535'),
          ("tls-cipher-not-offered", 'error: %s "{url}": tls: server chose an unconfigured '
                                     'cipher suite'),
          ("tls-not-a-certificate", 'error: %s "{url}": tls: failed to parse certificate from '
                                    'server: x509: malformed certificate'),
      ]
      for kind in ("action", "file")],
    # Through an HTTPS proxy's tunnel, to a server that speaks plain HTTP.
    Row("tls-proxied-plain-http", "action", lambda p: reply(p),
        'error: Post "{url}": http: server gave HTTP response to HTTPS client',
        tls="tls-plain-http", proxy=True),
    Row("tls-proxied-plain-http", "file", lambda p: reply(p),
        'error: Head "{url}": http: server gave HTTP response to HTTPS client',
        tls="tls-plain-http", proxy=True),
    Row("tls-proxied-close-after-hello", "action", lambda p: reply(p), 'error: Post "{url}": EOF',
        tls="tls-close-after-hello", proxy=True),
]

# What a hostile server sends once the client's hello has come, in place of
# a TLS handshake.
HOSTILE_TLS = {
    "tls-plain-http": reply(b"", status="HTTP/1.1 400 Bad Request"),
    "tls-close-after-hello": [CLOSE],
    "tls-reset-after-hello": [RESET],
    # Before the hello has come, most often before it is even sent.
    "tls-reset-at-once": [READ_NOTHING, RESET],
    "tls-close-mid-handshake":
        [tls_record(22, server_hello(ECDHE_RSA_AES128_GCM)), Pause(0.1), CLOSE],
    "tls-reset-mid-handshake":
        [tls_record(22, server_hello(ECDHE_RSA_AES128_GCM)), Pause(0.1), RESET],
    # A record whose header came and whose body was cut.
    "tls-cut-record": [tls_record(22, server_hello(ECDHE_RSA_AES128_GCM))[:20], Pause(0.1),
                       CLOSE],
    "tls-garbage": [b"\x00\x01\x02\x03garbage bytes, not TLS at all\r\n", CLOSE],
    "tls-oversized-record": [b"\x16\x03\x03\xff\xff\x01\x02\x03", Pause(0.1), CLOSE],
    # RC4-SHA, which no client offers any more.
    "tls-cipher-not-offered": [tls_record(22, server_hello(0x0005)), Pause(0.1), CLOSE],
    "tls-not-a-certificate":
        [tls_record(22, server_hello(ECDHE_RSA_AES128_GCM) + certificate(b"not a certificate") +
                    HELLO_DONE), Pause(0.1), CLOSE],
}

# The old versions are offered with RSA key exchange, which needs no
# signature of the legacy kinds that a client may refuse on its own: a
# client that accepts TLS 1.0 or 1.1 at all completes this handshake.
OLD_CIPHERS = "AES128-SHA:AES256-SHA:@SECLEVEL=0"
TLS_VERSIONS = {
    "1.0": (ssl.TLSVersion.TLSv1, ssl.TLSVersion.TLSv1),
    "1.1": (ssl.TLSVersion.TLSv1_1, ssl.TLSVersion.TLSv1_1),
    "1.2": (ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_2),
    "1.3": (ssl.TLSVersion.TLSv1_3, ssl.TLSVersion.TLSv1_3),
}


def make_certs(directory):
    """A CA and a server certificate for 127.0.0.1, signed by it."""
    script = """set -e
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -subj /CN=WireCA -days 2
openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=127.0.0.1
printf 'subjectAltName=IP:127.0.0.1\\n' > ext
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
  -extfile ext -out server.pem
"""
    subprocess.run(["sh", "-c", script], cwd=directory, check=True, capture_output=True)
    return os.path.join(directory, "ca.pem")


class Table:
    """The servers and the runs of the rows."""

    def __init__(self, client, work):
        self.client, self.work = client, work
        self.plain = WireServer()
        self.servers = {None: self.plain}
        self.ca = None
        if any(r.tls for r in ROWS):
            self.ca = make_certs(work)
            cert, key = os.path.join(work, "server.pem"), os.path.join(work, "server.key")
            for name, versions in TLS_VERSIONS.items():
                self.servers[name] = WireServer(tls=tls_context(cert, key, versions, OLD_CIPHERS if name < "1.2" else None))
        for name, steps in HOSTILE_TLS.items():
            self.servers[name] = WireServer(greet=steps)
        self.proxy = None
        if any(r.proxy for r in ROWS):
            self.proxy = subprocess.Popen(
                [sys.executable, TUNNEL_PROXY, "--log", os.path.join(work, "proxy.log"),
                 "--lifetime", "600"], stdout=subprocess.PIPE)
            self.proxy_url = "http://127.0.0.1:%s" % self.proxy.stdout.readline().decode().strip()

    def close(self):
        if self.proxy:
            self.proxy.kill()
            self.proxy.wait()

    def route(self, row):
        """Routes the row's replies; returns the URL of the scripted request."""
        server = self.servers[row.tls]
        base = "/" + row.name
        # Through the proxy, by a name that only the proxy resolves (to
        # 127.0.0.1): loopback itself is never proxied.
        url = (lambda path: "https://wire.invalid:%d%s" % (server.port, path)) if row.proxy \
            else server.url
        if row.kind == "action":
            server.route(base + "/action", POST=row.get)
            return url(base + "/action")
        target = base + "/" + row.kind
        server.route(target, HEAD=row.head, GET=row.get)
        return url(target)

    def action_doc(self, row, target, out):
        if row.kind == "chain":
            return b'{"v1":{"chain":"%s"}}' % target.encode()
        spec = '"url":"%s"' % target
        if row.sha:
            spec += ',"sha256":"%s"' % hashlib.sha256(row.payload).hexdigest()
        return ('{"v1":{"files":{"f":{%s}},"commands":[["cp","{{.files.f.name}}","%s"]]}}' %
                (spec, out)).encode()

    def run(self, row):
        """Runs the client for the row; returns a list of what went wrong."""
        target = self.route(row)
        rundir = tempfile.mkdtemp(prefix=row.name + "-", dir=self.work)
        tmpdir, out = os.path.join(rundir, "tmp"), os.path.join(rundir, "staged")
        os.mkdir(tmpdir)
        action = target
        if row.kind != "action":
            self.plain.route("/" + row.name + "/action",
                             POST=reply(self.action_doc(row, target, out)))
            action = self.plain.url("/" + row.name + "/action")
        cmdline = os.path.join(rundir, "cmdline")
        with open(cmdline, "w") as f:
            f.write("zelvo.stage2=%s zelvo.report=%s\n" %
                    (action, self.plain.url("/report/" + row.name)))
        env = dict(os.environ, TMPDIR=tmpdir)
        if self.ca:
            env["SSL_CERT_FILE"] = self.ca
            env.pop("SSL_CERT_DIR", None)
        for name in ("NO_PROXY", "no_proxy", "http_proxy", "https_proxy", "HTTP_PROXY",
                     "HTTPS_PROXY"):
            env.pop(name, None)
        if row.proxy:
            env["HTTPS_PROXY"] = self.proxy_url
        argv = ["sh", ISOLATE, os.path.join(rundir, "sysrq"), "/usr/bin/env", "TMPDIR=" + tmpdir,
                self.client, "-cmdline", cmdline, "-retry=false"]
        try:
            proc = subprocess.run(argv, env=dict(env, TMPDIR=self.work), capture_output=True,
                                  timeout=60)
        except subprocess.TimeoutExpired:
            return ["did not end within 60 seconds"]
        if proc.returncode == 77:
            raise SkipTable(proc.stderr.decode(errors="replace"))
        log = proc.stderr.decode(errors="replace")
        expect = row.expect.replace("{url}", target)
        expect = expect.replace("{remote}", "127.0.0.1:%d" % self.servers[row.tls].port)
        problems = []
        got = self.plain.reports.get(row.name, [])
        allowed = [expect]
        if row.without_http2:
            allowed.append(row.without_http2.replace("{url}", target))
        # {local} is the client's end of a connection: any port of 127.0.0.1;
        # {io} the read or the write that met a reset, whichever came first.
        patterns = [re.escape(a).replace(re.escape("{local}"), r"127\.0\.0\.1:\d+")
                    .replace(re.escape("{io}"), "(read|write)", 1).replace(re.escape("{io}"), r"\1")
                    for a in allowed]
        if len(got) != 1 or not any(re.fullmatch(p, got[0]) for p in patterns):
            problems.append("reported %r, want %r" % (got, expect))
        if proc.returncode != 0:
            problems.append("exit status %d" % proc.returncode)
        if os.listdir(tmpdir):
            problems.append("left in TMPDIR: %s" % sorted(os.listdir(tmpdir)))
        staged = open(out, "rb").read() if os.path.exists(out) else None
        if row.kind == "file" and staged != (row.staged if expect == "success" else None):
            problems.append("staged %s, want %s" % (describe(staged), describe(row.staged)))
        if row.kind == "chain" and expect == "success":
            configs = self.plain.configs.get(row.name, [])
            if not configs or '"chained"' not in configs[-1]:
                problems.append("the chain document was not loaded")
        if problems:
            problems.append("log:\n    " + "\n    ".join(log.splitlines()[-12:]))
        shutil.rmtree(rundir, ignore_errors=True)
        return problems


def describe(data):
    if data is None:
        return "no file"
    return "%d bytes (sha256 %s...)" % (len(data), hashlib.sha256(data).hexdigest()[:12])


class SkipTable(Exception):
    pass


def main():
    p = argparse.ArgumentParser()
    p.add_argument("client")
    p.add_argument("--only", help="run the rows whose name matches this expression")
    p.add_argument("--jobs", type=int, default=4)
    a = p.parse_args()
    rows = [r for r in ROWS if not a.only or re.search(a.only, r.name)]
    names = [r.name for r in ROWS]
    dupes = sorted({n for n in names if names.count(n) > 1})
    if dupes:
        print("rows with the same name: %s" % dupes)
        return 2
    work = tempfile.mkdtemp(prefix="wire-table-")
    table = None
    try:
        table = Table(os.path.abspath(a.client), work)
        with concurrent.futures.ThreadPoolExecutor(a.jobs) as pool:
            results = list(pool.map(table.run, rows))
    except SkipTable as e:
        if os.environ.get("CI") == "true":
            print("cannot run in CI: " + str(e))
            return 1
        print("skipped: " + str(e))
        return 77
    finally:
        if table is not None:
            table.close()
        shutil.rmtree(work, ignore_errors=True)
    failed = 0
    for row, problems in zip(rows, results):
        if problems:
            failed += 1
            print("FAIL %s:\n  %s" % (row.name, "\n  ".join(problems)))
    print("wire table: %d rows, %d failed" % (len(rows), failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
