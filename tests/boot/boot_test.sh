#!/bin/bash
# boot_test.sh PATH/TO/zelvo_client
#
# Boots Debian's kernel under qemu (software emulation, no network card) with
# a boot image built by Debian's initramfs-tools and our hook and boot
# script, plus a small boot server inside the guest (busybox httpd on the
# guest's loopback, tests/boot/guest). Two boots, each read back from the
# serial ports (ttyS0: console, ttyS1: the reports as the server stored
# them):
#   success: stage 1 (-add-kargs) and stage 2 (action by POST, a chain link
#            and a staged file with its sha256 by GET, two commands), both
#            reports stored, then the guest powers off;
#   failure: an action URL answered with 500, -retry=false: the result line,
#            the report, then the client's reboot through sysrq ends the VM;
#   tls, tls-virtio-rng, tls-rdrand (amd64): an HTTPS action URL whose
#            handshake fails, to time the first TLS handshake's wait for the
#            kernel's random pool without and with a source of entropy.
# Each boot prints its phase times from the guest's clock, one per line as
# "phase BOOT.PHASE SECONDS" (kernel to init, init to the client, each
# stage's client time from its start to its result line, the power-off or
# the reboot), so that a change in any of them shows in the log.
# Nothing on this host touches /proc/sysrq*: the host only runs qemu. The
# images are built in a temporary directory with a private configuration;
# /boot and /etc/initramfs-tools are left alone.
#
# Exits 0 on success, 1 on a failed check, 0 with "SKIP" when the tools
# cannot be installed. BOOT_TIMEOUT (seconds, default 120) bounds each boot.
# BOOT_ARCH=arm64 boots an arm64 client and kernel instead (arch.sh).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
client=$(realpath "${1:?usage: boot_test.sh PATH/TO/zelvo_client}")
boot_timeout=${BOOT_TIMEOUT:-120}
. "$here/lib.sh"
. "$here/arch.sh"

[ "$(id -u)" = 0 ] || skip "needs root (it builds boot images and runs the client in a chroot)"

need_tools "${boot_tools[@]}"
arch_setup
arch_kernel
[ -x "$client" ] || fail "$client is not an executable"

work=$(mktemp -d "${TMPDIR:-/tmp}/zelvo-boot.XXXXXX")
image=
# A failed run keeps its logs for a look (the images go).
trap 'status=$?; if [ $status = 0 ]; then rm -rf "$work"; else rm -rf "$image"; log "logs kept in $work"; fi' EXIT

# --- the install rule: the image gets the client as make install lays it out
log "make install PREFIX=/usr DESTDIR=..."
make -s -C "$top" -o build install BUILD="$(dirname "$client")" PREFIX=/usr \
	DESTDIR="$work/destdir" >"$work/install.log" 2>&1 || { cat "$work/install.log" >&2; fail "make install failed"; }
installed=$(cd "$work/destdir" && find . ! -type d | LC_ALL=C sort | tr '\n' ' ')
expected="./usr/bin/zelvo_validate ./usr/sbin/zelvo_client ./usr/share/zelvo-client/action.schema.json "
[ "$installed" = "$expected" ] || fail "make install laid out: $installed"
client=$work/destdir/usr/sbin/zelvo_client

# --- the image -------------------------------------------------------------
conf=$work/initramfs-tools
mkdir -p "$conf/hooks" "$conf/scripts/init-top" "$conf/scripts/init-premount" "$conf/conf.d"
cat >"$conf/initramfs.conf" <<'CONF'
MODULES=list
BUSYBOX=y
KEYMAP=n
COMPRESS=gzip
RUNSIZE=10%
FSTYPE=auto
CONF
for module in $image_modules; do echo "$module"; done >"$conf/modules"
echo 'ZELVO_CLIENT_OPTIONS=-retry=false' >"$conf/conf.d/zelvo_client"
cp "$top/boot/initramfs-tools/hooks/zelvo_client" "$here/guest/hooks/zelvo_test" "$conf/hooks/"
cp "$top/boot/initramfs-tools/scripts/init-premount/zelvo_client" \
	"$here/guest/scripts/init-premount/zelvo_test_finish" "$conf/scripts/init-premount/"
cp "$here/guest/scripts/init-top/zelvo_test_server" "$conf/scripts/init-top/"

image=$work/initrd.img
log "building the image for kernel $kver"
# The modules of a virtio RNG, for the HTTPS boot that has one (amd64).
test_modules=""
[ "$boot_arch" = amd64 ] && test_modules="virtio_pci virtio_rng"
if ! ZELVO_CLIENT=$client ZELVO_TEST_GUEST=$here/guest ZELVO_TEST_REPORTS_PORT=$reports_port \
	ZELVO_TEST_MODULES=$test_modules arch_image "$conf" "$image" "$work/mkinitramfs.log"; then
	cat "$work/mkinitramfs.log" >&2
	fail "mkinitramfs failed"
fi
grep -q "^I: zelvo_client: kernel $kver has no module 842; skipped" "$work/mkinitramfs.log" ||
	modinfo ${modroot:+-b "$modroot"} -k "$kver" 842 >/dev/null 2>&1 ||
	fail "the hook gave no note about the missing module 842"

lsinitramfs "$image" >"$work/contents"
expect_in_listing "$work/contents" usr/sbin/zelvo_client etc/ssl/certs/ca-certificates.crt \
	scripts/init-premount/zelvo_client
expect_libraries "$work/contents" "$client"
grep -q '/dummy\.ko' "$work/contents" || fail "the image lacks the module dummy"

# --- HTTPS with nothing but the image's files ----------------------------------
# The client in the unpacked image (chroot, empty environment) loads its
# action by POST and a chain link by GET and reports, all over HTTPS to a
# server on 127.0.0.1 whose test CA is added to the image's bundle. The run
# succeeds and so never asks for a reboot; /proc in the chroot is a plain
# directory besides.
root=$work/root
tls=$work/tls
mkdir -p "$root" "$tls"
(cd "$root" && unmkinitramfs "$image" .) || fail "unmkinitramfs failed"
[ -d "$root/main" ] && root=$root/main
[ -x "$root/usr/sbin/zelvo_client" ] || fail "the unpacked image lacks the client"
[ ! -e "$root/proc" ] || { [ -d "$root/proc" ] && [ -z "$(ls -A "$root/proc")" ]; } ||
	fail "the unpacked image's /proc is not an empty directory"
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$tls/ca.key" -out "$tls/ca.crt" -days 1 \
	-subj /CN=zelvo-boot-test-ca >/dev/null 2>&1 &&
	openssl req -newkey rsa:2048 -nodes -keyout "$tls/server.key" -out "$tls/server.csr" \
		-subj /CN=127.0.0.1 >/dev/null 2>&1 &&
	printf 'subjectAltName=IP:127.0.0.1\n' >"$tls/ext" &&
	openssl x509 -req -in "$tls/server.csr" -CA "$tls/ca.crt" -CAkey "$tls/ca.key" -CAcreateserial \
		-days 1 -extfile "$tls/ext" -out "$tls/server.crt" >/dev/null 2>&1 ||
	fail "could not make the test certificates"
cat "$tls/ca.crt" >>"$root/etc/ssl/certs/ca-certificates.crt"
mkdir -m 1777 "$root/tmp" # as init makes it at boot
python3 "$here/https_server.py" "$tls" &
server_pid=$!
for _ in $(seq 100); do [ -s "$tls/port" ] && break; sleep 0.1; done
[ -s "$tls/port" ] || { kill "$server_pid"; fail "the HTTPS test server did not start"; }
port=$(cat "$tls/port")
echo "zelvo.stage2=https://127.0.0.1:$port/action zelvo.report=https://127.0.0.1:$port/report" >"$root/cmdline"
status=0
arch_in_root "$root"
env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin timeout -k 5 60 chroot "$root" \
	"${in_root[@]}" /usr/sbin/zelvo_client -cmdline /cmdline -retry=false >"$work/https.out" 2>"$work/https.err" || status=$?
kill "$server_pid" 2>/dev/null || true
wait "$server_pid" 2>/dev/null || true
[ "$status" = 0 ] && grep -q 'Result: success$' "$work/https.err" || {
	cat "$work/https.err" >&2
	fail "HTTPS from inside the image: status $status"
}
grep -q '%22via%22%3A+%22https%22.*&message=success$' "$tls/report" ||
	fail "HTTPS from inside the image: the report is $(head -c 300 "$tls/report")"
rm -rf "$work/root"

# --- the boots -------------------------------------------------------------
# boot NAME APPEND [QEMU-ARG...]: boots once; leaves NAME.console (NAME.log
# without CRs) and NAME.reports.
boot() {
	local name=$1 append=$2 status=0 start=$SECONDS
	shift 2
	log "booting: $name"
	arch_qemu "$name"
	timeout -k 5 "$boot_timeout" "${qemu_cmd[@]}" -m 512 -smp 1 \
		-no-reboot -nic none -display none -monitor none -nodefaults \
		-kernel "$vmlinuz" -initrd "$image" -append "$append" "$@" || status=$?
	log "$name: qemu ended after $((SECONDS - start))s with status $status"
	tr -d '\r' <"$work/$name.console" >"$work/$name.log"
	if [ "$status" = 124 ] || [ "$status" = 137 ]; then
		tail -n 40 "$work/$name.log" >&2
		fail "$name: the VM did not end within ${boot_timeout}s"
	fi
	[ "$status" = 0 ] || { tail -n 40 "$work/$name.log" >&2; fail "$name: qemu exited with status $status"; }
}

# phases NAME: prints the phase times of boot NAME, one per line as
# "phase NAME.PHASE SECONDS", from the guest's clock: the kernel's times of
# the marks that the test's guest scripts log (init, each stage's start and
# result line, the end of the stages) and of the kernel's last line (the
# power-off or the client's reboot). The kernel's clock starts after the
# firmware, which qemu's direct kernel boot keeps short: it has no phase.
phases() {
	awk -v boot="$1" '
		function at(line) { return substr(line, 2, index(line, "]") - 2) + 0 }
		function phase(name, from, to) {
			if ((from in t) && (to in t)) printf "phase %s.%s %.3f\n", boot, name, t[to] - t[from]
		}
		/^\[ *[0-9]+\.[0-9]+\] zelvo-test: mark / { t[$NF] = at($0) }
		/^\[ *[0-9]+\.[0-9]+\] (reboot: Power down|sysrq: Resetting)/ { t["end"] = at($0) }
		END {
			t["kernel-start"] = 0
			phase("kernel", "kernel-start", "init")
			phase("init-to-client", "init", ("stage1-start" in t) ? "stage1-start" : "stage2-start")
			phase("stage1", "stage1-start", "stage1-result")
			phase("stage1-to-stage2", "stage1-result", "stage2-start")
			phase("stage2", "stage2-start", "stage2-result")
			if ("stages-done" in t) phase("poweroff", "stages-done", "end")
			else phase("reboot", "stage2-result", "end")
		}' "$work/$1.log" | tee "$work/$1.phases"
	grep -q "^phase $1\.kernel " "$work/$1.phases" || fail "$1: no phase times on the console"
}

# report FILE N: the body of the N-th report that the guest's server stored.
report() {
	awk -v n="$2" '
		$0 ~ "^ZELVO-REPORT " n " " { on = 1; next }
		on && /^ZELVO-REPORT-END$/ { exit }
		on { printf "%s%s", sep, $0; sep = "\n" }' "$1"
}

server=http://127.0.0.1:8080
base="console=$console panic=1 quiet zelvo.report=$server/cgi-bin/report"

# 1. success
boot success "$base zelvo.test=success zelvo.stage1=$server/cgi-bin/stage1 zelvo.stage2=$server/cgi-bin/action"
phases success
# The first request of a boot must not wait for the kernel's entropy pool
# (qemu's default processor has no hardware generator): about 1 s if it does.
awk '$2 == "success.stage1" && $3 > 0.15 { exit 1 }' "$work/success.phases" ||
	log "NOTE: stage 1 took $(awk '$2 == "success.stage1" { print $3 }' "$work/success.phases") s, more than 0.15 s"
L=$work/success.log
expect_line "$L" "map[console:$console ${firmware_karg_map}panic:1 quiet: zelvo.hostname:guest-01 zelvo.report:$server/cgi-bin/report zelvo.stage1:$server/cgi-bin/stage1 zelvo.stage2:$server/cgi-bin/action zelvo.test:success]"
expect_line "$L" 'zelvo payload ok'
expect_line "$L" 'stage 2 saw stage 1 for success'
[ "$(grep -c '^[0-9/]* [0-9:]* Result: success$' "$L")" = 2 ] || fail "success: expected two lines 'Result: success'"
expect_line "$L" 'zelvo-test: stages done, reports stored: 2'
grep -q 'reboot: Power down' "$L" || fail "success: the guest did not power off"
! grep -q 'sysrq: Resetting' "$L" || fail "success: the client rebooted the guest"
grep -q "^ZELVO-REPORT 1 POST [0-9]* application/x-www-form-urlencoded$" "$work/success.reports" ||
	fail "success: the stage 1 report was not a form POST"
report "$work/success.reports" 1 | grep -q '&message=success$' || fail "success: stage 1 report is not a success"
report "$work/success.reports" 2 >"$work/success.report2"
body=$(cat "$work/success.report2")
[[ $body == "debug.config=%7B%0A++++%22kargs%22%3A+%7B%0A++++++++%22"* ]] || fail "success: report 2 begins with ${body:0:60}"
[[ $body == *"&message=success" ]] || fail "success: report 2 ends with ${body: -40}"
# The staged file's name is random; everything else is fixed.
{ url_decode "${body#debug.config=}" && echo; } | sed 's#"/tmp/[^"]*"#"TMPFILE"#g' >"$work/success.config"
cat >"$work/success.config.expected" <<JSON
{
    "kargs": {
        "console": "$console",
${firmware_karg_json}        "panic": "1",
        "quiet": "",
        "zelvo.report": "$server/cgi-bin/report",
        "zelvo.stage1": "$server/cgi-bin/stage1",
        "zelvo.stage2": "$server/cgi-bin/action",
        "zelvo.test": "success"
    },
    "v1": {
        "vars": {
            "who": "success"
        },
        "files": {
            "payload": {
                "name": "TMPFILE",
                "sha256": "$(sha256sum "$here/guest/www/payload.txt" | cut -d' ' -f1)",
                "url": "$server/payload.txt"
            }
        },
        "commands": [
            [
                "cat",
                "TMPFILE"
            ],
            [
                "sh",
                "-c",
                "grep -q zelvo.hostname:guest-01 /run/zelvo_client/stage1.out \u0026\u0026 echo stage 2 saw stage 1 for success"
            ]
        ]
    }
}&message=success
JSON
diff -u "$work/success.config.expected" "$work/success.config" || fail "success: report 2 differs"

# 2. failure: the reboot ends the VM
boot failure "$base zelvo.stage2=$server/cgi-bin/fail"
phases failure
L=$work/failure.log
expect_line "$L" "Result: error: Bad status code: got 500, expected 200 code" suffix
! grep -q 'Waiting 1 minute' "$L" || fail "failure: the client waited for a retry"
grep -q 'sysrq: Resetting' "$L" || { tail -n 20 "$L" >&2; fail "failure: the VM did not end by the client's reboot"; }
! grep -q 'zelvo-test: stages done' "$L" || fail "failure: the boot went on after the failed stage"
expected='debug.config=%7B%0A++++%22kargs%22%3A+%7B%0A++++++++%22console%22%3A+%22'$console'%22%2C%0A'$firmware_karg_form'++++++++%22panic%22%3A+%221%22%2C%0A++++++++%22quiet%22%3A+%22%22%2C%0A++++++++%22zelvo.report%22%3A+%22http%3A%2F%2F127.0.0.1%3A8080%2Fcgi-bin%2Freport%22%2C%0A++++++++%22zelvo.stage2%22%3A+%22http%3A%2F%2F127.0.0.1%3A8080%2Fcgi-bin%2Ffail%22%0A++++%7D%0A%7D&message=error%3A+Bad+status+code%3A+got+500%2C+expected+200+code'
got=$(report "$work/failure.reports" 1)
[ "$got" = "$expected" ] || fail "failure: the report differs:
expected: $expected
got:      $got"
grep -q "^ZELVO-REPORT 1 POST ${#expected} application/x-www-form-urlencoded$" "$work/failure.reports" ||
	fail "failure: the report's request line: $(head -n1 "$work/failure.reports")"

# 3. HTTPS in early boot: what the first TLS handshake waits for. The guest's
# second server (127.0.0.1:8443) speaks plain HTTP, so the handshake fails
# once the client has sent its hello, the first moment OpenSSL needs the
# kernel's random bytes; the stage's time shows the wait for the kernel's
# pool: with qemu's default processor (no RDRAND), with a virtio RNG, and
# with RDRAND trusted (random.trust_cpu=on).
if [ "$boot_arch" = amd64 ]; then
	tls_base="$base zelvo.stage2=https://127.0.0.1:8443/action"
	for variant in tls tls-virtio-rng tls-rdrand; do
		case $variant in
		tls) boot "$variant" "$tls_base" ;;
		tls-virtio-rng) boot "$variant" "$tls_base" -device virtio-rng-pci ;;
		tls-rdrand) boot "$variant" "$tls_base random.trust_cpu=on" -cpu qemu64,+rdrand ;;
		esac
		phases "$variant"
		grep -q ' Result: error: ' "$work/$variant.log" || fail "$variant: no line 'Result: error: ...'"
		log "$variant: $(grep -o 'Result: error: .*' "$work/$variant.log" | head -n 1)"
		grep -q 'sysrq: Resetting' "$work/$variant.log" || fail "$variant: the VM did not end by the client's reboot"
	done
fi

log "PASS: every boot"
