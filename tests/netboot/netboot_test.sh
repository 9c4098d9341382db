#!/bin/bash
# netboot_test.sh PATH/TO/zelvo-client_VERSION_amd64.deb
#
# The operators' path, end to end, under qemu:
#   1. initramfs-tools' installer image: a Debian root made with debootstrap
#      (debian_root.sh, cached), the package installed in it with apt (its
#      trigger builds the image), the settings edited (a private CA, install
#      tools, -retry=false), update-initramfs -u; dracut's three images
#      (dracut_image.sh), each from a Debian root of its own with dracut and
#      the packages that pick its network back-end (cached), the walk-
#      through's settings, the package installed with apt, whose trigger
#      builds the image with dracut's defaults: nothing is copied by hand,
#      and each root's own kernel boots its image;
#   2. in a fresh network and mount namespace that holds only a loopback,
#      a LAN of the test's own (lan.sh): a bridge with the server's
#      addresses (192.168.77.1, or fd77::1 on the IPv6-only machines), a tap
#      for qemu's network card and dnsmasq on the bridge alone as DHCP
#      (v4, or v6 with router advertisements), TFTP and DNS server; the
#      namespace's /etc/resolv.conf names it; nothing leaves the namespace.
#      The boot server (boot_server.py: HTTP, HTTPS on the bridge's
#      address) and qemu with a blank disk boot from the network card's
#      iPXE ROM: DHCP, the TFTP script, then the boot server by the name
#      that dnsmasq answers for over HTTP, the kernel and the installer
#      image; the boot script brings the network up with DHCP, the client
#      fetches its action by POST, follows the chain link, stages the root
#      file system and the install script with their sha256 and runs the
#      install; the report arrives, the machine reboots, the server answers
#      "boot locally", and the installed system comes up from the disk;
#   3. the boot server's log, the console and the disk (from the host) are
#      checked, and the time of each phase and the bytes sent are printed.
# Eight machines side by side (NETBOOT_SERIAL=1: one after the other;
# NETBOOT_MACHINES="NAME ...": only those), under KVM where it runs a guest,
# else software emulation (NETBOOT_ACCEL=tcg forces it):
#   bios: SeaBIOS; ip=dhcp; the client over HTTPS with the private CA; the
#         first install names a wrong sha256: error report, the client's
#         sysrq reboot, a second network boot installs; extlinux on MBR;
#   uefi: OVMF and iPXE's EFI driver; only BOOTIF; HTTP; GPT with an EFI
#         system partition and systemd-boot at the removable-media path;
#   dracut: as bios, from an image that dracut built with the package's
#         module (network-legacy, no systemd), only BOOTIF, HTTP, no failure;
#   dracut-networkd: a systemd initrd, whose network module takes
#         systemd-networkd; only BOOTIF; the stages as the module's unit; a
#         failed first install, shown on the console before the reset;
#   dracut-nm: the same with NetworkManager; ip=dhcp rd.neednet=1;
#   ephemeral: a Debian root made with debootstrap (ephemeral_root.sh), the
#         package installed with apt, booting into systemd from the network;
#         both stages from the package's unit, then zelvo.after=poweroff.
#   ipv6: as dracut, on a network without IPv4: iPXE by DHCPv6 and TFTP
#         over IPv6, ip=dhcp6, the boot server's name with only an AAAA
#         record.
#   ipv6-it: the same network with initramfs-tools' image (as bios, the
#         root's kernel): ip=auto6 (SLAAC from dnsmasq's router
#         advertisement; klibc's ipconfig knows only IPv4) and
#         nameserver=fd77::1 from the boot server's kernel parameters.
# An initramfs-tools image without busybox must warn, naming the package.
#
# NETBOOT_TIMEOUT (seconds, default 600) bounds each machine's qemu run.
# Logs go to NETBOOT_WORK (default: a new directory, removed on success).
# Exits 0 on success, 1 on a failed check, 0 with "SKIP" where root,
# namespaces, qemu, its network ROM or the kernel cannot be had (CI=true
# turns a skip into a failure).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
TEST_NAME=netboot-test
. "$top/tests/boot/lib.sh"

name=boot.zelvo.test
mac=52:54:00:12:34:56
timeout_s=${NETBOOT_TIMEOUT:-600}

# --- inside the network namespace (see run_machine) ----------------------------
# inside_cleanup: on a run that ends early, stops its qemu and its boot
# server, and takes its LAN down.
inside_dir= inside_server=
inside_cleanup() {
	if [ -n "$inside_dir" ] && [ -s "$inside_dir/qemu.pid" ] && [ ! -e "$inside_dir/t_end" ]; then
		kill "$(cat "$inside_dir/qemu.pid")" 2>/dev/null || true
	fi
	[ -z "$inside_server" ] || kill "$inside_server" 2>/dev/null || true
	lan_down
}

# inside MACHINE DIR: the LAN, the boot server and qemu for one machine.
inside() {
	local machine=$1 dir=$2 firmware=$1 server_pid status=0 qemu_pid server_address
	case "$machine" in dracut* | ephemeral | ipv6*) firmware=bios ;; esac
	# The machine's network (lan.sh): a bridge and a tap for its card, and
	# dnsmasq as its DHCP, TFTP and DNS server, which hands iPXE the
	# script of $work/tftp and answers for the boot server's name; the
	# ipv6 machine's has no IPv4 at all, and the name only an AAAA record.
	. "$here/lan.sh"
	local lan_args=(--tftp-root "$work/tftp" --boot-file boot.ipxe --tap ztap0)
	if [ "${machine%-it}" = ipv6 ]; then
		server_address=$LAN_V6
		lan_args+=(--v6 --host "$name=$LAN_V6")
	else
		server_address=$LAN_V4
		lan_args+=(--v4 --host "$name=$LAN_V4")
	fi
	lan_up "$dir" "${lan_args[@]}"
	# Whatever way this ends, nothing of the machine's run stays behind.
	inside_dir=$dir
	trap inside_cleanup EXIT
	# Whatever in this namespace looks a name up asks the LAN's dnsmasq:
	# /etc/resolv.conf is the test's, in this mount namespace alone.
	echo "nameserver $server_address" >"$dir/resolv.conf"
	mount --bind "$dir/resolv.conf" /etc/resolv.conf
	[ "$(cat /etc/resolv.conf)" = "nameserver $server_address" ] || fail "$machine: resolv.conf is not the test's"

	local server_args=(--www "$work/www" --log "$dir" --firmware "$firmware" --name "$name" --listen "$server_address")
	local mem=1024
	# The ephemeral system unpacks itself into memory.
	[ "$machine" = ephemeral ] && mem=2048
	local qemu_args=(-accel "$accel" -m "$mem" -smp 1 -nodefaults -display none -monitor none -serial stdio
		-netdev "tap,id=n0,ifname=ztap0,script=no,downscript=no"
		-device "virtio-net-pci,netdev=n0,mac=$mac,bootindex=1"
		-drive "file=$dir/disk.raw,format=raw,if=none,id=d0" -device virtio-blk-pci,drive=d0,bootindex=2
		-device virtio-rng-pci -pidfile "$dir/qemu.pid")
	case "$machine" in
	bios | dracut* | ephemeral | ipv6*)
		case "$machine" in
		ephemeral) server_args+=(--initrd ephemeral.img --ephemeral) ;;
		bios) server_args+=(--tls "$work/tls" --fail-first --karg ip=dhcp --kernel vmlinuz-it) ;;
		# A failed first install in a systemd initrd: the client's error is
		# on the console before its reboot.
		dracut-networkd) server_args+=(--fail-first) ;;
		dracut-nm) server_args+=(--karg ip=dhcp --karg rd.neednet=1) ;;
		# IPv6 only: DHCPv6 in dracut's network-legacy (dhclient -6), the
		# image of the root without systemd with that root's kernel.
		ipv6) server_args+=(--initrd dracut.img --kernel vmlinuz-dracut --karg ip=dhcp6) ;;
		# initramfs-tools' image: SLAAC, the name server from the kernel
		# parameters.
		ipv6-it) server_args+=(--kernel vmlinuz-it --karg ip=auto6 --karg nameserver=fd77::1) ;;
		esac
		# Each dracut image with the kernel of the root that built it.
		case "$machine" in dracut*) server_args+=(--initrd "$machine.img" --kernel "vmlinuz-$machine") ;; esac
		# SeaBIOS writes its text, and iPXE's, to the serial port.
		qemu_args+=(-machine pc,graphics=off)
		;;
	uefi)
		server_args+=(--kernel vmlinuz-it)
		cp "$ovmf_vars" "$dir/ovmf-vars.fd"
		# After iPXE's "exit", OVMF tries its own network boot options
		# before the disk: its PXE over IPv4 is switched off here; PXE over
		# IPv6 fails within seconds on this IPv4-only network, and HTTP
		# boot over IPv4, which has no switch, waits 60 s for an offer
		# that names its vendor class, which dnsmasq makes only to a LAN
		# with a boot URL for it (lan_up --http-boot). (iPXE waits 16 s
		# for a router on every boot of a network without IPv6.)
		qemu_args+=(-machine pc
			-fw_cfg name=opt/org.tianocore/IPv4PXESupport,string=n
			-drive "if=pflash,format=raw,unit=0,readonly=on,file=$ovmf_code"
			-drive "if=pflash,format=raw,unit=1,file=$dir/ovmf-vars.fd")
		;;
	esac
	python3 "$here/boot_server.py" "${server_args[@]}" 2>"$dir/server.err" &
	server_pid=$!
	inside_server=$server_pid
	for _ in $(seq 100); do [ -s "$dir/ready" ] && break; sleep 0.1; done
	[ -s "$dir/ready" ] || { kill "$server_pid"; cat "$dir/server.err" >&2; fail "$machine: the boot server did not start"; }

	# Nothing but the loopback, the bridge and the machine's tap.
	lan_check
	date +%s.%N >"$dir/t_start"
	{
		st=0
		timeout -k 5 "$timeout_s" qemu-system-x86_64 "${qemu_args[@]}" </dev/null 2>"$dir/qemu.err" || st=$?
		echo "$st" >"$dir/qemu.status"
	} | python3 "$here/console.py" "$dir/console.log" &
	qemu_pid=$!
	# A machine that keeps failing would install again and again: stop it
	# once the boot server has stored more error reports than planned.
	local allowed=0
	case "$machine" in bios | dracut-networkd) allowed=1 ;; esac
	while kill -0 "$qemu_pid" 2>/dev/null; do
		errors=$(grep -c '"note": "report [0-9]*: error' "$dir/requests.jsonl" 2>/dev/null || true)
		if [ "${errors:-0}" -gt "$allowed" ]; then
			log "$machine: an unplanned error report; stopping qemu"
			sleep 2
			kill "$(cat "$dir/qemu.pid")" 2>/dev/null || true
			break
		fi
		sleep 1
	done
	wait "$qemu_pid" || true
	date +%s.%N >"$dir/t_end"
	kill "$server_pid" 2>/dev/null || true
	wait "$server_pid" 2>/dev/null || true
	inside_server=
	lan_down
	trap - EXIT
	status=$(cat "$dir/qemu.status" 2>/dev/null || echo 99)
	[ "$status" = 0 ] || log "$machine: qemu ended with status $status"
	return 0
}

if [ "${1:-}" = --inside ]; then
	machine=$2 work=$3 ovmf_code=$4 ovmf_vars=$5 accel=$6
	inside "$machine" "$work/$machine"
	exit 0
fi

deb=$(realpath "${1:?usage: netboot_test.sh PATH/TO/zelvo-client_VERSION_amd64.deb}")
[ -f "$deb" ] || fail "$deb is not a file"

# --- what the test needs ------------------------------------------------------------
[ "$(id -u)" = 0 ] || skip "needs root (namespaces, chroots of Debian roots)"
command -v unshare >/dev/null 2>&1 || skip "needs unshare (util-linux)"
unshare --net --mount --fork true 2>/dev/null || skip "cannot make network and mount namespaces here"
need_tools qemu-system-x86_64:qemu-system-x86 update-initramfs:initramfs-tools lsinitramfs:initramfs-tools-core \
	busybox:busybox-static cpio:cpio debootstrap:debootstrap extlinux:extlinux sfdisk:fdisk mkfs.fat:dosfstools mdir:mtools \
	debugfs:e2fsprogs python3:python3 openssl:openssl ip:iproute2 zstd:zstd dnsmasq:dnsmasq-base
ovmf_code=/usr/share/OVMF/OVMF_CODE_4M.fd
ovmf_vars=/usr/share/OVMF/OVMF_VARS_4M.fd
need_files /usr/lib/ipxe/qemu/efi-virtio.rom:ipxe-qemu "$ovmf_code":ovmf "$ovmf_vars":ovmf \
	/usr/lib/syslinux/mbr/mbr.bin:syslinux-common /usr/lib/systemd/boot/efi/systemd-bootx64.efi:systemd-boot-efi
# The machines' LANs: a bridge and a tap in a network namespace.
unshare --net sh -c 'ip link add zlan0 type bridge && ip tuntap add dev ztap0 mode tap' 2>/dev/null ||
	skip "cannot make a bridge and a tap device in a network namespace (bridge, tun)"
kver=$(debian_kernel) || skip "no Debian kernel (linux-image-amd64) could be installed"

if [ -n "${NETBOOT_WORK:-}" ]; then
	work=$NETBOOT_WORK
	rm -rf "$work" && mkdir -p "$work"
else
	work=$(mktemp -d "${TMPDIR:-/tmp}/zelvo-netboot.XXXXXX")
fi
work=$(realpath "$work")
# A failed run keeps its logs (the disks and images go).
cleanup() {
	local status=$? pid
	# dracut's images, when a failure came while they were being built.
	for pid in "${dracut_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
	if [ $status = 0 ] && [ -z "${NETBOOT_WORK:-}" ]; then
		rm -rf "$work"
	else
		rm -rf "$work/root" "$work/it-root" "$work"/*/disk.raw
		log "logs kept in $work"
	fi
}
dracut_pids=()
trap cleanup EXIT
t0=$SECONDS

# --- the private CA and the boot server's certificate ---------------------------------
tls=$work/tls
mkdir -p "$tls"
{
	openssl req -x509 -newkey rsa:2048 -nodes -keyout "$tls/ca.key" -out "$tls/ca.crt" -days 2 \
		-subj /CN=zelvo-netboot-test-ca &&
		openssl req -newkey rsa:2048 -nodes -keyout "$tls/server.key" -out "$tls/server.csr" -subj "/CN=$name" &&
		printf 'subjectAltName=DNS:%s\n' "$name" >"$tls/ext" &&
		openssl x509 -req -in "$tls/server.csr" -CA "$tls/ca.crt" -CAkey "$tls/ca.key" -CAcreateserial \
			-days 2 -extfile "$tls/ext" -out "$tls/server.crt"
} >"$tls/openssl.log" 2>&1 || fail "could not make the test certificates"

# --- 1. the installer images ---------------------------------------------------------
# The host's own files stay as they are: its CA bundle is checked afterwards.
host_bundle_sum=$(sha256sum /etc/ssl/certs/ca-certificates.crt 2>/dev/null | cut -d' ' -f1 || true)
cache=${NETBOOT_CACHE:-/var/cache/zelvo-netboot}
# dracut's images, one per network back-end, each from a Debian root of its
# own (cached), as the walk-through makes them (dracut_image.sh), built
# beside initramfs-tools' image.
log "dracut's images: Debian roots with dracut (debootstrap, cached in $cache), the package installed with apt"
mkdir -p "$work/image"
for dimage in dracut dracut-networkd dracut-nm; do
	TMPDIR=$work bash "$here/dracut_image.sh" "$dimage" "$deb" "$tls/ca.crt" "$work/image" "$cache" \
		>"$work/$dimage-image.log" 2>&1 &
	dracut_pids+=($!)
done
# initramfs-tools' image as the walk-through makes it: a Debian root made
# with debootstrap (cached), the package installed in it with apt, whose
# trigger builds the image, the settings edited, update-initramfs -u; that
# root's kernel and image boot the installers.
dpkg-deb --ctrl-tarfile "$deb" | tar -xOf - ./triggers | grep -qx 'activate-noawait update-initramfs' ||
	fail "the package does not run update-initramfs when it is installed"
. "$here/debian_root.sh"
itroot=$work/it-root
log "a Debian root with initramfs-tools (debootstrap, cached in $cache), the package installed with apt"
debian_root initramfs-tools linux-image-amd64,initramfs-tools,busybox,zstd,ca-certificates,fdisk,e2fsprogs,dosfstools,extlinux,syslinux-common \
	"$itroot" "$cache" >"$work/it-root.log" 2>&1 || { tail -n 20 "$work/it-root.log" >&2; fail "debootstrap failed"; }
itkver=$(basename "$(ls "$itroot"/boot/vmlinuz-* | tail -n 1)")
itkver=${itkver#vmlinuz-}
cp "$deb" "$itroot/tmp/zelvo-client.deb"
in_root "$itroot" apt-get install -y -q --no-install-recommends /tmp/zelvo-client.deb >"$work/it-apt.log" 2>&1 ||
	{ tail -n 20 "$work/it-apt.log" >&2; fail "apt-get install of the package failed"; }
grep -q "^update-initramfs: Generating /boot/initrd.img-$itkver" "$work/it-apt.log" ||
	fail "the package's trigger did not rebuild the image: $(tail -n 5 "$work/it-apt.log")"
lsinitramfs "$itroot/boot/initrd.img-$itkver" | grep -qx 'usr/sbin/zelvo_client' ||
	fail "the image that the package's trigger built lacks the client"
# The settings, as the walk-through edits them.
mkdir -p "$itroot/etc/zelvo"
cp "$tls/ca.crt" "$itroot/etc/zelvo/boot-ca.crt"
{
	echo 'ZELVO_CLIENT_OPTIONS="-retry=false"'
	echo 'ZELVO_CA_CERTS="/etc/zelvo/boot-ca.crt"'
	echo 'ZELVO_COPY_EXEC="/usr/sbin/sfdisk /usr/sbin/mke2fs /usr/sbin/mkfs.fat /usr/bin/extlinux"'
} >>"$itroot/etc/initramfs-tools/conf.d/zelvo_client"
sed -i -e 's/^MODULES=.*/MODULES=list/' -e 's/^COMPRESS=.*/COMPRESS=zstd/' -e 's/^BUSYBOX=.*/BUSYBOX=y/' \
	"$itroot/etc/initramfs-tools/initramfs.conf"
# vfat and nls, which the UEFI install needs for its ESP, come from the hook
# (ZELVO_MODULES by default), not from this list.
printf '%s\n' virtio_pci virtio_net virtio_blk virtio_rng ext4 >>"$itroot/etc/initramfs-tools/modules"
# Without busybox the hook warns, naming the package.
cp -a "$itroot/etc/initramfs-tools" "$itroot/etc/initramfs-tools-nobusybox"
sed -i 's/^BUSYBOX=.*/BUSYBOX=n/' "$itroot/etc/initramfs-tools-nobusybox/initramfs.conf"
in_root "$itroot" sh -c "update-initramfs -u -k $itkver && mkinitramfs -d /etc/initramfs-tools-nobusybox -o /tmp/nobusybox.img $itkver 2>/tmp/nobusybox.log" \
	>"$work/it-update.log" 2>&1 || { tail -n 20 "$work/it-update.log" >&2; fail "update-initramfs failed"; }
cp "$itroot/tmp/nobusybox.log" "$work/image/nobusybox.log"
cp "$itroot/boot/initrd.img-$itkver" "$work/image/initrd.img"

for dimage in dracut dracut-networkd dracut-nm; do
	wait "${dracut_pids[0]}" || { tail -n 40 "$work/$dimage-image.log" >&2; fail "could not build the image $dimage"; }
	dracut_pids=("${dracut_pids[@]:1}")
	log "$(tail -n 1 "$work/$dimage-image.log")"
done
image=$work/image/initrd.img
[ -s "$image" ] || fail "update-initramfs made no $image"
[ "$(sha256sum /etc/ssl/certs/ca-certificates.crt 2>/dev/null | cut -d' ' -f1 || true)" = "$host_bundle_sum" ] ||
	fail "the host's CA bundle changed"
dpkg-query -W zelvo-client >/dev/null 2>&1 && fail "the package got installed on the host"

# What the image holds: the client, the scripts, the settings, the bundle
# with the private CA at its end, and the install tools, not busybox's.
lsinitramfs "$image" >"$work/image.contents"
expect_in_listing "$work/image.contents" usr/sbin/zelvo_client scripts/init-premount/zelvo_client \
	conf/conf.d/zelvo_client etc/ssl/certs/ca-certificates.crt usr/sbin/sfdisk usr/sbin/mke2fs \
	usr/sbin/mkfs.fat usr/bin/extlinux
root=$work/root
mkdir -p "$root"
(cd "$root" && unmkinitramfs "$image" .) || fail "unmkinitramfs failed"
[ -d "$root/main" ] && root=$root/main
dpkg-deb --fsys-tarfile "$deb" | tar -xOf - ./usr/sbin/zelvo_client | cmp -s - "$root/usr/sbin/zelvo_client" ||
	fail "the image's client is not the package's"
ca_size=$(stat -c %s "$tls/ca.crt")
tail -c $((ca_size + 1)) "$root/etc/ssl/certs/ca-certificates.crt" | head -c "$ca_size" | cmp -s - "$tls/ca.crt" ||
	fail "the image's CA bundle does not end with the private CA"
[ "$(stat -c %s "$root/etc/ssl/certs/ca-certificates.crt")" -gt "$ca_size" ] ||
	fail "the image's CA bundle holds only the private CA"
# Whichever of them PATH finds first: none is busybox.
for tool in mke2fs sfdisk; do
	for dir in sbin usr/sbin bin usr/bin; do
		[ -e "$root/$dir/$tool" ] || continue
		[ ! "$root/$dir/$tool" -ef "$root/usr/bin/busybox" ] && ! cmp -s "$root/$dir/$tool" "$root/usr/bin/busybox" ||
			fail "the image's /$dir/$tool is busybox"
	done
done
grep -q '^ZELVO_CLIENT_OPTIONS="-retry=false"$' "$root/conf/conf.d/zelvo_client" ||
	fail "the image's settings lack the options"
rm -rf "$work/root"
expect_in_listing "$work/image.contents" usr/lib/modules/"$itkver"/kernel/fs/fat/vfat.ko \
	usr/lib/modules/"$itkver"/kernel/fs/nls/nls_cp437.ko
grep -q '^W: zelvo_client: the image has no busybox: .*install the package busybox' "$work/image/nobusybox.log" ||
	fail "an image without busybox: no warning that names the package: $(cat "$work/image/nobusybox.log")"
log "PASS: no-busybox: the image's build warns and names the package busybox"
# dracut's images, as its trigger built them from the package's module and
# the walk-through's settings: as a pre-mount hook without systemd, as a
# unit after network-online.target with it; dracut's defaults hold the
# drivers of the network card, the disk and the file systems (vfat and nls
# for an ESP).
# dracut_has IMAGE PATTERN...: fails unless the dracut image holds a path
# that matches every PATTERN (a basic regular expression).
dracut_has() {
	local image=$1 path
	shift
	for path; do
		grep -q " $path\( ->.*\)\?\$" "$work/image/$image.contents" || fail "the image $image lacks $path"
	done
}
for dimage in dracut.img dracut-networkd.img dracut-nm.img; do
	dracut_has "$dimage" usr/sbin/zelvo_client usr/lib/dracut/hooks/cmdline/20-zelvo_client-cmdline.sh \
		etc/zelvo_client.conf etc/ssl/certs/ca-certificates.crt usr/sbin/mke2fs usr/bin/tar \
		'usr/lib/modules/[^/]*/kernel/drivers/net/virtio_net\.ko' \
		'usr/lib/modules/[^/]*/kernel/drivers/block/virtio_blk\.ko' \
		'usr/lib/modules/[^/]*/kernel/fs/fat/vfat\.ko' 'usr/lib/modules/[^/]*/kernel/fs/nls/nls_cp437\.ko'
done
dracut_has dracut.img usr/lib/dracut/hooks/pre-mount/50-zelvo_client-stages.sh usr/sbin/dhclient
grep -q ' usr/lib/systemd/systemd$' "$work/image/dracut.img.contents" && fail "dracut.img holds systemd"
for dimage in dracut-networkd.img dracut-nm.img; do
	dracut_has "$dimage" usr/lib/systemd/system/zelvo_client-stages.service \
		etc/systemd/system/initrd.target.wants/zelvo_client-stages.service \
		usr/lib/zelvo_client/zelvo_client-stages.sh
	grep -q 'hooks/pre-mount/50-zelvo_client' "$work/image/$dimage.contents" && fail "$dimage runs the stages from a hook too"
done
dracut_has dracut-networkd.img usr/lib/systemd/systemd-networkd usr/lib/systemd/systemd-networkd-wait-online
grep -q 'NetworkManager' "$work/image/dracut-networkd.img.contents" && fail "dracut-networkd.img holds NetworkManager"
dracut_has dracut-nm.img usr/sbin/NetworkManager

# --- the installed system: busybox, init, the kernel, its own small initrd ----------
log "building the system to install"
inst=$work/conf-installed
mkdir -p "$inst/hooks" "$inst/scripts" "$inst/conf.d"
printf '%s\n' MODULES=list BUSYBOX=y KEYMAP=n COMPRESS=zstd RUNSIZE=10% FSTYPE=ext4 >"$inst/initramfs.conf"
printf '%s\n' virtio_pci virtio_blk ext4 >"$inst/modules"
mkinitramfs -d "$inst" -o "$work/initrd-installed.img" "$kver" >"$work/mkinitramfs-installed.log" 2>&1 ||
	{ tail -n 20 "$work/mkinitramfs-installed.log" >&2; fail "mkinitramfs for the installed system failed"; }
lsinitramfs "$work/initrd-installed.img" | grep -q 'zelvo_client' && fail "the installed system's initrd holds the client"
r=$work/rootfs
mkdir -p "$r"/{bin,sbin,etc,dev,proc,sys,run,tmp,mnt,root,boot/extlinux,var/log} \
	"$r/usr/lib/syslinux/mbr" "$r/usr/lib/systemd/boot/efi"
cp /bin/busybox "$r/bin/busybox"
for applet in sh mount awk cat sync poweroff; do ln -s busybox "$r/bin/$applet"; done
cp "$here/installed/init" "$r/sbin/init"
cp "/boot/vmlinuz-$kver" "$r/boot/vmlinuz"
cp "$work/initrd-installed.img" "$r/boot/initrd.img"
cp "$here/installed/extlinux.conf" "$r/boot/extlinux/extlinux.conf"
cp "$here/installed/zelvo.conf" "$r/boot/zelvo.conf"
cp /usr/lib/syslinux/mbr/mbr.bin "$r/usr/lib/syslinux/mbr/"
cp /usr/lib/systemd/boot/efi/systemd-bootx64.efi "$r/usr/lib/systemd/boot/efi/"
mkdir -p "$work/www/netboot" "$work/www/files" "$work/tftp"
tar -C "$r" --owner=0 --group=0 -czf "$work/www/files/rootfs.tar.gz" .
cp "$here/install.sh" "$work/www/files/install.sh"
cp "/boot/vmlinuz-$kver" "$work/www/netboot/vmlinuz"
cp "$itroot/boot/vmlinuz-$itkver" "$work/www/netboot/vmlinuz-it"
rm -rf "$itroot"
cp "$image" "$work/www/netboot/initrd.img"
cp "$work"/image/dracut*.img "$work"/image/vmlinuz-dracut* "$work/www/netboot/"
# What dnsmasq's TFTP server hands to iPXE: a script that goes on to the
# boot server by name.
cat >"$work/tftp/boot.ipxe" <<IPXE
#!ipxe
echo zelvo-test: iPXE has \${net0/ip} \${net0/ip6}, name server \${dns} \${dns6}
chain http://$name:8080/boot.ipxe?mac=\${net0/mac}&platform=\${platform} || goto failed
exit
:failed
echo zelvo-test: the boot server did not answer
exit 1
IPXE
# The ephemeral system: a Debian root made with debootstrap (cached), the
# package installed in it with apt, booting into systemd from the network.
bash "$here/ephemeral_root.sh" "$deb" "$kver" "$work/www/netboot/ephemeral.img" \
	"${NETBOOT_CACHE:-/var/cache/zelvo-netboot}" >"$work/ephemeral.log" 2>&1 ||
	{ tail -n 20 "$work/ephemeral.log" >&2; fail "could not build the ephemeral system"; }
log "$(tail -n 1 "$work/ephemeral.log")"
build_s=$((SECONDS - t0))
log "images built in ${build_s}s: installer $(stat -c %s "$image") bytes (dracut's $(stat -c %s "$work/image/dracut.img")), rootfs $(stat -c %s "$work/www/files/rootfs.tar.gz") bytes"

# --- 2. the machines ----------------------------------------------------------------
# KVM where it really runs a guest (a /dev/kvm that opens is not enough:
# nested guests may hang before their first line), else software emulation.
accel=tcg
if [ -w /dev/kvm ] && [ "${NETBOOT_ACCEL:-}" != tcg ]; then
	probe=$(timeout -k 2 15 qemu-system-x86_64 -accel kvm -m 256 -nodefaults -display none -no-reboot \
		-serial stdio -kernel "/boot/vmlinuz-$kver" -append "console=ttyS0 panic=-1 init=/nonexistent" \
		</dev/null 2>/dev/null | grep -m1 -o 'Run /nonexistent\|Kernel panic' || true)
	[ -n "$probe" ] && accel=kvm
fi
log "machines run under qemu -accel $accel"
# NETBOOT_MACHINES: some of them only (while working on one).
machines=${NETBOOT_MACHINES:-bios uefi dracut dracut-networkd dracut-nm ephemeral ipv6 ipv6-it}
installers=$(for m in $machines; do [ "$m" = ephemeral ] || echo "$m"; done)
run_machine() {
	local machine=$1
	mkdir -p "$work/$machine"
	truncate -s 256M "$work/$machine/disk.raw"
	log "$machine: booting from the network (at most ${timeout_s}s)"
	unshare --net --mount --fork bash "$0" --inside "$machine" "$work" "$ovmf_code" "$ovmf_vars" "$accel"
}
t1=$SECONDS
if [ "${NETBOOT_SERIAL:-0}" = 1 ]; then
	for machine in $machines; do run_machine "$machine"; done
else
	# Side by side: each in its own namespace, with its own boot server.
	pids=()
	for machine in $machines; do
		run_machine "$machine" &
		pids+=($!)
	done
	for pid in "${pids[@]}"; do
		wait "$pid" || fail "a machine's run failed"
	done
fi
log "machines done in $((SECONDS - t1))s"

# --- 3. the checks ------------------------------------------------------------------
verdict=0
case " $machines " in
*" ephemeral "*)
	python3 "$here/check.py" --machine ephemeral --dir "$work/ephemeral" --www "$work/www" \
		--tftp "$work/tftp/boot.ipxe" --mac "$mac" | tee "$work/ephemeral/summary.txt" || verdict=1
	;;
esac
for machine in $installers; do
	python3 "$here/check.py" --machine "$machine" --dir "$work/$machine" --www "$work/www" \
		--tftp "$work/tftp/boot.ipxe" --mac "$mac" | tee "$work/$machine/summary.txt" || verdict=1
done
[ "$verdict" = 0 ] || fail "see the checks above"

# scenario MACHINE: what the machine's run showed.
scenario() {
	case "$1" in
	bios) echo "initramfs-tools (a debootstrap root, the package's trigger, the walk-through's settings), BIOS, ip=dhcp, HTTPS with a private CA, a failed install, its reboot and a second install" ;;
	uefi) echo "initramfs-tools (the same image), UEFI, BOOTIF, an ESP mounted with the hook's vfat and nls modules" ;;
	dracut) echo "dracut without systemd (a debootstrap root with sysvinit, the package's trigger, dracut's defaults), network-legacy, BOOTIF" ;;
	dracut-networkd) echo "dracut in a systemd initrd (a debootstrap root with systemd and dbus, the package's trigger) with systemd-networkd, BOOTIF, the stages as a unit, a failed install on the console before its reboot" ;;
	dracut-nm) echo "dracut in a systemd initrd (the same with network-manager) with NetworkManager, ip=dhcp rd.neednet=1 and BOOTIF, the stages as a unit" ;;
	ipv6-it) echo "IPv6 only (no IPv4 on the network): iPXE by DHCPv6 and TFTP over IPv6, initramfs-tools' image with ip=auto6 (the kernel's SLAAC, no ipconfig) and nameserver=fd77::1, the boot server by a name with only an AAAA record" ;;
	ipv6) echo "IPv6 only (no IPv4 on the network): iPXE by DHCPv6 and TFTP over IPv6, dracut's network-legacy (the root without systemd) with ip=dhcp6, the boot server by a name with only an AAAA record" ;;
	ephemeral) echo "a Debian root (debootstrap, the package installed with apt) booting into systemd from the network, both stages from the package's unit after network-online.target, their lines in the journal, zelvo.after=poweroff" ;;
	esac
}

# The disks, as the host sees them.
# part_offset DISK N: byte offset of partition N.
part_offset() {
	sfdisk -d "$1" | awk -v dev="$1$2" -F'[=,]' '$1 ~ dev " *: start" { gsub(/ /, "", $2); print $2 * 512 }'
}
case " $machines " in *" ephemeral "*) log "PASS: ephemeral: $(scenario ephemeral)" ;; esac
for machine in $installers; do
	firmware=$machine
	case "$machine" in dracut* | ipv6*) firmware=bios ;; esac
	disk=$work/$machine/disk.raw
	table=$(sfdisk -d "$disk")
	rootpart=1
	case "$firmware" in
	bios)
		grep -q '^label: dos$' <<<"$table" || fail "$machine: the disk has no MBR partition table: $table"
		grep -q "^$disk""1 : start= *2048, .*type=83, bootable$" <<<"$table" || fail "$machine: partition 1: $table"
		cmp -s -n 440 "$disk" /usr/lib/syslinux/mbr/mbr.bin || fail "$machine: the MBR's code is not syslinux's"
		;;
	uefi)
		grep -q '^label: gpt$' <<<"$table" || fail "uefi: the disk has no GPT: $table"
		grep -qi "^$disk""1 : .*type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B" <<<"$table" ||
			fail "uefi: partition 1 is no EFI system partition: $table"
		rootpart=2
		esp="$disk@@$(part_offset "$disk" 1)"
		MTOOLS_SKIP_CHECK=1 mtype -i "$esp" ::/EFI/BOOT/BOOTX64.EFI | cmp -s - /usr/lib/systemd/boot/efi/systemd-bootx64.efi ||
			fail "uefi: EFI/BOOT/BOOTX64.EFI is not systemd-boot"
		MTOOLS_SKIP_CHECK=1 mtype -i "$esp" ::/loader/entries/zelvo.conf | grep -q '^options root=LABEL=zelvo-root ' ||
			fail "uefi: no boot entry"
		MTOOLS_SKIP_CHECK=1 mtype -i "$esp" ::/vmlinuz | cmp -s - "/boot/vmlinuz-$kver" || fail "uefi: the ESP's kernel differs"
		;;
	esac
	dd if="$disk" of="$work/$machine/root.img" bs=1M iflag=skip_bytes skip="$(part_offset "$disk" $rootpart)" status=none
	fs=$work/$machine/root.img
	[ "$(debugfs -R 'cat /etc/zelvo-install' "$fs" 2>/dev/null)" = "hostname=node-01-${mac//:/-} firmware=$firmware" ] ||
		fail "$machine: /etc/zelvo-install on the disk: $(debugfs -R 'cat /etc/zelvo-install' "$fs" 2>&1)"
	debugfs -R 'cat /boot/vmlinuz' "$fs" 2>/dev/null | cmp -s - "/boot/vmlinuz-$kver" || fail "$machine: the disk's kernel differs"
	if [ "$firmware" = bios ]; then
		debugfs -R 'ls /boot/extlinux' "$fs" 2>/dev/null | grep -q ldlinux.sys || fail "$machine: extlinux is not installed"
	fi
	debugfs -R 'cat /var/log/zelvo_client/stage2.log' "$fs" 2>/dev/null >"$work/$machine/disk-stage2.log"
	grep -q ' Running commands$' "$work/$machine/disk-stage2.log" &&
		grep -q ' Command: "sh" "/tmp/' "$work/$machine/disk-stage2.log" ||
		fail "$machine: the client's log on the disk: $(head -c 400 "$work/$machine/disk-stage2.log")"
	debugfs -R 'cat /var/log/zelvo_client/stage2.out' "$fs" 2>/dev/null | grep -q '^map\[BOOTIF:01-' ||
		fail "$machine: the client's output on the disk lacks the kernel-parameter line"
	rm -f "$fs"
	log "$machine: the disk holds what was installed"
	log "PASS: $machine: $(scenario "$machine")"
done

log "PASS: network boot of $(echo $machines) (${build_s}s to build, $((SECONDS - t0))s in all)"
