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

A row may serve its request from ::1 (server="v6"; over HTTPS with any
tls= value), write the host of its URL as it likes
(host="[::1%25lo]:{port}", {port} the server's port), set proxy
variables (env=, {proxy} the port of the ::1 server, which then acts as
the proxy) and say what the server must have got: the "Host" header
(sent_host=) and whether the request came through the proxy (proxied=).
A URL that names an address off the loopback (http://[fd00::1]:8080/) is
only ever reached through that proxy; such rows (private_net=True) run
only in a private network namespace that holds nothing but a loopback,
where a connection that went astray fails at once. As root the table
runs itself in one.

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
import fcntl
import hashlib
import os
import re
import shutil
import socket
import ssl
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from wire_server import (CLOSE, ECDHE_RSA_AES128_GCM, HELLO_DONE, READ_NOTHING, RESET,  # noqa: E402
                         Pause, Skipped,
                         WireServer, bad_trailer, certificate, chunked, deflate, gz, head,
                         raise_if_skipped, reply, server_hello, skip_status, tls_context,
                         tls_record)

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


def ranged_head(body):
    return head(body, headers=[("Accept-Ranges", "bytes")])


def half(data):
    return data[:len(data) // 2]


class Row:
    def __init__(self, name, kind, get, expect, head=PLAIN_HEAD, staged=None, sha=False,
                 tls=None, kept=None, server=None, host=None, env=None,
                 sent_host=None, proxied=None, private_net=False, proxy=False):
        self.name = name + "-" + kind
        self.proxy = proxy
        self.kept = kept
        self.kind, self.expect, self.sha, self.tls = kind, expect, sha, tls
        self.server, self.host, self.env = server, host, env or {}
        self.sent_host, self.proxied, self.private_net = sent_host, proxied, private_net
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
        'malformed HTTP version "HTTP/2"', head=lambda p: head(p, status="HTTP/2 200")),
    Row("http2-status", "file", lambda p: reply(p, status="HTTP/2 200"),
        'error: Get "{url}": net/http: HTTP/1.x transport connection broken: '
        'malformed HTTP version "HTTP/2"'),
    Row("http2-status", "action", lambda p: reply(p, status="HTTP/2 200"),
        'error: Post "{url}": net/http: HTTP/1.x transport connection broken: '
        'malformed HTTP version "HTTP/2"'),
    Row("http3-status", "action", lambda p: reply(p, status="HTTP/3 200"),
        'error: Post "{url}": net/http: HTTP/1.x transport connection broken: '
        'malformed HTTP version "HTTP/3"'),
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
          ("tls-reset-at-once", 'error: %s "{url}": {reset}'),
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

# IPv6: the boot server on ::1, addresses written in brackets, with a zone
# or without, and proxies chosen by NO_PROXY. The "Host" header carries the
# host as the URL writes it, without the zone; a proxy gets the URL in
# absolute form with that same host.
V6 = dict(server="v6", sent_host="[::1]:{port}", proxied=False)
ZONE = dict(V6, host="[::1%25lo]:{port}")
PROXY = "http://[::1]:{proxy}"
# Through the proxy on ::1 to an address that is never connected to.
OFF_BOX = dict(server="v6", host="[fd00::1]:8080", sent_host="[fd00::1]:8080", proxied=True,
               private_net=True)


def proxied(**env):
    return dict(OFF_BOX, env=dict({"HTTP_PROXY": PROXY}, **env))


V6_ROWS = [
    *rows_for(PAYLOADS, "v6", lambda p: reply(p), "success", **V6),
    *rows_for(PAYLOADS, "v6-zone", lambda p: reply(p), "success", **ZONE),
    Row("v6-zone-escaped", "action", lambda p: reply(p), "success",
        **dict(V6, host="[::1%25l%6F]:{port}")),
    Row("v6-zone-index", "file", lambda p: reply(p), "success", **dict(V6, host="[::1%251]:{port}")),
    # Written out in full, the address goes into "Host" as written.
    Row("v6-long-form", "action", lambda p: reply(p), "success",
        **dict(V6, host="[0:0::1]:{port}", sent_host="[0:0::1]:{port}")),
    Row("v6-unbracketed", "file", lambda p: reply(p), "success",
        **dict(V6, host="::1:{port}", sent_host="::1:{port}")),
    *rows_for(PAYLOADS, "v6-bad-zone", lambda p: reply(p),
              'error: parse "{url}": invalid URL escape "%2F"',
              **dict(V6, host="[::1%25lo%2F]:{port}", sent_host=None)),
    Row("v6-zone-without-25", "action", lambda p: reply(p),
        'error: parse "{url}": invalid URL escape "%lo"',
        **dict(V6, host="[::1%lo]:{port}", sent_host=None)),
    *rows_for(("action", "file"), "v6-no-bracket", lambda p: reply(p),
              'error: parse "{url}": missing \']\' in host',
              **dict(V6, host="[::1:{port}", sent_host=None)),
    Row("v6-port-after-junk", "chain", lambda p: reply(p),
        'error: parse "{url}": invalid port "x:{port}" after host',
        **dict(V6, host="[::1]x:{port}", sent_host=None)),
    Row("v6-refused", "action", lambda p: reply(p),
        'error: Post "{url}": dial tcp [::1]:1: connect: connection refused',
        **dict(V6, host="[::1]:1", sent_host=None)),
    Row("v6-zone-refused", "file", lambda p: reply(p),
        'error: Head "{url}": dial tcp [::1%lo]:1: connect: connection refused',
        **dict(V6, host="[::1%25lo]:1", sent_host=None)),
    # The certificate names ::1 among its addresses.
    *rows_for(("action", "file"), "v6-https", lambda p: reply(p), "success", tls="any", **V6),
    Row("v6-https-zone", "chain", lambda p: reply(p), "success", tls="any", **ZONE),
    # Proxies given as IPv6 addresses.
    *rows_for(PAYLOADS, "proxy-v6", lambda p: reply(p), "success", **proxied()),
    Row("proxy-v6-no-scheme", "action", lambda p: reply(p), "success",
        **dict(proxied(), env={"HTTP_PROXY": "[::1]:{proxy}"})),
    Row("proxy-v6-zone", "file", lambda p: reply(p), "success",
        **dict(proxied(), env={"http_proxy": "http://[::1%25lo]:{proxy}"})),
    Row("proxy-v6-refused", "action", lambda p: reply(p),
        'error: Post "{url}": proxyconnect tcp: dial tcp [::1]:1: connect: connection refused',
        **dict(proxied(), env={"HTTP_PROXY": "http://[::1]:1"}, sent_host=None)),
    # The zone is left out of the absolute URL that the proxy gets.
    Row("proxy-to-zone", "chain", lambda p: reply(p), "success",
        **dict(proxied(), host="[fe80::1%25lo]:8080", sent_host="[fe80::1]:8080")),
    # NO_PROXY entries that do not match: the request still goes through
    # the proxy. An address in brackets without a port is a name, which no
    # address matches; an address with a port matches that port only;
    # "fd00::1:8080" is one address; a block must be one exactly.
    Row("no-proxy-bracketed", "action", lambda p: reply(p), "success",
        **proxied(NO_PROXY="[fd00::1]")),
    Row("no-proxy-other-port", "file", lambda p: reply(p), "success",
        **proxied(NO_PROXY="[fd00::1]:80,fd00::1:8080")),
    Row("no-proxy-bad-blocks", "action", lambda p: reply(p), "success",
        **proxied(no_proxy="fd00::/8x, fd00::/129 ,fd00::/")),
    Row("no-proxy-other-block", "chain", lambda p: reply(p), "success",
        **proxied(NO_PROXY="fd01::/16,10.0.0.0/8,::ffff:0:0/96")),
    Row("no-proxy-zone-of-other", "file", lambda p: reply(p), "success",
        **dict(proxied(NO_PROXY="fe80::1,fe80::1%eth0"), host="[fe80::1%25lo]:8080",
               sent_host="[fe80::1]:8080")),
    # The loopback is never proxied; written with a zone it is a name, which
    # goes through the proxy unless a name entry (or "*") says otherwise.
    Row("proxy-skips-loopback", "action", lambda p: reply(p), "success",
        **dict(V6, env={"HTTP_PROXY": "http://127.0.0.1:1"})),
    *rows_for(("action", "file"), "proxy-loopback-zone", lambda p: reply(p), "success",
              **dict(ZONE, env={"HTTP_PROXY": PROXY, "NO_PROXY": "::1,::1/128,[::1]"},
                     proxied=True)),
    Row("no-proxy-loopback-zone", "chain", lambda p: reply(p), "success",
        **dict(ZONE, env={"HTTP_PROXY": "http://127.0.0.1:1", "NO_PROXY": "x, ::1%LO"})),
    Row("no-proxy-star", "file", lambda p: reply(p), "success",
        **dict(ZONE, env={"HTTP_PROXY": "http://127.0.0.1:1", "NO_PROXY": "*"})),
]
ROWS += V6_ROWS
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
    """A CA and a server certificate for 127.0.0.1 and ::1, signed by it."""
    script = """set -e
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -subj /CN=WireCA -days 2
openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=127.0.0.1
printf 'subjectAltName=IP:127.0.0.1,IP:::1\\n' > ext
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
        self.v6 = WireServer(host="::1")
        self.servers = {None: self.plain}
        self.ca = None
        if any(r.tls for r in ROWS):
            self.ca = make_certs(work)
            cert, key = os.path.join(work, "server.pem"), os.path.join(work, "server.key")
            for name, versions in TLS_VERSIONS.items():
                self.servers[name] = WireServer(tls=tls_context(cert, key, versions, OLD_CIPHERS if name < "1.2" else None))
            self.v6_tls = WireServer(tls=tls_context(cert, key), host="::1")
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

    def server_for(self, row):
        if row.server == "v6":
            return self.v6_tls if row.tls else self.v6
        return self.servers[row.tls]

    def route(self, row):
        """Routes the row's replies; returns the path and the URL of the
        scripted request."""
        server = self.server_for(row)
        target = "/" + row.name + "/" + row.kind
        if row.kind == "action":
            server.route(target, POST=row.get)
        else:
            server.route(target, HEAD=row.head, GET=row.get)
        # Through the proxy, by a name that only the proxy resolves (to
        # 127.0.0.1): loopback itself is never proxied.
        if row.proxy:
            return target, "https://wire.invalid:%d%s" % (server.port, target)
        return target, server.url(target, row.host)

    def check_requests(self, row, path, expect):
        """What the server got for the row's scripted request."""
        server = self.server_for(row)
        got = server.requests_for(path)
        if expect == "success" and not got:
            return ["the server got no request for %s" % path]
        if row.sent_host is None:
            return []
        host = row.sent_host.replace("{port}", str(server.port))
        problems = []
        for r in got:
            if r.header("Host") != host:
                problems.append("%s %s with Host %r, want %r" % (r.method, r.target,
                                                                   r.header("Host"), host))
            absolute = "http://" + host + path
            if row.proxied is not None and (r.target == absolute) != row.proxied:
                problems.append("%s %s, want %s" % (r.method, r.target,
                                                    absolute if row.proxied else path))
        return problems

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
        path, target = self.route(row)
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
        env = {k: v for k, v in os.environ.items() if k.lower() not in PROXY_VARIABLES}
        env["TMPDIR"] = tmpdir
        for name, value in row.env.items():
            env[name] = value.replace("{proxy}", str(self.v6.port))
        if self.ca:
            env["SSL_CERT_FILE"] = self.ca
            env.pop("SSL_CERT_DIR", None)
        if row.proxy:
            env["HTTPS_PROXY"] = self.proxy_url
        argv = ["sh", ISOLATE, os.path.join(rundir, "sysrq"), "/usr/bin/env", "TMPDIR=" + tmpdir,
                self.client, "-cmdline", cmdline, "-retry=false"]
        try:
            proc = subprocess.run(argv, env=dict(env, TMPDIR=self.work), capture_output=True,
                                  timeout=60)
        except subprocess.TimeoutExpired:
            return ["did not end within 60 seconds"]
        raise_if_skipped(proc)
        log = proc.stderr.decode(errors="replace")
        port = self.server_for(row).port
        expect = row.expect.replace("{url}", target).replace("{port}", str(port))
        expect = expect.replace("{remote}", "127.0.0.1:%d" % port)
        problems = []
        got = self.plain.reports.get(row.name, [])
        # {local} is the client's end of a connection: any port of 127.0.0.1;
        # {io} the read or the write that met a reset, whichever came first;
        # {reset} a reset that may come before the connection is even
        # established (then the connect reports it) or at its first read or
        # write.
        remote = re.escape("127.0.0.1:%d" % port)
        pattern = (re.escape(expect).replace(re.escape("{local}"), r"127\.0\.0\.1:\d+")
                   .replace(re.escape("{io}"), "(read|write)", 1).replace(re.escape("{io}"), r"\1")
                   .replace(re.escape("{reset}"),
                            r"(?:(?P<io>read|write) tcp 127\.0\.0\.1:\d+->%s: (?P=io)|"
                            r"dial tcp %s: connect): connection reset by peer" % (remote, remote)))
        if len(got) != 1 or not re.fullmatch(pattern, got[0]):
            problems.append("reported %r, want %r" % (got, expect))
        problems += self.check_requests(row, path, expect)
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


PROXY_VARIABLES = ("http_proxy", "https_proxy", "no_proxy", "all_proxy")
NETNS_MARK = "WIRE_TABLE_PRIVATE_NET"


def loopback_up():
    """Brings up the loopback of a fresh network namespace (127.0.0.1, ::1)."""
    siocgifflags, siocsifflags, iff_up = 0x8913, 0x8914, 0x1
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        got = fcntl.ioctl(s, siocgifflags, struct.pack("16sh22x", b"lo", 0))
        flags = struct.unpack("16sh22x", got)[1]
        fcntl.ioctl(s, siocsifflags, struct.pack("16sh22x", b"lo", flags | iff_up))


def private_net():
    """Whether this run is in a private network namespace; as root, starts
    the table again in a fresh one (nothing but a loopback) when it can."""
    if os.environ.get(NETNS_MARK) == "1":
        loopback_up()
        return True
    if os.geteuid() == 0 and shutil.which("unshare") and \
            subprocess.run(["unshare", "-n", "true"], capture_output=True).returncode == 0:
        os.environ[NETNS_MARK] = "1"
        os.execvp("unshare", ["unshare", "-n", sys.executable, os.path.abspath(__file__)] +
                  sys.argv[1:])
    return False


def main():
    p = argparse.ArgumentParser()
    p.add_argument("client")
    p.add_argument("--only", help="run the rows whose name matches this expression")
    p.add_argument("--jobs", type=int, default=4)
    a = p.parse_args()
    rows = [r for r in ROWS if not a.only or re.search(a.only, r.name)]
    if not private_net():
        kept = [r for r in rows if not r.private_net]
        if len(kept) < len(rows):
            if os.environ.get("CI") == "true":
                print("cannot run in CI: no private network namespace for %d rows" %
                      (len(rows) - len(kept)))
                return 1
            print("skipped %d rows that need a private network namespace (run as root)" %
                  (len(rows) - len(kept)))
        rows = kept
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
    except Skipped as e:
        return skip_status(e)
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
