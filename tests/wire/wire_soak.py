#!/usr/bin/env python3
"""The client against a boot server that misbehaves at random, bounded.

Usage: wire_soak.py CLIENT [--seed N] [--attempts N] [--seconds S] [--jobs N]
                           [--attempt I]

Runs up to --attempts attempts of the client (default 500), starting no
new one after --seconds (default 60), a few at a time. Each attempt loads
an action document, or a chain document after it, or stages a file, and
one of its replies misbehaves: cut, reset, chunked with or without its
last chunk, trickled, delayed, redirected (also past the limit), longer
than announced, not HTTP at all, a HEAD reply with a body, gzip whole, cut
or with a bad trailer. Every attempt must:
  - end by itself with status 0 (no signal), within 30 seconds (the
    server's pauses add up to 3 at most);
  - report its result to the report server;
  - leave its TMPDIR empty;
  - report "success" only with the full body: the server knows what it
    sent and whether that was whole, and a staged file must hold either
    the file or, for a reply framed whole but not decoded, the bytes sent.

Every attempt draws its case from the seed and its number alone, so a run
is reproduced by its seed (printed first), one attempt by --attempt I.
Runs go through tests/isolate.sh like the wire table; without root the
run is skipped (exit 77), except with CI=true, where that fails.
"""
import argparse
import concurrent.futures
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from wire_server import (CLOSE, RESET, Pause, Skipped, WireServer, bad_trailer,  # noqa: E402
                         chunked, gz, head, raise_if_skipped, reply, skip_status)

HERE = os.path.dirname(os.path.abspath(__file__))
ISOLATE = os.path.join(HERE, "..", "isolate.sh")
DEADLINE = 30

FILE = random.Random(1).randbytes(20000)
# The documents end with the value a success must show in its report, so
# that no cut copy of them decodes.
CHAIN_DOC = b'{"v1":{"vars":{"pad":"' + b"p" * 8000 + b'","x":"chained"}}}'
ACTION_DOC = b'{"v1":{"vars":{"pad":"' + b"q" * 3000 + b'","x":"acted"}}}'


class Plan:
    """One reply as played, and what it delivered."""

    def __init__(self, steps, what, whole=False, raw=None):
        self.steps = steps      # what the server plays
        self.what = what        # a short description for the failure list
        self.whole = whole      # the payload went out whole, framed and coded intact
        self.raw = raw          # the body bytes, framed whole but coded: a client
        #                         that does not decode stores these


def body_faults(rng, payload, method):
    """A random reply to a GET or POST of `payload`."""
    n = len(payload)
    choice = rng.choice(["good", "good-chunked", "good-close", "cut", "reset", "no-last-chunk",
                         "trickle", "delay", "overlong", "not-http", "gzip", "gzip-cut",
                         "gzip-bad-trailer", "gzip-no-trailer", "gzip-chunked", "empty-close",
                         "big-headers"])
    at = rng.randrange(n)
    if choice == "good":
        return Plan(reply(payload), choice, whole=True)
    if choice == "good-chunked":
        size = rng.randrange(1, 5000)
        return Plan(reply(b"", length=None, send=chunked(payload, size),
                          headers=[("Transfer-Encoding", "chunked")]), choice, whole=True)
    if choice == "good-close":
        return Plan(reply(b"", length=None, send=payload), choice, whole=True)
    if choice == "cut":
        return Plan(reply(payload, send=payload[:at]), "cut at %d" % at)
    if choice == "reset":
        return Plan(reply(payload, send=payload[:at], end=RESET), "reset at %d" % at)
    if choice == "no-last-chunk":
        return Plan(reply(b"", length=None, send=chunked(payload[:at], 1000, last=b""),
                          headers=[("Transfer-Encoding", "chunked")]), "chunks cut at %d" % at)
    if choice == "trickle":
        pieces = rng.randrange(2, 8)
        step = n // pieces + 1
        steps = reply(payload, send=b"")
        for i in range(0, n, step):
            steps.insert(-1, Pause(0.3))
            steps.insert(-1, payload[i:i + step])
        return Plan(steps, "trickled in %d pieces" % pieces, whole=True)
    if choice == "delay":
        return Plan([Pause(rng.uniform(0.5, 2.5))] + reply(payload), choice, whole=True)
    if choice == "overlong":
        return Plan(reply(payload, send=payload + b"x" * rng.randrange(1, 100000)), choice,
                    whole=True)
    if choice == "not-http":
        junk = rng.choice([b"SSH-2.0-OpenSSH_9.2\r\n", b"\x16\x03\x01\x00\x05hello",
                           bytes(rng.randrange(256) for _ in range(rng.randrange(1, 300)))])
        return Plan([junk, CLOSE], "not HTTP")
    if choice == "big-headers":
        lines = rng.randrange(1, 400)
        fill = [("X-Fill-%d" % i, "f" * 1000) for i in range(lines)]
        return Plan(reply(payload, headers=fill), "%d KB of headers" % lines, whole=True)
    if choice == "empty-close":
        return Plan([CLOSE], "closed without a reply")
    # gzip: the client asks for it unless its GET is ranged (then it keeps
    # the bytes as sent, and those were framed whole).
    member = gz(payload)
    enc = [("Content-Encoding", "gzip")]
    if choice == "gzip":
        return Plan(reply(member, headers=enc), choice, whole=True, raw=member)
    if choice == "gzip-chunked":
        return Plan(reply(b"", length=None, send=chunked(member, rng.randrange(1, 500)),
                          headers=enc + [("Transfer-Encoding", "chunked")]), choice, whole=True,
                    raw=member)
    if choice == "gzip-bad-trailer":
        body = bad_trailer(member)
        # The action is read to the end of its value only: the trailer is never checked.
        return Plan(reply(body, headers=enc), choice, whole=method == "POST", raw=body)
    if choice == "gzip-no-trailer":
        cut = len(member) - rng.randrange(1, 9)
        return Plan(reply(member[:cut], headers=enc), "gzip cut at %d of %d" % (cut, len(member)),
                    whole=method == "POST", raw=member[:cut])
    cut = rng.randrange(len(member) // 2)
    framing = rng.choice(["length", "close"])
    if framing == "length":
        return Plan(reply(member[:cut], headers=enc), "gzip cut at %d, length" % cut,
                    raw=member[:cut])
    return Plan(reply(b"", length=None, send=member[:cut], headers=enc),
                "gzip cut at %d, close" % cut, raw=member[:cut])


def head_faults(rng, payload):
    choice = rng.choice(["plain", "length", "ranges", "with-body", "reset", "405", "cut",
                         "not-http"])
    if choice == "plain":
        return Plan(head(length=None), "HEAD plain")
    if choice == "length":
        return Plan(head(payload), "HEAD with length")
    if choice == "ranges":
        return Plan(head(payload, headers=[("Accept-Ranges", "bytes")]), "HEAD with ranges")
    if choice == "with-body":
        return Plan(reply(payload, send=payload[:rng.randrange(1, 2000)]), "HEAD with a body")
    if choice == "reset":
        return Plan([b"HTTP/1.1 200 OK\r\n", RESET], "HEAD reset")
    if choice == "405":
        return Plan(reply(b"no", status="HTTP/1.1 405 Method Not Allowed"), "HEAD 405")
    if choice == "not-http":
        return Plan([b"SSH-2.0-OpenSSH_9.2\r\n", CLOSE], "HEAD not HTTP")
    return Plan([b"HTTP/1.1 200 OK\r\nContent-", CLOSE], "HEAD cut")


class Soak:
    def __init__(self, client, work, seed):
        self.client, self.work, self.seed = client, work, seed
        self.server = WireServer()

    def plan(self, index, out):
        """Routes attempt `index` (a staged file is copied to `out`);
        returns (kind, action URL, the scripted reply, its path, what it does)."""
        rng = random.Random("%d-%d" % (self.seed, index))
        base = "/a%d" % index
        kind = rng.choice(["action", "chain", "file"])
        payload = {"action": ACTION_DOC, "chain": CHAIN_DOC, "file": FILE}[kind]
        method = "POST" if kind == "action" else "GET"
        target = base + "/" + kind
        body = body_faults(rng, payload, method)
        what = [body.what]
        final = target
        hops = rng.choice([0, 0, 0, 1, 3, 11])
        if hops:
            # Redirects in front of the reply; more than ten fail the request.
            code = rng.choice(["301", "302", "307", "308"])
            what.append("after %d redirects (%s)" % (hops, code))
            final = base + "/final"
            for i in range(hops):
                nxt = target + "/%d" % (i + 1) if i + 1 < hops else final
                self.server.route(target + ("/%d" % i if i else ""),
                                  ANY=reply(b"", status="HTTP/1.1 %s Moved" % code,
                                            headers=[("Location", nxt)]))
        if kind == "action":
            # A 301 or 302 turns the POST into a GET.
            self.server.route(final, POST=body.steps, GET=body.steps)
            return kind, self.server.url(target), body, final, what
        headplan = head_faults(rng, payload)
        what.append(headplan.what)
        self.server.route(final, GET=body.steps, HEAD=headplan.steps)
        url = self.server.url(target).encode()
        if kind == "chain":
            doc = b'{"v1":{"chain":"%s"}}' % url
        else:
            doc = (b'{"v1":{"files":{"f":{"url":"%s"}},"commands":[["cp","{{.files.f.name}}",'
                   b'"%s"]]}}' % (url, out.encode()))
        self.server.route(base + "/action", POST=reply(doc))
        return kind, self.server.url(base + "/action"), body, final, what

    def run(self, index):
        """One attempt; returns (index, what it was, list of problems)."""
        rundir = tempfile.mkdtemp(prefix="a%d-" % index, dir=self.work)
        tmpdir, out = os.path.join(rundir, "tmp"), os.path.join(rundir, "staged")
        os.mkdir(tmpdir)
        kind, action, body, final, what = self.plan(index, out)
        what = "%s: %s" % (kind, ", ".join(what))
        ident = "a%d" % index
        cmdline = os.path.join(rundir, "cmdline")
        with open(cmdline, "w") as f:
            f.write("zelvo.stage2=%s zelvo.report=%s\n" %
                    (action, self.server.url("/report/" + ident)))
        argv = ["sh", ISOLATE, os.path.join(rundir, "sysrq"), "/usr/bin/env", "TMPDIR=" + tmpdir,
                self.client, "-cmdline", cmdline, "-retry=false"]
        start = time.monotonic()
        try:
            proc = subprocess.run(argv, env=dict(os.environ, TMPDIR=self.work),
                                  capture_output=True, timeout=DEADLINE + 30)
        except subprocess.TimeoutExpired:
            return index, what, ["still running after %d seconds" % (DEADLINE + 30)]
        seconds = time.monotonic() - start
        raise_if_skipped(proc)
        problems = []
        if proc.returncode != 0:
            problems.append("exit status %d" % proc.returncode)
        if seconds > DEADLINE:
            problems.append("took %.1f seconds" % seconds)
        if os.listdir(tmpdir):
            problems.append("left in TMPDIR: %s" % sorted(os.listdir(tmpdir)))
        reports = self.server.reports.get(ident, [])
        if len(reports) != 1:
            problems.append("reports %r" % reports)
        elif reports[0] == "success":
            served = bool(self.server.requests_for(final))
            staged = open(out, "rb").read() if os.path.exists(out) else None
            if not served:
                problems.append("success, but the reply was never asked for")
            elif kind == "file":
                if not ((staged == FILE and body.whole) or
                        (body.raw is not None and staged == body.raw)):
                    problems.append("success with %s staged" %
                                    ("no file" if staged is None else "%d bytes" % len(staged)))
            elif not body.whole:
                problems.append("success without the whole document")
            else:
                config = self.server.configs.get(ident, [""])[-1]
                marker = '"chained"' if kind == "chain" else '"acted"'
                if marker not in config:
                    problems.append("success without the document's values")
        if problems:
            log = proc.stderr.decode(errors="replace").splitlines()
            problems.append("log:\n      " + "\n      ".join(log[-8:]))
        shutil.rmtree(rundir, ignore_errors=True)
        return index, what + (" -> " + reports[0] if len(reports) == 1 else ""), problems


def main():
    p = argparse.ArgumentParser()
    p.add_argument("client")
    p.add_argument("--seed", type=int)
    p.add_argument("--attempts", type=int, default=500)
    p.add_argument("--seconds", type=float, default=60)
    p.add_argument("--jobs", type=int, default=6)
    p.add_argument("--attempt", type=int, help="run this attempt of the seed alone")
    a = p.parse_args()
    seed = a.seed if a.seed is not None else random.SystemRandom().randrange(1 << 31)
    print("wire soak: seed %d (again: --seed %d)" % (seed, seed), flush=True)
    work = tempfile.mkdtemp(prefix="wire-soak-")
    soak = Soak(os.path.abspath(a.client), work, seed)
    indexes = [a.attempt] if a.attempt is not None else list(range(a.attempts))
    end = time.monotonic() + a.seconds
    results = []

    def bounded(index):
        if time.monotonic() > end:
            return None
        return soak.run(index)

    try:
        with concurrent.futures.ThreadPoolExecutor(a.jobs) as pool:
            results = [r for r in pool.map(bounded, indexes) if r is not None]
    except Skipped as e:
        return skip_status(e)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    failed = [r for r in results if r[2]]
    for index, what, problems in failed:
        print("FAIL attempt %d (%s):\n  %s" % (index, what, "\n  ".join(problems)))
    outcomes = {}
    for _, what, _ in results:
        result = what.rpartition(" -> ")[2] if " -> " in what else "no report"
        key = "success" if result == "success" else "error"
        outcomes[key] = outcomes.get(key, 0) + 1
    print("wire soak: seed %d, %d attempts (%s), %d failed" %
          (seed, len(results), ", ".join("%d %s" % (v, k) for k, v in sorted(outcomes.items())),
           len(failed)))
    return 1 if failed or not results else 0


if __name__ == "__main__":
    sys.exit(main())
