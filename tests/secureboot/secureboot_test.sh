#!/bin/bash
# secureboot_test.sh PATH/TO/zelvo-client_VERSION_amd64.deb
#
# The network install under Secure Boot with the distribution's signed
# chain, under qemu (software emulation):
#   - the firmware: OVMF with Secure Boot on and Microsoft's keys enrolled
#     (Debian's OVMF_CODE_4M.ms.fd and OVMF_VARS_4M.ms.fd);
#   - the chain: Debian's shim (shim-signed, signed by Microsoft's UEFI CA),
#     fetched by the firmware's own PXE, told by dnsmasq's DHCP answer to
#     its vendor class PXEClient, over dnsmasq's TFTP; shim fetches Debian's
#     signed network GRUB (grub-efi-amd64-signed's grubnetx64.efi, as
#     grubx64.efi beside it), which reads /grub/grub.cfg from the TFTP
#     server and loads Debian's kernel (signed by Debian's key, which shim
#     holds) and our installer image: initramfs-tools' image from a Debian
#     root made with debootstrap (debian_root.sh, cached), the package
#     installed in it with apt. The image itself is not signed; GRUB loads
#     it unchecked;
#   - the install: the client under a kernel in lockdown; the first install
#     names a wrong sha256 (the error report, then the client's sysrq
#     reboot under lockdown), the second installs shim, GRUB (grubx64.efi)
#     and a grub.cfg at the removable-media path of the disk's EFI system
#     partition (tests/netboot/install.sh), reports and reboots;
#   - the installed system boots from its disk through shim and GRUB with
#     Secure Boot on, and says so;
#   - unsigned-kernel: a machine whose grub.cfg names the same kernel with
#     its signature removed: GRUB refuses it, the kernel never starts.
# The .deb files of shim-signed and grub-efi-amd64-signed come from apt
# (apt-get download) and are kept in NETBOOT_CACHE/secureboot (default
# /var/cache/zelvo-netboot). Each machine runs in a network and mount
# namespace of its own that holds only a loopback and the test's LAN
# (tests/netboot/lan.sh: a bridge, qemu's tap device, dnsmasq as DHCP,
# TFTP and DNS server, where the boot server's name is the bridge's
# address), with the boot server (tests/netboot/boot_server.py, HTTP on
# the bridge's address); /etc/resolv.conf there names the loopback. Nothing
# on this host touches /proc/sysrq* or its EFI variables: the host only
# runs qemu, with a copy of the firmware's variables.
# Prints "phase NAME SECONDS" (the guest's clock where the kernel stamps
# its lines) and "secureboot-test: PASS: NAME: ..." per scenario.
# SECUREBOOT_TIMEOUT (seconds, default 900) bounds the install machine;
# logs are kept in the work directory when a check fails.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
netboot=$top/tests/netboot
TEST_NAME=secureboot-test
. "$top/tests/boot/lib.sh"

name=boot.zelvo.test
mac=52:54:00:12:34:56
refused_mac=52:54:00:12:34:57
timeout_s=${SECUREBOOT_TIMEOUT:-900}
refuse_timeout=${SECUREBOOT_REFUSE_TIMEOUT:-180}
ovmf_code=/usr/share/OVMF/OVMF_CODE_4M.ms.fd
ovmf_vars=/usr/share/OVMF/OVMF_VARS_4M.ms.fd

# --- inside the network namespace ----------------------------------------------------
# inside MACHINE DIR: the boot server (for the install) and qemu.
inside() {
	local machine=$1 dir=$2 server_pid="" qemu_pid limit=$timeout_s m=$mac errors once=()
	echo "nameserver 127.0.0.1" >"$dir/resolv.conf"
	mount --bind "$dir/resolv.conf" /etc/resolv.conf
	. "$netboot/lan.sh"
	mkdir -p "$dir/lan"
	lan_up "$dir/lan" --v4 --tftp-root "$work/tftp" --pxe-file shimx64.efi --host "$name=$LAN_V4" --tap zsb0
	if [ "$machine" = install ]; then
		python3 "$netboot/boot_server.py" --www "$work/www" --log "$dir" --firmware uefi --name "$name" \
			--listen "$LAN_V4" --fail-first 2>"$dir/server.err" &
		server_pid=$!
		for _ in $(seq 100); do [ -s "$dir/ready" ] && break; sleep 0.1; done
		[ -s "$dir/ready" ] || { kill "$server_pid"; cat "$dir/server.err" >&2; fail "the boot server did not start"; }
	else
		# A kernel that started anyway ends the run with its panic.
		m=$refused_mac limit=$refuse_timeout once=(-no-reboot)
		: >"$dir/requests.jsonl"
	fi
	cp "$ovmf_vars" "$dir/vars.fd"
	lan_check
	date +%s.%N >"$dir/t_start"
	{
		st=0
		# The disk first: blank, the firmware goes on to the network card;
		# once installed, it starts shim from the disk. PXE over IPv6 is
		# off: the LAN has none, and the firmware would wait for it.
		timeout -k 5 "$limit" qemu-system-x86_64 -accel tcg -machine q35,smm=on -m 1024 -smp 1 \
			-global driver=cfi.pflash01,property=secure,value=on \
			-drive "if=pflash,format=raw,unit=0,readonly=on,file=$ovmf_code" \
			-drive "if=pflash,format=raw,unit=1,file=$dir/vars.fd" \
			-netdev tap,id=n0,ifname=zsb0,script=no,downscript=no \
			-device "virtio-net-pci,netdev=n0,mac=$m,romfile=,bootindex=2" \
			-fw_cfg name=opt/org.tianocore/IPv6PXESupport,string=n \
			-drive "file=$dir/disk.raw,format=raw,if=none,id=d0" -device virtio-blk-pci,drive=d0,bootindex=1 \
			-device virtio-rng-pci "${once[@]}" -nodefaults -display none -monitor none -serial stdio \
			-pidfile "$dir/qemu.pid" </dev/null 2>"$dir/qemu.err" || st=$?
		echo "$st" >"$dir/qemu.status"
	} | python3 "$netboot/console.py" "$dir/console.log" &
	qemu_pid=$!
	# One failed install is planned; a machine that fails again would
	# install again and again.
	while kill -0 "$qemu_pid" 2>/dev/null; do
		errors=$(grep -c '"note": "report [0-9]*: error' "$dir/requests.jsonl" 2>/dev/null || true)
		if [ "${errors:-0}" -gt 1 ]; then
			log "$machine: an unplanned error report; stopping qemu"
			sleep 2
			kill "$(cat "$dir/qemu.pid")" 2>/dev/null || true
			break
		fi
		sleep 1
	done
	wait "$qemu_pid" || true
	date +%s.%N >"$dir/t_end"
	[ -z "$server_pid" ] || kill "$server_pid" 2>/dev/null || true
	lan_down
	return 0
}

if [ "${1:-}" = --inside ]; then
	work=$3
	inside "$2" "$work/$2"
	exit 0
fi

deb=$(realpath "${1:?usage: secureboot_test.sh PATH/TO/zelvo-client_VERSION_amd64.deb}")
[ -f "$deb" ] || fail "$deb is not a file"

# --- what the test needs -------------------------------------------------------------
[ "$(id -u)" = 0 ] || skip "needs root (namespaces, debootstrap, apt in a chroot)"
command -v unshare >/dev/null 2>&1 || skip "needs unshare (util-linux)"
unshare --net --mount --fork true 2>/dev/null || skip "cannot make network and mount namespaces here"
need_tools qemu-system-x86_64:qemu-system-x86 dnsmasq:dnsmasq-base debootstrap:debootstrap sbverify:sbsigntool sbattach:sbsigntool \
	sfdisk:fdisk debugfs:e2fsprogs mtype:mtools busybox:busybox-static python3:python3 ip:iproute2
need_files "$ovmf_code:ovmf" "$ovmf_vars:ovmf"

work=$(mktemp -d "${TMPDIR:-/tmp}/zelvo-secureboot.XXXXXX")
cleanup() {
	local status=$?
	if [ $status = 0 ]; then
		rm -rf "$work"
	else
		rm -rf "$work/root" "$work/rootfs" "$work/tftp" "$work/www" "$work"/*/disk.raw
		log "logs kept in $work"
	fi
}
trap cleanup EXIT
t0=$EPOCHREALTIME
# phase NAME START: prints the seconds since START (from $EPOCHREALTIME).
phase() { awk -v n="$1" -v a="$2" -v b="$EPOCHREALTIME" 'BEGIN { printf "phase %s %.3f\n", n, b - a }'; }

# --- the signed boot loaders ----------------------------------------------------------
# signed_deb PACKAGE: the path of the package's .deb in the cache, fetched
# with apt-get download when the cache lacks apt's candidate version (the
# cached one serves when apt knows of none).
cache=${NETBOOT_CACHE:-/var/cache/zelvo-netboot}
debs=$cache/secureboot
signed_deb() {
	local pkg=$1 version file
	version=$(apt-cache policy "$pkg" 2>/dev/null | awk '$1 == "Candidate:" && $2 != "(none)" { print $2 }')
	file=$debs/${pkg}_${version//:/%3a}_amd64.deb
	if [ -n "$version" ] && [ ! -s "$file" ]; then
		mkdir -p "$debs"
		if (cd "$debs" && apt-get download "$pkg=$version") >"$work/apt-download.log" 2>&1; then
			find "$debs" -maxdepth 1 -name "${pkg}_*.deb" ! -name "${file##*/}" -delete
		fi
	fi
	[ -s "$file" ] || file=$(ls "$debs/${pkg}"_*_amd64.deb 2>/dev/null | tail -n 1)
	[ -n "$file" ] && [ -s "$file" ] && echo "$file"
}
loaders=$work/loaders
for pkg in shim-signed grub-efi-amd64-signed; do
	file=$(signed_deb "$pkg") || skip "no $pkg from apt: $(tail -n 2 "$work/apt-download.log" 2>/dev/null)"
	dpkg-deb -x "$file" "$loaders"
	log "$pkg: ${file##*/}"
done
shim=$loaders/usr/lib/shim/shimx64.efi.signed
grub_dir=$loaders/usr/lib/grub/x86_64-efi-signed
for f in "$shim" "$grub_dir/grubnetx64.efi.signed" "$grub_dir/grubx64.efi.signed"; do
	[ -s "$f" ] || fail "the signed packages lack ${f#"$loaders"}"
done
# signed_by FILE ISSUER: the file's signature names ISSUER.
signed_by() {
	sbverify --list "$1" 2>/dev/null | grep -q "^ - /.*CN=$2\$" ||
		fail "${1##*/} is not signed by $2: $(sbverify --list "$1" 2>&1 | head -n 4)"
}
signed_by "$shim" 'Microsoft Corporation UEFI CA 2011'
signed_by "$grub_dir/grubnetx64.efi.signed" 'Debian Secure Boot CA'
signed_by "$grub_dir/grubx64.efi.signed" 'Debian Secure Boot CA'

# --- the installer image and the installed system's files ----------------------------
# The same Debian root as the network boot test's initramfs-tools image (one
# cached debootstrap for both), the package installed with apt.
. "$netboot/debian_root.sh"
root=$work/root
log "a Debian root with initramfs-tools (debootstrap, cached in $cache), the package installed with apt"
debian_root initramfs-tools linux-image-amd64,initramfs-tools,busybox,zstd,ca-certificates,fdisk,e2fsprogs,dosfstools,extlinux,syslinux-common \
	"$root" "$cache" >"$work/root.log" 2>&1 || { tail -n 20 "$work/root.log" >&2; fail "debootstrap failed"; }
kver=$(basename "$(ls "$root"/boot/vmlinuz-* | tail -n 1)")
kver=${kver#vmlinuz-}
signed_by "$root/boot/vmlinuz-$kver" 'Debian Secure Boot CA'
# The installed system's small initrd first, before the package's hook is
# there: it only mounts the root file system.
c=$root/tmp/installed-initramfs
mkdir -p "$c/hooks" "$c/scripts" "$c/conf.d"
printf '%s\n' MODULES=list BUSYBOX=y KEYMAP=n COMPRESS=zstd RUNSIZE=10% FSTYPE=ext4 >"$c/initramfs.conf"
printf '%s\n' virtio_pci virtio_blk ext4 >"$c/modules"
cp "$deb" "$root/tmp/zelvo-client.deb"
{
	in_root "$root" mkinitramfs -d /tmp/installed-initramfs -o /tmp/initrd-installed.img "$kver" &&
		in_root "$root" apt-get install -y -q --no-install-recommends /tmp/zelvo-client.deb &&
		cat >>"$root/etc/initramfs-tools/conf.d/zelvo_client" <<-'CONF' &&
			ZELVO_CLIENT_OPTIONS="-retry=false"
			ZELVO_COPY_EXEC="/usr/sbin/sfdisk /usr/sbin/mke2fs /usr/sbin/mkfs.fat"
		CONF
		sed -i -e 's/^MODULES=.*/MODULES=list/' -e 's/^COMPRESS=.*/COMPRESS=zstd/' \
			"$root/etc/initramfs-tools/initramfs.conf" &&
		printf '%s\n' virtio_pci virtio_net virtio_blk virtio_rng ext4 >>"$root/etc/initramfs-tools/modules" &&
		in_root "$root" update-initramfs -u -k "$kver"
} >"$work/image.log" 2>&1 || { tail -n 20 "$work/image.log" >&2; fail "building the images failed"; }

tftp=$work/tftp
mkdir -p "$tftp/grub" "$work/www/files"
cp "$shim" "$tftp/shimx64.efi"
# shim fetches grubx64.efi from beside itself: the network GRUB.
cp "$grub_dir/grubnetx64.efi.signed" "$tftp/grubx64.efi"
cp "$root/boot/vmlinuz-$kver" "$tftp/vmlinuz"
cp "$root/boot/initrd.img-$kver" "$tftp/initrd.img"
cp "$root/boot/vmlinuz-$kver" "$tftp/vmlinuz-unsigned"
sbattach --remove "$tftp/vmlinuz-unsigned" >/dev/null 2>&1 || fail "could not remove the kernel's signature"
! sbverify --list "$tftp/vmlinuz-unsigned" 2>/dev/null | grep -q '^signature' || fail "the kernel is still signed"
# The network GRUB reads grub.cfg from $prefix (/grub on the TFTP server
# it came from); that one goes on to the file of the machine's MAC address.
base=http://$name:8080
cat >"$tftp/grub/grub.cfg" <<'GRUB'
set timeout=0
source "$prefix/$net_default_mac.cfg"
echo "zelvo-test: GRUB has no configuration for $net_default_mac"
halt
GRUB
cat >"$tftp/grub/$mac.cfg" <<GRUB
echo "zelvo-test: GRUB from the network, \$prefix, installing"
linux /vmlinuz console=ttyS0,115200 BOOTIF=01-${mac//:/-} 'zelvo.stage2=$base/action?mac=$mac' 'zelvo.report=$base/report?mac=$mac' zelvo.after=reboot panic=10
initrd /initrd.img
boot
echo "zelvo-test: GRUB could not start the kernel"
halt
GRUB
cat >"$tftp/grub/$refused_mac.cfg" <<GRUB
echo "zelvo-test: GRUB from the network, \$prefix, unsigned kernel"
linux /vmlinuz-unsigned console=ttyS0,115200 panic=10
initrd /initrd.img
boot
echo "zelvo-test: GRUB could not start the kernel"
halt
GRUB

r=$work/rootfs
mkdir -p "$r"/{bin,sbin,etc,dev,proc,sys,run,tmp,mnt,root,boot/grub,var/log} "$r/usr/lib/shim" "$r/usr/lib/grub/x86_64-efi-signed"
cp /bin/busybox "$r/bin/busybox"
for applet in sh mount awk cat sync poweroff; do ln -s busybox "$r/bin/$applet"; done
cp "$netboot/installed/init" "$r/sbin/init"
cp "$root/boot/vmlinuz-$kver" "$r/boot/vmlinuz"
cp "$root/tmp/initrd-installed.img" "$r/boot/initrd.img"
cp "$here/esp-grub.cfg" "$r/boot/grub/esp.cfg"
cp "$shim" "$r/usr/lib/shim/"
cp "$grub_dir/grubx64.efi.signed" "$r/usr/lib/grub/x86_64-efi-signed/"
tar -C "$r" --owner=0 --group=0 -czf "$work/www/files/rootfs.tar.gz" .
cp "$netboot/install.sh" "$work/www/files/install.sh"
cp "$root/boot/vmlinuz-$kver" "$work/vmlinuz"
rm -rf "$root" "$r"
phase secureboot.build "$t0"
log "images built: installer $(stat -c %s "$tftp/initrd.img") bytes, kernel $kver, rootfs $(stat -c %s "$work/www/files/rootfs.tar.gz") bytes"

# --- the machines, side by side ----------------------------------------------------------
t1=$EPOCHREALTIME
pids=()
for machine in install unsigned-kernel; do
	mkdir -p "$work/$machine"
	truncate -s 256M "$work/$machine/disk.raw"
	unshare --net --mount --fork bash "$0" --inside "$machine" "$work" &
	pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid" || fail "a machine's run failed"; done
phase secureboot.machines "$t1"

# --- the checks ------------------------------------------------------------------------
python3 "$here/check.py" --dir "$work/install" --refused "$work/unsigned-kernel" --mac "$mac" ||
	fail "see the checks above"

# The disk, as the host sees it: shim at the removable-media path, GRUB
# beside it with its grub.cfg, the installed root.
disk=$work/install/disk.raw
table=$(sfdisk -d "$disk")
grep -q '^label: gpt$' <<<"$table" || fail "install: the disk has no GPT: $table"
offset() { sfdisk -d "$disk" | awk -v dev="$disk$1" -F'[=,]' '$1 ~ dev " *: start" { gsub(/ /, "", $2); print $2 * 512 }'; }
esp="$disk@@$(offset 1)"
export MTOOLS_SKIP_CHECK=1
mtype -i "$esp" ::/EFI/BOOT/BOOTX64.EFI | cmp -s - "$shim" || fail "install: EFI/BOOT/BOOTX64.EFI is not the signed shim"
mtype -i "$esp" ::/EFI/BOOT/grubx64.efi | cmp -s - "$grub_dir/grubx64.efi.signed" ||
	fail "install: EFI/BOOT/grubx64.efi is not the signed GRUB"
mtype -i "$esp" ::/EFI/BOOT/grub.cfg | cmp -s - "$here/esp-grub.cfg" || fail "install: EFI/BOOT/grub.cfg is not ours"
dd if="$disk" of="$work/install/root.img" bs=1M iflag=skip_bytes skip="$(offset 2)" status=none
[ "$(debugfs -R 'cat /etc/zelvo-install' "$work/install/root.img" 2>/dev/null)" = "hostname=node-01-${mac//:/-} firmware=uefi" ] ||
	fail "install: /etc/zelvo-install on the disk: $(debugfs -R 'cat /etc/zelvo-install' "$work/install/root.img" 2>&1)"
debugfs -R 'cat /boot/vmlinuz' "$work/install/root.img" 2>/dev/null | cmp -s - "$work/vmlinuz" ||
	fail "install: the disk's kernel is not Debian's signed kernel"
rm -f "$work/install/root.img"
log "PASS: secureboot: OVMF with Microsoft's keys, Debian's signed shim by PXE from dnsmasq, its signed network GRUB, Debian's signed kernel with our image in lockdown; a failed install ends in the client's sysrq reboot, the second installs shim and GRUB onto the disk, which boots with Secure Boot on"
log "PASS: unsigned-kernel: GRUB under shim refuses the kernel without its signature; it never starts"
phase secureboot.all "$t0"
