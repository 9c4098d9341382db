#!/usr/bin/env python3
"""check.py --dir DIR --refused DIR --mac MAC: checks the Secure Boot
machines from their serial consoles (DIR/console.log, lines stamped with the
host's clock) what the boot server saw (DIR/requests.jsonl,
DIR/report-N.form) and what dnsmasq logged (DIR/lan/dnsmasq.log), then prints the time of each phase. Exits 1 when a
check fails.

The install machine boots three times: two installs from the network (the
first fails on a wrong sha256), each ending in the client's sysrq reboot,
then the installed system from its disk. The refused machine's GRUB is
given a kernel without its signature."""
import argparse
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


def read_console(d):
    console = []
    for raw in open(os.path.join(d, "console.log"), errors="replace"):
        t, _, text = raw.rstrip("\n").partition("|")
        console.append((float(t), text))
    return console


class Boot:
    """The console lines of one boot, from its start to the next reset."""

    def __init__(self, lines, start, end):
        self.lines, self.start, self.end = lines, start, end

    def first(self, pattern):
        rx = re.compile(pattern)
        return next((t for t, s in self.lines if rx.search(s)), None)

    def has(self, pattern):
        return self.first(pattern) is not None

    def guest(self, t):
        """The guest's clock at host time t: the kernel's last stamp before
        it, plus the host time since."""
        last = None
        for h, s in self.lines:
            if h > t:
                break
            m = re.search(r"^\[\s*(\d+\.\d+)\] ", s)
            if m:
                last = (h, float(m.group(1)))
        return None if last is None else last[1] + (t - last[0])


def split_boots(console, t_start, t_end):
    resets = [t for t, s in console if re.search(r"sysrq: Resetting|reboot: Restarting system", s)]
    starts = [t_start] + resets
    ends = resets + [t_end]
    return [Boot([(t, s) for t, s in console if a < t <= b], a, b) for a, b in zip(starts, ends)]


SECURE = [
    (r"EFI stub: UEFI Secure Boot is enabled", "the kernel's EFI stub did not see Secure Boot on"),
    (r"secureboot: Secure boot enabled", "the kernel did not report Secure Boot on"),
    (r"Kernel is locked down from EFI Secure Boot", "the kernel is not locked down"),
]


def install_machine(a):
    d = a.dir
    t_start = float(open(os.path.join(d, "t_start")).read())
    t_end = float(open(os.path.join(d, "t_end")).read())
    console = read_console(d)
    boots = split_boots(console, t_start, t_end)
    if not check(len(boots) == 3, f"install: {len(boots)} boots, not 3 (two installs, then the disk)"):
        boots += [Boot([], t_end, t_end)] * (3 - len(boots))
    bootif = "01-" + a.mac.replace(":", "-")
    planned = ["error: checksum mismatch", "success"]
    for i, b in enumerate(boots[:2]):
        label = f"install boot {i + 1}"
        for pattern, what in [
            (r"NBP filename is shimx64\.efi", "the firmware's PXE did not load shim"),
            (r"Fetching Netboot Image grubx64\.efi", "shim did not fetch GRUB from the network"),
            (r"^zelvo-test: GRUB from the network, \(tftp,192\.168\.77\.1\)/grub, installing$",
             "GRUB did not read /grub/grub.cfg from the TFTP server"),
            *SECURE,
            (r"Result: " + re.escape(planned[i]) + "$", f"no result line '{planned[i]}'"),
        ]:
            check(b.has(pattern), f"{label}: {what}")
    check(boots[0].has(r"Result: error") and not boots[0].has(r"zelvo-install: "),
          "install boot 1: the failed install ran the install script")
    # The client's own reboot after the error (-retry=false), by sysrq
    # under lockdown; after the success, the boot script's zelvo.after.
    check(boots[0].has(r"sysrq: Resetting"), "install boot 1: the client's sysrq reboot did not reset the machine")
    check(boots[1].has(r"^zelvo-install: lockdown: none \[integrity\] confidentiality$"),
          "install boot 2: the install script did not run under lockdown (integrity)")
    check(boots[1].has(r"zelvo-install: done$") and boots[1].has(r"zelvo_client: stages done; zelvo.after=reboot"),
          "install boot 2: the install did not finish")
    disk = boots[2]
    for pattern, what in [
        (r"^zelvo-test: GRUB from the disk, the kernel from \(hd0,gpt2\)$", "GRUB did not start from the disk"),
        *SECURE,
        (r"reboot: Power down", "the installed system did not power off"),
    ]:
        check(disk.has(pattern), f"the installed system: {what}")
    check(not disk.has(r"Start PXE|NBP filename"), "the installed system: the firmware booted from the network")
    marker = [s for _, s in disk.lines if s.startswith("ZELVO-INSTALLED-SYSTEM-UP")]
    expect = f"ZELVO-INSTALLED-SYSTEM-UP hostname=node-{bootif} firmware=uefi booted=uefi root=/dev/vda2 ext4"
    check(marker == [expect], f"the installed system said {marker}, not {expect!r}")
    check(not any("Waiting 1 minute" in s for _, s in console), "the client waited to retry")

    # What dnsmasq saw: the firmware's PXE request answered with shim, shim
    # and GRUB by TFTP, the boot server's name looked up.
    dnsmasq = open(os.path.join(d, "lan", "dnsmasq.log"), errors="replace").read()
    for pattern, what in [
        (r"vendor class: PXEClient:", "no DHCP request of the firmware's PXE"),
        (r"bootfile-name +shimx64\.efi$", "the DHCP answer did not name shim"),
        (r"sent /\S+/shimx64\.efi to ", "shim was not sent by TFTP"),
        (r"sent /\S+/grubx64\.efi to ", "GRUB was not sent by TFTP"),
        (r"sent /\S+/initrd\.img to ", "the installer image was not sent by TFTP"),
        (r"query\[A\] boot\.zelvo\.test from ", "no DNS lookup of the boot server"),
    ]:
        check(re.search(pattern, dnsmasq, re.M), f"dnsmasq: {what}")
    requests = [json.loads(line) for line in open(os.path.join(d, "requests.jsonl"))]
    http = [r for r in requests if r["method"] != "DNS"]
    posts = [(r["method"], r["path"]) for r in http if r["method"] == "POST"]
    check(posts == [("POST", "/action"), ("POST", "/report")] * 2, f"the client's POSTs were {posts}")
    check(all(r["mac"] == a.mac for r in http if not r["path"].startswith("/files/")), "a request named another MAC")
    # Per install (from its action on): the files are staged in no fixed
    # order, so the failed one may or may not have reached the script.
    installs = []
    for r in http:
        if (r["method"], r["path"]) == ("POST", "/action"):
            installs.append([])
        if installs:
            installs[-1].append(r)
    staged = [[r["method"] for r in i if r["path"] == "/files/install.sh"] for i in installs]
    check(len(staged) == 2 and staged[0] in ([], ["HEAD", "GET"]) and staged[1] == ["HEAD", "GET"],
          f"the install script was staged as {staged}")
    messages = []
    n = 1
    while os.path.exists(os.path.join(d, f"report-{n}.form")):
        form = urllib.parse.parse_qs(open(os.path.join(d, f"report-{n}.form")).read(), keep_blank_values=True)
        messages.append(form.get("message", [None])[0])
        n += 1
    check(messages == planned, f"the reports said {messages}, not {planned}")

    # Phases, on the guest's clock from the kernel on (the host's before).
    for i, b in enumerate(boots):
        name = f"secureboot.boot{i + 1}"
        t_grub = b.first(r"^zelvo-test: GRUB from")
        t_kernel = b.first(r"^\[\s*0\.0+\] Linux version")
        if i < 2:
            t_client = b.first(r"Parsing kernel parameters from")
            t_result = b.first(r" Result: ")
            marks = [("firmware_shim", b.start, t_grub, False), ("grub_tftp", t_grub, t_kernel, False),
                     ("kernel", t_kernel, b.first(r"Run /init as init process"), True),
                     ("initrd", b.first(r"Run /init as init process"), t_client, True),
                     ("stage2", t_client, t_result, True),
                     ("install", b.first(r"zelvo-install: disk "), b.first(r"zelvo-install: done"), True),
                     ("reboot", t_result, b.first(r"sysrq: Resetting|reboot: Restarting system"), False)]
        else:
            t_up = b.first(r"^ZELVO-INSTALLED-SYSTEM-UP")
            marks = [("firmware_shim", b.start, t_grub, False), ("grub", t_grub, t_kernel, False),
                     ("system", t_kernel, t_up, True), ("second_boot", b.start, t_up, False)]
        for mark, s, e, on_guest in marks:
            if s is None or e is None:
                print(f"phase {name}.{mark} -")
                continue
            g0, g1 = (b.guest(s), b.guest(e)) if on_guest else (None, None)
            span = g1 - g0 if g0 is not None and g1 is not None else e - s
            print(f"phase {name}.{mark} {span:.2f}")


def refused_machine(a):
    d = a.refused
    console = read_console(d)
    b = Boot(console, 0, float("inf"))
    check(b.has(r"^zelvo-test: GRUB from the network, \(tftp,192\.168\.77\.1\)/grub, unsigned kernel$"),
          "unsigned-kernel: GRUB did not read the grub.cfg for its MAC address")
    refusal = next((s for _, s in console if re.search(r"error: .*(signature|verif)", s, re.I)), None)
    check(refusal is not None, "unsigned-kernel: GRUB gave no refusal")
    check(b.has(r"^zelvo-test: GRUB could not start the kernel$"), "unsigned-kernel: GRUB went on to boot")
    check(not b.has(r"Linux version|EFI stub"), "unsigned-kernel: the kernel started")
    if refusal:
        print(f"unsigned-kernel: GRUB said: {refusal}")
    t_start = float(open(os.path.join(d, "t_start")).read())
    t = b.first(r"^zelvo-test: GRUB could not start")
    print(f"phase secureboot.refused {t - t_start:.2f}" if t else "phase secureboot.refused -")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", required=True)
    ap.add_argument("--refused", required=True)
    ap.add_argument("--mac", required=True)
    a = ap.parse_args()
    install_machine(a)
    refused_machine(a)
    for f in failures:
        print(f"secureboot-test: FAIL: {f}", file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
