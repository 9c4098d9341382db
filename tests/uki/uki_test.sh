#!/bin/bash
# uki_test.sh PATH/TO/zelvo_client
#
# Builds a signed unified kernel image with boot/uki/uki.sh (Debian's
# kernel, an initramfs-tools image with our hook, the client and the test's
# in-guest boot server from tests/boot/guest) and boots it under qemu with
# OVMF in Secure Boot mode: by the firmware's own UEFI HTTP boot (the image's
# URL in dnsmasq's DHCP answer to the vendor class HTTPClient, the image from
# an HTTP server on the test's LAN, tests/netboot/lan.sh) and from a FAT
# disk; the firmware checks the signature either way. The db key is the test key pair that
# Debian's ovmf ships with variables that hold it (the "snakeoil" key,
# never trusted anywhere else). Checks:
#   signed:    sbverify accepts the image with the db certificate and the
#              image has the stub's sections .osrel .cmdline .linux .initrd;
#   boot:      (HTTP boot) dnsmasq answered the firmware's HTTPClient
#              request with the image's URL, the firmware fetched it, the
#              kernel reports Secure Boot on and lockdown,
#              the client runs both stages against the guest's boot server
#              and both reports are stored, then the guest powers off;
#   tampered:  (HTTP boot) the same image with one byte of its kernel
#              changed is refused by the firmware (Access Denied), the
#              kernel never starts;
#   disk:      the signed image starts from a FAT disk as well;
#   other-key: (disk) the same image signed by a throwaway key that is not in
#              db is refused.
# Prints "phase NAME SECONDS" per step and "uki-test: PASS: ..." per check.
# The test runs in a network namespace of its own that holds only a
# loopback (and a mount namespace, where /etc/resolv.conf names that
# loopback) and what the LAN adds there: a bridge with 192.168.77.1, a tap
# device for qemu and dnsmasq (DHCP, nothing else) bound to the bridge, the
# HTTP server on the bridge's address. The client's boot server is on the
# guest's own loopback.
# Nothing on this host touches /proc/sysrq*: the host only runs qemu.
# UKI_TIMEOUT (seconds, default 180) bounds the good boot; a refused image
# is given UKI_REFUSE_TIMEOUT (default 60).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
guest=$top/tests/boot/guest
client=$(realpath "${1:?usage: uki_test.sh PATH/TO/zelvo_client}")
boot_timeout=${UKI_TIMEOUT:-180}
refuse_timeout=${UKI_REFUSE_TIMEOUT:-60}
TEST_NAME=uki-test
. "$top/tests/boot/lib.sh"

[ "$(id -u)" = 0 ] || skip "needs root (it builds a boot image)"
if [ -z "${ZELVO_UKI_TEST_NS:-}" ]; then
	command -v unshare >/dev/null || skip "no unshare (util-linux)"
	ZELVO_UKI_TEST_NS=1 exec unshare --net --mount -- bash "$0" "$@"
fi
mount --make-rprivate / || fail "could not make the mounts private"
ip link set lo up || fail "could not bring up the namespace's loopback"
[ "$(ip -o link show | wc -l)" = 1 ] || fail "the test's network namespace holds more than a loopback"
echo 'nameserver 127.0.0.1' >"${TMPDIR:-/tmp}/zelvo-uki-resolv.$$"
mount --bind "${TMPDIR:-/tmp}/zelvo-uki-resolv.$$" /etc/resolv.conf ||
	fail "could not put the namespace's resolv.conf over /etc/resolv.conf"
rm -f "${TMPDIR:-/tmp}/zelvo-uki-resolv.$$"
need_tools ip:iproute2 dnsmasq:dnsmasq-base python3:python3 qemu-system-x86_64:qemu-system-x86 mkinitramfs:initramfs-tools busybox:busybox-static \
	objcopy:binutils sbsign:sbsigntool sbverify:sbsigntool mkfs.vfat:dosfstools mcopy:mtools \
	openssl:openssl
ovmf=/usr/share/OVMF
need_files "$ovmf/OVMF_CODE_4M.snakeoil.fd:ovmf" "$ovmf/OVMF_VARS_4M.snakeoil.fd:ovmf" \
	/usr/share/ovmf/PkKek-1-snakeoil.key:ovmf /usr/lib/systemd/boot/efi/linuxx64.efi.stub:systemd-boot-efi
kver=$(debian_kernel) || skip "no Debian kernel (linux-image-amd64) could be installed"
[ -x "$client" ] || fail "$client is not an executable"

work=$(mktemp -d "${TMPDIR:-/tmp}/zelvo-uki-test.XXXXXX")
server_pid=
trap 'status=$?; [ -z "$server_pid" ] || kill "$server_pid" 2>/dev/null
if [ $status = 0 ]; then rm -rf "$work"; else rm -rf "$work"/*.efi "$work"/*.img "$work/www"; log "logs kept in $work"; fi' EXIT

# phase NAME START: prints the seconds since START (from $EPOCHREALTIME).
phase() { awk -v n="$1" -v a="$2" -v b="$EPOCHREALTIME" 'BEGIN { printf "phase %s %.3f\n", n, b - a }'; }
pass() { log "PASS: $*"; }

# KVM where it works with System Management Mode (which Secure Boot's
# variable store needs), else software emulation.
accel=tcg
if [ -r /dev/kvm ] && [ -w /dev/kvm ] && echo quit | timeout 10 qemu-system-x86_64 -accel kvm \
	-machine q35,smm=on -nodefaults -display none -monitor stdio -S >/dev/null 2>&1; then
	accel=kvm
fi
log "accelerator: $accel"

# --- keys: the db key in the clear for sbsign, and one that db lacks ----------
openssl rsa -in /usr/share/ovmf/PkKek-1-snakeoil.key -passin pass:snakeoil -out "$work/db.key" 2>/dev/null ||
	fail "could not read Debian's test key"
cp /usr/share/ovmf/PkKek-1-snakeoil.pem "$work/db.crt"
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/other.key" -out "$work/other.crt" -days 1 \
	-subj /CN=zelvo-uki-test-not-enrolled >/dev/null 2>&1 || fail "could not make the throwaway key"

# --- the image ------------------------------------------------------------------
conf=$work/conf
mkdir -p "$conf/hooks" "$conf/scripts/init-top" "$conf/scripts/init-premount" "$conf/conf.d"
echo 'ZELVO_CLIENT_OPTIONS=-retry=false' >"$conf/conf.d/zelvo_client"
cp "$guest/hooks/zelvo_test" "$conf/hooks/"
cp "$guest/scripts/init-top/zelvo_test_server" "$conf/scripts/init-top/"
cp "$guest/scripts/init-premount/zelvo_test_finish" "$conf/scripts/init-premount/"
server=http://127.0.0.1:8080
cmdline="console=ttyS0 panic=1 zelvo.report=$server/cgi-bin/report zelvo.test=success zelvo.stage1=$server/cgi-bin/stage1 zelvo.stage2=$server/cgi-bin/action"
t=$EPOCHREALTIME
ZELVO_TEST_GUEST=$guest ZELVO_TEST_REPORTS_PORT=/dev/ttyS1 bash "$top/boot/uki/uki.sh" \
	--key "$work/db.key" --cert "$work/db.crt" --cmdline "$cmdline" --out "$work/zelvo.efi" \
	--kernel "/boot/vmlinuz-$kver" --client "$client" --conf "$conf" --modules list >"$work/uki.log" 2>&1 ||
	{
		cat "$work/uki.log" >&2
		fail "uki.sh failed"
	}
phase build "$t"
[ ! -e "$work/zelvo.efi.partial" ] || fail "uki.sh left its partial image behind"

# --- signed: the signature and the sections --------------------------------------
sbverify --cert "$work/db.crt" "$work/zelvo.efi" >"$work/sbverify.log" 2>&1 ||
	{
		cat "$work/sbverify.log" >&2
		fail "sbverify refused the image"
	}
! sbverify --cert "$work/other.crt" "$work/zelvo.efi" >/dev/null 2>&1 ||
	fail "sbverify took the image for one signed by another key"
objdump -h "$work/zelvo.efi" >"$work/sections"
for s in .osrel .cmdline .linux .initrd; do
	grep -q " $s " "$work/sections" || fail "the image has no section $s"
done
objcopy -O binary --only-section=.cmdline "$work/zelvo.efi" "$work/cmdline.out"
[ "$(cat "$work/cmdline.out")" = "$cmdline" ] || fail "the image's command line is: $(cat "$work/cmdline.out")"
objcopy -O binary --only-section=.linux "$work/zelvo.efi" "$work/linux.out"
cmp -s "$work/linux.out" "/boot/vmlinuz-$kver" || fail "the image's .linux is not the kernel"
pass "signed: sbverify accepts the db key's signature, not another key's; sections .osrel .cmdline .linux .initrd"

# An operator's image goes in as it is.
objcopy -O binary --only-section=.initrd "$work/zelvo.efi" "$work/initrd.out"
bash "$top/boot/uki/uki.sh" --key "$work/db.key" --cert "$work/db.crt" --cmdline "$cmdline" \
	--out "$work/given.efi" --kernel "/boot/vmlinuz-$kver" --initrd "$work/initrd.out" >"$work/given.log" 2>&1 ||
	{
		cat "$work/given.log" >&2
		fail "uki.sh failed with a given boot image"
	}
objcopy -O binary --only-section=.initrd "$work/given.efi" "$work/initrd.given"
cmp -s "$work/initrd.out" "$work/initrd.given" || fail "the given boot image is not the image's .initrd"
rm -f "$work/given.efi" "$work/initrd.out" "$work/initrd.given"

# Refusals: each ends with a message and leaves no image behind.
while IFS='|' read -r what args; do
	eval "set -- $args"
	rm -f "$work/bad.efi"
	if bash "$top/boot/uki/uki.sh" "$@" --out "$work/bad.efi" --kernel "/boot/vmlinuz-$kver" \
		--initrd "$work/db.crt" >"$work/bad.log" 2>&1; then
		fail "uki.sh accepted $what"
	fi
	grep -q '^uki: ' "$work/bad.log" || fail "uki.sh gave no message for $what"
	[ ! -e "$work/bad.efi" ] && [ ! -e "$work/bad.efi.partial" ] || fail "uki.sh left an image for $what"
done <<CASES
no key|--cert "$work/db.crt" --cmdline x
no command line|--key "$work/db.key" --cert "$work/db.crt"
a key that is not the certificate's|--key "$work/other.key" --cert "$work/db.crt" --cmdline x
a certificate that is no PEM file|--key "$work/db.key" --cert "$work/sections" --cmdline x
CASES
pass "uki.sh: an operator's boot image goes in unchanged; bad settings end with a message and no file"

# --- boots --------------------------------------------------------------------
# boot NAME EFI TIMEOUT [UNTIL]: boots EFI with Secure Boot on, until qemu
# ends, TIMEOUT seconds pass or the console shows the text UNTIL; by UEFI
# HTTP boot when $via is http, else as \EFI\BOOT\BOOTX64.EFI from a FAT
# disk. Leaves NAME.log (console, no CRs or escape sequences),
# NAME.reports, and sets boot_status (124 when the time ran out, 0 when
# UNTIL was seen).
boot() {
	local name=$1 efi=$2 limit=$3 until=${4:-} t=$EPOCHREALTIME pid n media
	local disk=$work/$name.img
	if [ "$via" = http ]; then
		cp "$efi" "$work/www/zelvo.efi"
		lan_check
		media=(-netdev tap,id=net0,ifname=zuki0,script=no,downscript=no
			-device virtio-net-pci,netdev=net0,romfile=
			# The firmware's PXE (TFTP) entries would come first and wait
			# for answers that never come: HTTP boot only.
			-fw_cfg name=opt/org.tianocore/IPv4PXESupport,string=n
			-fw_cfg name=opt/org.tianocore/IPv6PXESupport,string=n)
	else
		mkfs.vfat -C -n ZELVO "$disk" $((($(stat -c %s "$efi") / 1024) + 4096)) >/dev/null
		mmd -i "$disk" ::/EFI ::/EFI/BOOT
		mcopy -i "$disk" "$efi" ::/EFI/BOOT/BOOTX64.EFI
		media=(-nic none -drive "if=none,id=esp,format=raw,file=$disk" -device virtio-blk-pci,drive=esp)
	fi
	cp "$ovmf/OVMF_VARS_4M.snakeoil.fd" "$work/$name.vars"
	: >"$work/$name.console"
	timeout -k 5 "$limit" qemu-system-x86_64 -accel "$accel" -machine q35,smm=on -m 1024 -smp 1 \
		-global driver=cfi.pflash01,property=secure,value=on \
		-drive "if=pflash,format=raw,unit=0,readonly=on,file=$ovmf/OVMF_CODE_4M.snakeoil.fd" \
		-drive "if=pflash,format=raw,unit=1,file=$work/$name.vars" "${media[@]}" \
		-no-reboot -display none -monitor none -nodefaults \
		-serial "file:$work/$name.console" -serial "file:$work/$name.reports" 2>"$work/$name.qemu" &
	pid=$!
	if [ -n "$until" ]; then
		for ((n = 0; n < limit * 5; n++)); do
			grep -q "$until" "$work/$name.console" && break
			kill -0 "$pid" 2>/dev/null || break
			sleep 0.2
		done
		# Stops our timeout and with it the qemu it runs.
		grep -q "$until" "$work/$name.console" && kill "$pid" 2>/dev/null
	fi
	boot_status=0
	wait "$pid" || boot_status=$?
	[ -z "$until" ] || ! grep -q "$until" "$work/$name.console" || boot_status=0
	rm -f "$disk" "$work/www/zelvo.efi"
	tr -d '\r' <"$work/$name.console" | sed 's/\x1b\[[0-9;]*[A-Za-z]//g' >"$work/$name.log"
	phase "boot-$name" "$t"
}

# The LAN: dnsmasq answers the firmware's DHCP request for HTTP boot
# (vendor class HTTPClient) with the image's URL on the HTTP server of the
# test, which listens on the bridge's address.
. "$top/tests/netboot/lan.sh"
mkdir "$work/www" "$work/lan"
url=http://$LAN_V4:8080/zelvo.efi
lan_up "$work/lan" --v4 --http-boot "$url" --tap zuki0
# lan_up took the EXIT trap: this one ends the LAN too.
trap 'status=$?; [ -z "$server_pid" ] || kill "$server_pid" 2>/dev/null; lan_down
if [ $status = 0 ]; then rm -rf "$work"; else rm -rf "$work"/*.efi "$work"/*.img "$work/www"; log "logs kept in $work"; fi' EXIT
python3 "$here/http_server.py" "$work/www" "$work/http.port" "$LAN_V4" 8080 2>"$work/http.log" &
server_pid=$!
for _ in $(seq 100); do [ -s "$work/http.port" ] && break; sleep 0.1; done
[ -s "$work/http.port" ] || fail "the HTTP server did not start"

via=http
boot good "$work/zelvo.efi" "$boot_timeout"
L=$work/good.log
[ "$boot_status" = 0 ] || {
	tail -n 40 "$L" >&2
	fail "good: qemu ended with status $boot_status (124: not within ${boot_timeout}s)"
}
grep -q 'Start HTTP Boot over IPv4' "$L" && grep -q '"GET /zelvo.efi HTTP/1.1" 200' "$work/http.log" ||
	fail "good: the firmware did not fetch the image by HTTP boot"
grep -q "vendor class: HTTPClient" "$work/lan/dnsmasq.log" || fail "good: dnsmasq saw no DHCP request for HTTP boot"
grep -q "option: 67 bootfile-name  *$url\$" "$work/lan/dnsmasq.log" || fail "good: dnsmasq did not answer with the image's URL"
grep -q 'secureboot: Secure boot enabled' "$L" || fail "good: the kernel did not report Secure Boot on"
grep -q 'Kernel is locked down from EFI Secure Boot;' "$L" || fail "good: the kernel is not locked down"
pass "boot: UEFI HTTP boot from dnsmasq's DHCP answer; the kernel reports Secure Boot enabled and lockdown"
[ "$(grep -c ' Result: success$' "$L")" = 2 ] || {
	tail -n 40 "$L" >&2
	fail "good: expected two lines 'Result: success'"
}
expect_line "$L" 'zelvo payload ok'
expect_line "$L" 'stage 2 saw stage 1 for success'
expect_line "$L" 'zelvo-test: stages done, reports stored: 2'
grep -q "^ZELVO-REPORT 2 POST [0-9]* application/x-www-form-urlencoded$" "$work/good.reports" ||
	fail "good: no second report on the reports port"
grep -q '&message=success$' "$work/good.reports" || fail "good: the reports are not successes"
grep -q 'reboot: Power down' "$L" || fail "good: the guest did not power off"
pass "boot: the client ran both stages against the boot server and reported"

# refused NAME EFI: the firmware refuses EFI and the kernel never starts.
refused() {
	boot "$1" "$2" "$refuse_timeout" 'Access Denied'
	grep -q 'Access Denied' "$work/$1.log" || {
		tail -n 20 "$work/$1.log" >&2
		fail "$1: no refusal by the firmware on the console within ${refuse_timeout}s"
	}
	log "$1: $(grep -m1 'Access Denied' "$work/$1.log")"
	! grep -q -e 'Linux version' -e 'EFI stub' "$work/$1.log" || fail "$1: the kernel started"
}

# One byte in the middle of the kernel's section.
cp "$work/zelvo.efi" "$work/tampered.efi"
offset=$(while read -r _ name size _ _ off _; do
	[ "$name" != .linux ] || echo $((0x$off + 0x$size / 2))
done <"$work/sections")
byte=$(od -An -tu1 -j "$offset" -N1 "$work/tampered.efi" | tr -d ' ')
printf "$(printf '\\%03o' $(((byte + 1) % 256)))" |
	dd of="$work/tampered.efi" bs=1 seek="$offset" conv=notrunc status=none
cmp -s "$work/zelvo.efi" "$work/tampered.efi" && fail "the tampered image is unchanged"
refused tampered "$work/tampered.efi"
pass "tampered: one byte changed in the kernel, the firmware refuses the image it fetched by HTTP"

cp "$work/zelvo.efi" "$work/unsigned.efi"
sbattach --remove "$work/unsigned.efi" >/dev/null 2>&1 || fail "could not remove the image's signature"
sbsign --key "$work/other.key" --cert "$work/other.crt" --output "$work/other.efi" "$work/unsigned.efi" \
	>/dev/null 2>&1 || fail "could not sign with the throwaway key"
via=disk
boot disk "$work/zelvo.efi" "$boot_timeout" 'EFI stub: UEFI Secure Boot is enabled'
grep -q 'EFI stub: UEFI Secure Boot is enabled' "$work/disk.log" || fail "disk: the signed image did not start"
pass "disk: the signed image starts from a FAT disk"
refused other-key "$work/other.efi"
pass "other-key: signed by a key that db lacks, the firmware refuses the image"
log "PASS: every check"
