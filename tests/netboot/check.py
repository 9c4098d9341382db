#!/usr/bin/env python3
"""check.py --firmware F --dir DIR ...: checks one machine of the network boot
test from what its boot server saw (DIR/requests.jsonl, DIR/report-N.form)
and what its serial console showed (DIR/console.log, lines stamped with the
host's clock), then prints the time of each phase and the bytes sent. Exits
1 when a check fails."""
import argparse
import ipaddress
import json
import os
import re
import sys
import urllib.parse

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
    return ok


QUERY = re.compile(r" dnsmasq\[\d+\]: query\[(\w+)\] (\S+) from (\S+)$")


def dns_queries(d):
    """The DNS queries that the LAN's dnsmasq logged: name, type, peer."""
    queries = []
    for line in open(os.path.join(d, "dnsmasq.log"), errors="replace"):
        m = QUERY.search(line.rstrip("\n"))
        if m:
            queries.append({"path": m.group(2).lower(), "qtype": m.group(1), "peer": m.group(3)})
    return queries


def read_run(d):
    """The console (host time, text), the HTTP requests and the DNS lookups."""
    console = []
    for raw in open(os.path.join(d, "console.log"), errors="replace"):
        t, _, text = raw.rstrip("\n").partition("|")
        console.append((float(t), text))
    requests = [json.loads(line) for line in open(os.path.join(d, "requests.jsonl"))]
    return console, requests, dns_queries(d)


def check_lan(d, http, dns, mac, ipv6):
    """What the LAN's dnsmasq saw: the machine's address came from its DHCP
    (DHCPv6 alone on the IPv6-only network), the boot server's name from its
    DNS (an AAAA record only there), and every request to the boot server
    came from an address of the LAN."""
    log = open(os.path.join(d, "dnsmasq.log"), errors="replace").read()
    net = ipaddress.ip_network("fd77::/64" if ipv6 else "192.168.77.0/24")
    peers = sorted({r["peer"] for r in http if ipaddress.ip_address(r["peer"]) not in net})
    check(not peers, f"requests to the boot server from outside {net}: {peers}")
    v4_acks = re.findall(r"DHCPACK\(zlan0\) (\S+) " + re.escape(mac), log)
    v6_replies = re.findall(r"DHCPREPLY\(zlan0\) (fd77:\S+) ", log)
    if ipv6:
        check(not re.search(r"DHCP(DISCOVER|OFFER|ACK|INFORM)\(", log), "DHCPv4 on the IPv6-only network")
        check(v6_replies, "no DHCPv6 reply from dnsmasq")
        check(any(q["path"] == "boot.zelvo.test" and q["qtype"] == "AAAA" for q in dns),
              "no AAAA lookup of the boot server")
        check(re.search(r"config boot\.zelvo\.test is fd77::1$", log, re.M),
              "dnsmasq did not answer the AAAA lookup with fd77::1")
        check(not re.search(r"(reply|config) boot\.zelvo\.test is \d+\.", log),
              "dnsmasq answered with an IPv4 address on the IPv6-only network")
    else:
        check(v4_acks, f"no DHCPv4 lease from dnsmasq for {mac}")
        check(any(q["path"] == "boot.zelvo.test" and q["qtype"] == "A" for q in dns),
              "no DNS lookup of the boot server")
    check(re.search(r"dnsmasq-tftp\[\d+\]: sent \S+/boot\.ipxe to ", log), "iPXE's script was not sent by TFTP")


def ephemeral(a):
    """A whole system that boots into systemd from the network: both stages
    from the package's unit after network-online.target, then poweroff."""
    console, http, dns = read_run(a.dir)
    t_start = float(open(os.path.join(a.dir, "t_start")).read())

    def first(pattern):
        rx = re.compile(pattern)
        return next((t for t, text in console if rx.search(text)), None)

    seq = [(r["method"], r["path"]) for r in http]
    want = [("GET", "/boot.ipxe"), ("GET", "/netboot/vmlinuz"), ("GET", "/netboot/ephemeral.img"),
            ("POST", "/stage1"), ("POST", "/report"), ("POST", "/action"), ("POST", "/report")]
    check(seq == want, f"the boot server saw {seq}, not {want}")
    check(all(r["ctype"] == "application/x-www-form-urlencoded" and r["in"] == 0
              for r in http if r["path"] in ("/stage1", "/action")), "an action was not an empty form POST")
    check_lan(a.dir, http, dns, a.mac, False)
    messages = []
    for n in (1, 2):
        path = os.path.join(a.dir, f"report-{n}.form")
        form = urllib.parse.parse_qs(open(path).read(), keep_blank_values=True) if os.path.exists(path) else {}
        messages.append(form.get("message", [None])[0])
    check(messages == ["success", "success"], f"the reports said {messages}")
    # systemd shows "Starting ..." on the console only while its start-up
    # has not finished: on a slow machine the unit may start after that, and
    # stage 2's line (the unit's own journal holding stage 1's result) is
    # what shows that systemd ran the stages.
    check(first(r"Starting .*zelvo_client boot stages") is not None
          or first(r"zelvo-ephemeral: stage 2, .*, journal 1$") is not None,
          "systemd did not start zelvo_client-stages.service")
    for pattern, what in [
        (r"^map\[.*zelvo\.role:ephemeral", "no kernel-parameter line with stage 1's parameter"),
        # Unanchored: the serial console's login prompt may come in between.
        (r"zelvo-ephemeral: stage 1, role ephemeral$", "stage 1's command did not run with its parameter"),
        (r"zelvo-ephemeral: stage 2, network-online.target active, zelvo.role:ephemeral, journal 1$",
         "stage 2's command did not see the network online, stage 1's output and its result in the journal"),
        (r"zelvo_client: stages done; zelvo.after=poweroff", "the stages did not end with zelvo.after"),
        (r"reboot: Power down", "the system did not power off"),
    ]:
        check(first(pattern) is not None, what)
    check(first(r" Result: error|Waiting 1 minute") is None, "a stage failed")
    stamped = [(t, float(m.group(1))) for t, text in console
               for m in [re.search(r"\[\s*(\d+\.\d+)\] ", text)] if m]

    def guest(t):
        before = [g + (t - h) for h, g in stamped if h <= t]
        return before[-1] if before else None

    results = [t for t, text in console if " Result: " in text]
    t_kernel = first(r"\[\s*0\.0+\] Linux version")
    marks = [("firmware", t_start, t_kernel, False),
             ("kernel", t_kernel, first(r"Run /init as init process"), True),
             ("systemd_to_client", first(r"Run /init as init process"), first(r"Parsing kernel parameters from"), True),
             ("stage1", first(r"Parsing kernel parameters from"), results[0] if results else None, True),
             ("stage2", results[0] if results else None, results[1] if len(results) > 1 else None, True),
             ("poweroff", results[1] if len(results) > 1 else None, first(r"reboot: Power down"), True)]
    for name, t0, t1, on_guest in marks:
        if t0 is None or t1 is None:
            print(f"phase ephemeral.{name} -")
            continue
        g0, g1 = guest(t0), guest(t1)
        span = g1 - g0 if on_guest and g0 is not None and g1 is not None else t1 - t0
        print(f"phase ephemeral.{name} {span:.2f}")
    if failures:
        for f in failures:
            print(f"netboot-test: FAIL: ephemeral: {f}", file=sys.stderr)
        return 1
    print("== ephemeral: all checks passed")
    return 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--machine", choices=("bios", "uefi", "dracut", "dracut-networkd", "dracut-nm", "ephemeral", "ipv6",
                                          "ipv6-it"),
                    required=True)
    ap.add_argument("--dir", required=True)
    ap.add_argument("--www", required=True)
    ap.add_argument("--tftp", required=True)
    ap.add_argument("--mac", required=True)
    a = ap.parse_args()
    machine = a.machine
    if machine == "ephemeral":
        return ephemeral(a)
    fw = "uefi" if machine == "uefi" else "bios"
    ipv6 = machine in ("ipv6", "ipv6-it")
    # The IPv6-only machine boots dracut's image without systemd, ipv6-it
    # initramfs-tools' image.
    dracut = machine.startswith("dracut") or machine == "ipv6"
    systemd_initrd = machine in ("dracut-networkd", "dracut-nm")
    initrd = "/netboot/dracut.img" if machine == "ipv6" else f"/netboot/{machine}.img" if dracut else "/netboot/initrd.img"
    # Each image boots with the kernel of the Debian root it was built in.
    kernel = "/netboot/vmlinuz-dracut" if machine == "ipv6" else f"/netboot/vmlinuz-{machine}" if dracut else "/netboot/vmlinuz-it"
    fail_first = machine in ("bios", "dracut-networkd")
    scheme = "https" if machine == "bios" else "http"
    bootif = "01-" + a.mac.replace(":", "-")

    t_start = float(open(os.path.join(a.dir, "t_start")).read())
    t_end = float(open(os.path.join(a.dir, "t_end")).read())
    console = []
    for raw in open(os.path.join(a.dir, "console.log"), errors="replace"):
        t, _, text = raw.rstrip("\n").partition("|")
        console.append((float(t), text))
    http = [json.loads(line) for line in open(os.path.join(a.dir, "requests.jsonl"))]
    dns = dns_queries(a.dir)

    def lines(pattern, after=0.0, before=float("inf")):
        rx = re.compile(pattern)
        return [(t, s) for t, s in console if after <= t <= before and rx.search(s)]

    def first(pattern, after=0.0, before=float("inf")):
        found = lines(pattern, after, before)
        return found[0][0] if found else None

    # --- the boots, as the boot server saw them: each starts with the iPXE script
    boots, current = [], None
    for r in http:
        if r["path"] == "/boot.ipxe":
            current = {"ipxe": r, "requests": []}
            boots.append(current)
        elif current is not None:
            current["requests"].append(r)
        else:
            check(False, f"a request before the first iPXE script: {r['method']} {r['path']}")
    plan = ["install", "install", "local"] if fail_first else ["install", "local"]
    check([b["ipxe"]["note"] for b in boots] == plan,
          f"the iPXE scripts were {[b['ipxe']['note'] for b in boots]}, not {plan}")
    check(all(b["ipxe"]["mac"] == a.mac for b in boots), "an iPXE request named another MAC address")
    check(all(b["ipxe"]["agent"].startswith("iPXE/") for b in boots), "the script was not fetched by iPXE")

    sizes = {p: os.path.getsize(os.path.join(a.www, p.lstrip("/")))
             for p in (kernel, initrd, "/files/rootfs.tar.gz", "/files/install.sh")}
    reports = []
    for i, b in enumerate(b for b in boots if b["ipxe"]["note"] == "install"):
        seq = [(r["method"], r["path"]) for r in b["requests"]]
        label = f"install boot {i + 1}"
        check(seq[:2] == [("GET", kernel), ("GET", initrd)],
              f"{label}: iPXE fetched {seq[:2]}")
        for r in b["requests"][:2]:
            check(r["code"] == 200 and r["out"] == sizes[r["path"]] and r["scheme"] == "http",
                  f"{label}: {r['path']} was not sent whole over HTTP")
        client = b["requests"][2:]
        cseq = [(m, p) for m, p in seq[2:]]
        check(cseq[:3] == [("POST", "/action"), ("HEAD", "/install.json"), ("GET", "/install.json")],
              f"{label}: the client began with {cseq[:3]}")
        check(cseq[-1:] == [("POST", "/report")], f"{label}: the client ended with {cseq[-1:]}")
        check(all(r["scheme"] == scheme for r in client), f"{label}: the client did not use {scheme} throughout")
        check(all(r["mac"] == a.mac for r in client if not r["path"].startswith("/files/")),
              f"{label}: a request of the client named another MAC")
        if client:
            post = client[0]
            check(post["ctype"] == "application/x-www-form-urlencoded" and post["in"] == 0,
                  f"{label}: the action was not an empty form POST ({post['ctype']!r}, {post['in']} bytes)")
        failing = fail_first and i == 0
        note = next((r["note"] for r in client if r["path"] == "/install.json" and r["method"] == "GET"), None)
        check(note == ("wrong sha256 on purpose" if failing else ""), f"{label}: the install document's note is {note!r}")
        files = [(m, p) for m, p in cseq[3:-1]]
        for path in ("/files/rootfs.tar.gz", "/files/install.sh"):
            got = [r for r in client if r["path"] == path]
            if failing and not got:
                continue  # staging stopped at the wrong sha256 before this file
            check([r["method"] for r in got] == ["HEAD", "GET"], f"{label}: {path} was fetched as {[r['method'] for r in got]}")
            if len(got) == 2:
                check(got[1]["range"] == "bytes=0-" and got[1]["code"] == 206 and got[1]["out"] == sizes[path],
                      f"{label}: {path}: GET with range {got[1]['range']!r}, status {got[1]['code']}, {got[1]['out']} bytes")
        check(len(files) <= 4, f"{label}: more requests than the two files: {files}")
        reports.append(next((r for r in client if r["path"] == "/report"), None))
    check(not any(b["requests"] for b in boots if b["ipxe"]["note"] == "local"),
          "the boot server saw requests after it said: boot locally")
    check_lan(a.dir, http, dns, a.mac, ipv6)

    # --- the reports
    forms = []
    n = 1
    while os.path.exists(os.path.join(a.dir, f"report-{n}.form")):
        forms.append(urllib.parse.parse_qs(open(os.path.join(a.dir, f"report-{n}.form")).read(), keep_blank_values=True))
        n += 1
    messages = [f.get("message", [None])[0] for f in forms]
    planned = ["error: checksum mismatch", "success"] if fail_first else ["success"]
    check(messages == planned, f"the reports said {messages}, not {planned}")
    configs = []
    for k, f in enumerate(forms):
        check(sorted(f) == ["debug.config", "message"], f"report {k + 1} has the fields {sorted(f)}")
        try:
            configs.append(json.loads(f["debug.config"][0]))
        except (KeyError, ValueError) as e:
            check(False, f"report {k + 1}: debug.config is not JSON: {e}")
            configs.append({})
    for k, c in enumerate(configs):
        kargs = c.get("kargs", {})
        check(kargs.get("BOOTIF") == bootif and kargs.get("zelvo.after") == "reboot",
              f"report {k + 1}: kargs {kargs}")
        v1 = c.get("v1", {})
        rootfs = v1.get("files", {}).get("rootfs", {})
        failing = fail_first and k == 0
        check((rootfs.get("sha256") == "0" * 64) == failing, f"report {k + 1}: the root file system's sha256 {rootfs.get('sha256')}")
        # A failed staging stops before the environment is evaluated.
        env = "{{.vars.hostname}}" if failing else "node-" + bootif
        check(v1.get("env") == {"ZELVO_HOSTNAME": env}, f"report {k + 1}: env {v1.get('env')}")
        if not failing:
            cmd = v1.get("commands", [[]])[0]
            check(len(cmd) == 5 and cmd[0] == "sh" and cmd[2:4] == [fw, "/dev/vda"] and
                  cmd[1] == v1["files"]["installer"]["name"] and cmd[4] == rootfs.get("name"),
                  f"report {k + 1}: the command {cmd}")
        # The kernel-parameter line that the client printed: the same kargs.
        line = "map[" + " ".join(f"{n}:{v}" for n, v in sorted(kargs.items())) + "]"
        check(lines("^" + re.escape(line) + "$"), f"the console lacks the kernel-parameter line {line}")

    # --- the console
    results = [s.split("Result: ", 1)[1] for _, s in lines(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Result: ")]
    check(results == planned, f"the result lines said {results}")
    check(not lines("Waiting 1 minute"), "the client waited to retry")
    if not dracut:
        check(len(lines(r"zelvo_client: \S+ has its carrier")) == len(planned), "no carrier line for each install boot")
    if machine == "bios":
        check(lines(r"IP-Config: \S+ complete"), "no DHCP in the initramfs")
    if machine == "ipv6-it":
        check(len(lines(r"zelvo_client: \S+ has the address fd77:")) == len(planned),
              "no SLAAC address from fd77::/64 for each install boot")
        check(not lines(r"IP-Config: "), "klibc's ipconfig ran on the IPv6-only network")
        check(not lines(r"no default route|no global IPv6 address|no name server|no network device"), "the boot script warned")
    if dracut:
        check(lines(r"dracut: Running zelvo_client stage 2$"), "the installer did not run the stage through dracut's hook")
    if systemd_initrd:
        check(lines(r"Starting .*zelvo_client boot stages"), "the stages did not run as the systemd unit")
        check(not lines(r"no such host|network is unreachable"), "the client ran before the network was up")
    check(len(lines(r"zelvo_client: stages done; zelvo.after=reboot")) == 1, "the boot script's reboot after success is missing")
    t_fail = first(r" Result: error")
    if fail_first:
        check(t_fail is not None and first(r"sysrq: Resetting", t_fail) is not None,
              "the failed attempt did not end in the client's sysrq reboot")
    marker = lines(r"ZELVO-INSTALLED-SYSTEM-UP")
    expect = f"ZELVO-INSTALLED-SYSTEM-UP hostname=node-{bootif} firmware={fw} booted={fw} root=/dev/vda{1 if fw == 'bios' else 2} ext4"
    check([s for _, s in marker] == [expect], f"the installed system said {[s for _, s in marker]}, not {expect!r}")
    check(lines(r"reboot: Power down"), "the installed system did not power off")

    # --- phases: each boot from its start (qemu start, or the reset before it)
    resets = [t for t, _ in lines(r"sysrq: Resetting|reboot: Restarting system")]
    starts = [t_start] + resets
    phases = []
    for i, b in enumerate(boots):
        s = starts[i] if i < len(starts) else None
        e = starts[i + 1] if i + 1 < len(starts) else t_end
        label = f"boot {i + 1} ({'install' if b['ipxe']['note'] == 'install' else 'from the disk'})"
        if s is None:
            continue
        if b["ipxe"]["note"] == "install":
            image = next((r for r in b["requests"] if r["path"] == initrd), None)
            t_loaded = image["t1"] if image else None
            t_init = first(r"Run /init as init process", s, e)
            t_client = first(r"Parsing kernel parameters from", s, e)
            t_result = first(r" Result: ", s, e)
            report = next((r for r in b["requests"] if r["path"] == "/report"), None)
            t_reset = first(r"sysrq: Resetting|reboot: Restarting system", s + 0.0005, e + 1)
            if dracut:
                dhcp = (first(r"dracut: Starting dhcp for interface", s, e), first(r"^dhcp: BOUND", s, e))
            elif machine == "ipv6-it":
                # SLAAC: from the carrier to the address.
                dhcp = (first(r"has its carrier", s, e), first(r"zelvo_client: \S+ has the address ", s, e))
            else:
                dhcp = (first(r"IP-Config: \S+ hardware address", s, e), first(r"IP-Config: \S+ complete", s, e))
            carrier = (first(r"Running /scripts/init-premount", s, e), first(r"has its carrier", s, e))
            inst = (first(r"zelvo-install: disk ", s, e), first(r"zelvo-install: done", s, e))
            phases += [
                (label, "firmware and network boot (to the initrd loaded)", s, t_loaded),
                (label, "  of which iPXE's DHCP, TFTP and script", s, b["ipxe"]["t1"]),
                (label, "kernel (to /init)", t_loaded, t_init),
                (label, "initramfs to the client", t_init, t_client),
                (label, "  of which carrier wait", *carrier),
                (label, "  of which SLAAC (carrier to address)" if machine == "ipv6-it" else "  of which DHCP", *dhcp),
                (label, "client (to its result line)", t_client, t_result),
                (label, "  of which the install script", *inst),
                (label, "  report stored after the result", t_result, report["t1"] if report else None),
                (label, "reboot (result to reset)", t_result, t_reset),
            ]
        else:
            t_ipxe = b["ipxe"]["t1"]
            t_loader = first(r"^SYSLINUX |EFI stub: ", s, e)
            t_up = marker[0][0] if marker else None
            phases += [
                (label, "firmware and iPXE to the server's \"boot locally\"", s, t_ipxe),
                (label, "boot loader, kernel, initramfs, /sbin/init", t_ipxe, t_up),
                (label, "  of which from the boot loader on", t_loader, t_up),
                (label, "second boot in all (reset to the marker)", s, t_up),
            ]
    phases.append(("all", "qemu start to the installed system up", t_start, marker[0][0] if marker else None))

    print(f"== {machine}: phases (seconds, host clock)")
    for boot, name, s, e in phases:
        span = "-" if s is None or e is None else f"{e - s:7.2f}"
        print(f"  {boot:<26} {name:<52} {span:>7}")
    # One line per phase for CI's log, on the guest's clock: the kernel's
    # stamp where a line has one, else the last stamp plus the time since.
    stamped = [(t, float(m.group(1))) for t, text in console
               for m in [re.search(r"\[\s*(\d+\.\d+)\] ", text)] if m]

    def guest(t, s):
        before = [(h, g) for h, g in stamped if s < h <= t]
        return before[-1][1] + (t - before[-1][0]) if before else None

    for i, (s, e, kind) in enumerate(zip(starts, starts[1:] + [t_end], [b["ipxe"]["note"] for b in boots])):
        b = f"{machine}.boot{i + 1}"
        t_kernel = first(r"\[\s*0\.0+\] Linux version", s, e)
        if kind == "install":
            marks = [("firmware", s, t_kernel),
                     ("kernel", t_kernel, first(r"Run /init as init process", s, e)),
                     ("initrd", first(r"Run /init as init process", s, e), first(r"Parsing kernel parameters from", s, e)),
                     ("stage2", first(r"Parsing kernel parameters from", s, e), first(r" Result: ", s, e)),
                     ("install", first(r"zelvo-install: disk ", s, e), first(r"zelvo-install: done", s, e)),
                     ("reboot", first(r" Result: ", s, e), first(r"sysrq: Resetting|reboot: Restarting system", s + 0.0005, e + 1))]
        else:
            marks = [("firmware", s, t_kernel), ("system", t_kernel, first(r"ZELVO-INSTALLED-SYSTEM-UP", s, e)),
                     ("second_boot", s, first(r"ZELVO-INSTALLED-SYSTEM-UP", s, e))]
        for name, t0, t1 in marks:
            if t0 is None or t1 is None:
                print(f"phase {b}.{name} -")
                continue
            g0, g1 = guest(t0, s), guest(t1, s)
            span = g1 - g0 if g0 is not None and g1 is not None and name != "firmware" else t1 - t0
            print(f"phase {b}.{name} {span:.2f}")
    print(f"== {machine}: bytes sent to the guest (response bodies; HTTP headers not counted)")
    groups = {}
    for r in http:
        key = (r["scheme"], r["method"], r["path"])
        g = groups.setdefault(key, [0, 0, 0])
        g[0] += 1
        g[1] += r["out"]
        g[2] += r["in"]
    tftp = os.path.getsize(a.tftp)
    tftp_n = sum(1 for b in boots)
    total = sum(g[1] for g in groups.values()) + tftp * tftp_n
    for (sch, m, p), (count, out, inb) in sorted(groups.items(), key=lambda kv: -kv[1][1]):
        extra = f"  ({inb} bytes from the guest)" if inb else ""
        print(f"  {sch:<5} {m:<4} {p:<24} {count:3}x {out:>11}{extra}")
    print(f"  tftp      boot.ipxe                {tftp_n:3}x {tftp * tftp_n:>11}")
    print(f"  dns       {len(dns)} queries (sizes not logged by dnsmasq)")
    print(f"  total                                   {total:>11}")
    if failures:
        for f in failures:
            print(f"netboot-test: FAIL: {machine}: {f}", file=sys.stderr)
        return 1
    print(f"== {machine}: all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
