#!/usr/bin/env python3
"""The boot server of the network boot test.

Runs inside the test's network namespace, beside qemu and the LAN's
dnsmasq (lan.sh), which answers for the server's name. Serves, on the
addresses of --listen (default 127.0.0.1; IPv6 addresses too):

  HTTP :8080 (and HTTPS :8443 with --tls DIR, DIR holding server.crt/.key)
    GET  /boot.ipxe?mac=M&platform=P  the iPXE script: boot the installer
                                      while M has not reported a success,
                                      then "exit" (the firmware boots the disk)
    GET  /netboot/KERNEL, /netboot/INITRD, /files/NAME
                                      files of --www (HEAD, GET, Range)
    POST /action?mac=M                the action: a chain link (form POST only)
    GET  /install.json?mac=M          the install document: the root file
                                      system and the install script with
                                      their sha256, and the command that
                                      installs (with --fail-first, a machine's
                                      first one names a wrong sha256)
    POST /report?mac=M                stores the report as LOG/report-N.form
  --ephemeral: the iPXE script boots a whole system (the initrd) with both
    stages and zelvo.after=poweroff; POST /stage1 and /action answer with
    a command each

Every request is one JSON line in LOG/requests.jsonl, with the host's clock
at its start and end, the peer's address and the bytes in and out. LOG/ready
appears once every socket listens.
"""
import argparse
import hashlib
import json
import os
import socket
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

# A software-emulated guest that gets little of the host's processor (seven
# machines on two cores) can fail the kernel's early check of the timer
# interrupt and panic ("IO-APIC + timer doesn't work!"): skip the check.
TIMER = "no_timer_check"

args = None
lock = threading.Lock()
state = {"reports": 0, "installed": set(), "failed": set()}


def log(entry):
    with lock, open(os.path.join(args.log, "requests.jsonl"), "a") as f:
        f.write(json.dumps(entry, sort_keys=True) + "\n")


def sha256_of(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def client_base():
    if args.tls:
        return f"https://{args.name}:8443"
    return f"http://{args.name}:8080"


def ephemeral_script(mac):
    """--ephemeral: a whole system that boots into systemd runs both stages,
    then powers off."""
    base = client_base()
    http = f"http://{args.name}:8080"
    kargs = ["console=ttyS0,115200", TIMER, "BOOTIF=01-${net0/mac:hexhyp}",
             f"zelvo.stage1={base}/stage1?mac=${{net0/mac}}",
             f"zelvo.stage2={base}/action?mac=${{net0/mac}}",
             f"zelvo.report={base}/report?mac=${{net0/mac}}",
             "zelvo.after=poweroff", "panic=10"] + args.karg
    return "ephemeral", (
        "#!ipxe\n"
        f"kernel {http}/netboot/{args.kernel} {' '.join(kargs)}\n"
        f"initrd {http}/netboot/{os.path.basename(args.initrd)}\n"
        "boot\n"
    )


# The ephemeral system's documents: stage 1 adds a kernel parameter, stage 2
# shows that it got it (through stage 1's output file), that the network was
# online and that the journal holds stage 1's result line.
EPHEMERAL_STAGE1 = {
    "kargs": {"zelvo.role": "ephemeral"},
    "v1": {"commands": [["sh", "-c", 'echo "zelvo-ephemeral: stage 1, role {{kargs "zelvo.role"}}"']]},
}
EPHEMERAL_STAGE2 = {
    "v1": {"commands": [["sh", "-c",
                         'echo "zelvo-ephemeral: stage 2, network-online.target' +
                         ' $(systemctl is-active network-online.target),' +
                         ' $(grep -o "zelvo.role:[a-z]*" /run/zelvo_client/stage1.out),' +
                         ' journal $(journalctl -b -u zelvo_client-stages.service -o cat | grep -c " Result: success$")"']]},
}


def ipxe_script(mac, platform):
    if args.ephemeral:
        return ephemeral_script(mac)
    with lock:
        installed = mac in state["installed"]
    if installed:
        return "local", f"#!ipxe\necho zelvo-test: {mac} is installed: booting from its disk\nexit\n"
    base = client_base()
    kargs = ["console=ttyS0,115200", TIMER]
    # Under UEFI this iPXE hands the initrd over as a file of that name.
    if platform == "efi":
        kargs.append("initrd=initrd.img")
    kargs += args.karg
    kargs += [
        "BOOTIF=01-${net0/mac:hexhyp}",
        f"zelvo.stage2={base}/action?mac=${{net0/mac}}",
        f"zelvo.report={base}/report?mac=${{net0/mac}}",
        "zelvo.after=reboot",
        "panic=10",
    ]
    http = f"http://{args.name}:8080"
    initrd = os.path.basename(args.initrd)
    return "install", (
        "#!ipxe\n"
        f"echo zelvo-test: installing ${{net0/mac}} ({platform})\n"
        f"kernel {http}/netboot/{args.kernel} {' '.join(kargs)}\n"
        f"initrd {http}/netboot/{initrd}\n"
        "boot\n"
    )


def install_document(mac):
    files = os.path.join(args.www, "files")
    rootfs_sum = sha256_of(os.path.join(files, "rootfs.tar.gz"))
    note = ""
    with lock:
        first = mac not in state["failed"]
    if args.fail_first and first:
        rootfs_sum = "0" * 64
        note = "wrong sha256 on purpose"
    base = client_base()
    return note, {
        "v1": {
            "vars": {
                "disk": "/dev/vda",
                "firmware": args.firmware,
                "hostname": 'node-{{kargs "BOOTIF"}}',
            },
            "files": {
                "rootfs": {"url": f"{base}/files/rootfs.tar.gz", "sha256": rootfs_sum},
                "installer": {
                    "url": f"{base}/files/install.sh",
                    "sha256": sha256_of(os.path.join(files, "install.sh")),
                },
            },
            "env": {"ZELVO_HOSTNAME": "{{.vars.hostname}}"},
            "commands": [
                "sh {{.files.installer.name}} {{.vars.firmware}} {{.vars.disk}} {{.files.rootfs.name}}",
            ],
        }
    }


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "zelvo-test-boot/1"

    def log_message(self, fmt, *a):
        pass

    def send(self, code, body, ctype="text/plain"):
        self.send_response(code)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command == "HEAD":
            return 0
        self.wfile.write(body)
        return len(body)

    def static(self, rel):
        root = os.path.realpath(args.www)
        path = os.path.realpath(os.path.join(root, rel))
        if not path.startswith(root + "/") or not os.path.isfile(path):
            return 404, self.send(404, b"not found\n")
        size = os.path.getsize(path)
        start, code = 0, 200
        rng = self.headers.get("Range", "")
        if rng.startswith("bytes=") and rng.endswith("-") and rng[6:-1].isdigit():
            start, code = min(int(rng[6:-1]), size), 206
        self.send_response(code)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Accept-Ranges", "bytes")
        self.send_header("Content-Length", str(size - start))
        if code == 206:
            self.send_header("Content-Range", f"bytes {start}-{size - 1}/{size}")
        self.end_headers()
        sent = 0
        if self.command != "HEAD":
            with open(path, "rb") as f:
                f.seek(start)
                for block in iter(lambda: f.read(1 << 16), b""):
                    self.wfile.write(block)
                    sent += len(block)
        return code, sent

    def route(self):
        t0 = time.time()
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query)
        mac = query.get("mac", [""])[0]
        body = b""
        if self.headers.get("Content-Length"):
            body = self.rfile.read(int(self.headers["Content-Length"]))
        entry = {"method": self.command, "path": url.path, "mac": mac,
                 "scheme": "https" if self.server.server_port == 8443 else "http",
                 "ctype": self.headers.get("Content-Type", ""), "range": self.headers.get("Range", ""),
                 "agent": self.headers.get("User-Agent", ""), "in": len(body), "note": "",
                 "peer": self.client_address[0]}
        code, sent = 200, 0
        p = url.path
        if p == "/boot.ipxe" and self.command in ("GET", "HEAD"):
            entry["note"], script = ipxe_script(mac, query.get("platform", [""])[0])
            sent = self.send(200, script.encode())
        elif (p.startswith("/netboot/") or p.startswith("/files/")) and self.command in ("GET", "HEAD"):
            code, sent = self.static(p.lstrip("/"))
        elif p == "/action" and self.command == "POST":
            if entry["ctype"] != "application/x-www-form-urlencoded":
                code, sent = 415, self.send(415, b"form POST only\n")
            else:
                doc = {"v1": {"chain": f"{client_base()}/install.json?mac={mac}"}}
                if args.ephemeral:
                    doc = EPHEMERAL_STAGE2
                sent = self.send(200, json.dumps(doc).encode(), "application/json")
        elif p == "/stage1" and self.command == "POST" and args.ephemeral:
            sent = self.send(200, json.dumps(EPHEMERAL_STAGE1).encode(), "application/json")
        elif p == "/install.json" and self.command in ("GET", "HEAD"):
            entry["note"], doc = install_document(mac)
            sent = self.send(200, json.dumps(doc, indent=2).encode(), "application/json")
        elif p == "/report" and self.command == "POST":
            form = urllib.parse.parse_qs(body.decode("utf-8", "replace"), keep_blank_values=True)
            message = form.get("message", [""])[0]
            with lock:
                state["reports"] += 1
                n = state["reports"]
                if message == "success":
                    state["installed"].add(mac)
                else:
                    state["failed"].add(mac)
            with open(os.path.join(args.log, f"report-{n}.form"), "wb") as f:
                f.write(body)
            entry["note"] = f"report {n}: {message}"
            sent = self.send(200, b"stored\n")
        else:
            code, sent = 404, self.send(404, b"not found\n")
        entry.update(code=code, out=sent, t0=round(t0, 3), t1=round(time.time(), 3))
        log(entry)

    do_GET = do_HEAD = do_POST = route


class Server6(ThreadingHTTPServer):
    address_family = socket.AF_INET6


def listen(address, port):
    """An HTTP server on ADDRESS:PORT, IPv6 where ADDRESS is one."""
    cls = Server6 if ":" in address else ThreadingHTTPServer
    return cls((address, port), Handler)


def main():
    global args
    ap = argparse.ArgumentParser()
    ap.add_argument("--www", required=True)
    ap.add_argument("--log", required=True)
    ap.add_argument("--name", default="boot.zelvo.test")
    ap.add_argument("--firmware", choices=("bios", "uefi"), required=True)
    ap.add_argument("--tls", help="directory with server.crt and server.key: the client talks HTTPS")
    ap.add_argument("--fail-first", action="store_true")
    ap.add_argument("--karg", action="append", default=[], help="a further kernel parameter")
    ap.add_argument("--initrd", default="initrd.img", help="the installer image, a file of WWW/netboot")
    ap.add_argument("--kernel", default="vmlinuz", help="the installer's kernel, a file of WWW/netboot")
    ap.add_argument("--listen", action="append", default=[],
                    help="an address to listen on (IPv4 or IPv6; default 127.0.0.1)")
    ap.add_argument("--ephemeral", action="store_true",
                    help="the initrd is a whole system that boots into systemd and runs both stages")
    args = ap.parse_args()

    servers = []
    ctx = None
    if args.tls:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(os.path.join(args.tls, "server.crt"), os.path.join(args.tls, "server.key"))
    for address in args.listen or ["127.0.0.1"]:
        servers.append(listen(address, 8080))
        if ctx:
            tls = listen(address, 8443)
            tls.socket = ctx.wrap_socket(tls.socket, server_side=True)
            servers.append(tls)
    for s in servers:
        s.daemon_threads = True
        threading.Thread(target=s.serve_forever, daemon=True).start()
    with open(os.path.join(args.log, "ready"), "w") as f:
        f.write(f"{os.getpid()}\n")
    threading.Event().wait()


if __name__ == "__main__":
    sys.exit(main())
