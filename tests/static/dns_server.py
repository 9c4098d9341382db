#!/usr/bin/env python3
"""dns_server.py DIR NAME=ADDRESS[,ADDRESS...]...: a DNS server for one test, 127.0.0.1:53.

Answers A queries for the given names with their IPv4 addresses, any other
query for them with no record, and every other name with NXDOMAIN (UDP only,
which is all a stub resolver uses for such answers). Each question is
appended to DIR/dns.log as "TYPE NAME". A name given several addresses is
answered with the next one of them at each A query, in turn, with a time
to live of 0: a record that moves all the time. Writes DIR/dns.ready once it
listens and ends by itself after 120 seconds. Run it only inside a network
namespace of the test's own.
"""
import socket
import struct
import sys
import time

DIR = sys.argv[1]
NAMES = {}
for arg in sys.argv[2:]:
    name, address = arg.split("=", 1)
    NAMES[name.lower().rstrip(".")] = [socket.inet_aton(a) for a in address.split(",")]
TURN = {}
TYPES = {1: "A", 28: "AAAA"}


def question(packet):
    """The name, type and end offset of the first question."""
    labels, at = [], 12
    while True:
        n = packet[at]
        at += 1
        if n == 0:
            break
        labels.append(packet[at:at + n].decode("ascii", "replace"))
        at += n
    qtype, _ = struct.unpack("!HH", packet[at:at + 4])
    return ".".join(labels), qtype, at + 4


def answer(packet):
    qid, flags, qdcount = struct.unpack("!HHH", packet[:6])
    if qdcount != 1:
        return None
    name, qtype, end = question(packet)
    with open(DIR + "/dns.log", "a") as log:
        log.write("%s %s\n" % (TYPES.get(qtype, qtype), name))
    addresses = NAMES.get(name.lower())
    rcode = 0 if addresses is not None else 3
    records = b""
    if addresses is not None and qtype == 1:
        turn = TURN.get(name.lower(), 0)
        TURN[name.lower()] = turn + 1
        ttl = 60 if len(addresses) == 1 else 0
        records = struct.pack("!HHHIH", 0xC00C, 1, 1, ttl, 4) + addresses[turn % len(addresses)]
    # A reply to the recursive query: QR, the client's RD, RA.
    reply_flags = 0x8080 | (flags & 0x0100) | rcode
    header = struct.pack("!HHHHHH", qid, reply_flags, 1, 1 if records else 0, 0, 0)
    return header + packet[12:end] + records


def main():
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 53))
    open(DIR + "/dns.ready", "w").close()
    stop = time.monotonic() + 120
    while time.monotonic() < stop:
        sock.settimeout(max(0.1, stop - time.monotonic()))
        try:
            packet, peer = sock.recvfrom(1500)
        except socket.timeout:
            continue
        try:
            reply = answer(packet)
        except (IndexError, struct.error):
            reply = None
        if reply:
            sock.sendto(reply, peer)


main()
