#!/bin/bash
# dracut_image.sh MACHINE DEB CA_CERT OUT_DIR CACHE_DIR
#
# One of the network boot test's dracut images, built as an operator builds
# one (the walk-through of docs/boot-environment.md):
#   - a Debian 12 root made with debootstrap, kept in CACHE_DIR
#     (debian_root.sh), with linux-image-amd64, dracut and dracut-network,
#     the install tools, and what picks the network back-end:
#       dracut           sysvinit-core and isc-dhcp-client: no systemd, so
#                        network-legacy;
#       dracut-networkd  systemd-sysv and dbus: a systemd initrd with
#                        systemd-networkd;
#       dracut-nm        the same and network-manager: NetworkManager;
#   - the settings of the walk-through in /etc/dracut.conf.d/50-netboot.conf,
#     dracut's defaults otherwise;
#   - the package installed in it with apt: dracut's trigger builds the
#     root's boot image (/boot/initrd.img-KVERSION), the one booted.
# Writes OUT_DIR/MACHINE.img, the root's kernel as OUT_DIR/vmlinuz-MACHINE
# and what the image holds as OUT_DIR/MACHINE.img.contents (lsinitrd).
# Runs as root; the chroot's /proc, /sys and /dev are mounted in a private
# mount namespace only.
set -euo pipefail
machine=$1 deb=$(realpath "$2") ca=$3 out=$4 cache=$5
here=$(cd "$(dirname "$0")" && pwd)
. "$here/debian_root.sh"
tmp=$(mktemp -d "${TMPDIR:-/tmp}/zelvo-$machine.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
root=$tmp/root

# The walk-through's packages for dracut.
packages="linux-image-amd64 dracut dracut-network procps zstd ca-certificates fdisk e2fsprogs dosfstools extlinux syslinux-common"
name=$machine
case "$machine" in
dracut)
	name=dracut-legacy
	packages+=" sysvinit-core isc-dhcp-client"
	;;
dracut-networkd) packages+=" systemd-sysv dbus" ;;
dracut-nm) packages+=" systemd-sysv dbus network-manager" ;;
*)
	echo "dracut_image.sh: no such image: $machine" >&2
	exit 2
	;;
esac
debian_root "$name" ca-certificates "$root" "$cache" "$packages"
kver=$(basename "$(ls "$root"/boot/vmlinuz-* | tail -n 1)")
kver=${kver#vmlinuz-}

# The settings, as the walk-through writes them: a file of the operator's
# own, before the package comes, so that its trigger builds the image with
# them. The install script of the test also calls du, cut, wc and seq.
mkdir -p "$root/etc/zelvo"
cp "$ca" "$root/etc/zelvo/boot-ca.crt"
cat >"$root/etc/dracut.conf.d/50-netboot.conf" <<'CONF'
ZELVO_CLIENT_OPTIONS="-retry=false"
ZELVO_CA_CERTS="/etc/zelvo/boot-ca.crt"
ZELVO_COPY_EXEC="/usr/sbin/sfdisk /usr/sbin/mke2fs /usr/sbin/mkfs.fat /usr/bin/extlinux /usr/bin/tar /usr/bin/gzip /usr/bin/dd /usr/bin/du /usr/bin/cut /usr/bin/wc /usr/bin/seq"
hostonly="no"
compress="zstd"
CONF

# The package, with apt: dracut's trigger builds the root's image.
cp "$deb" "$root/tmp/zelvo-client.deb"
in_root "$root" apt-get install -y -q --no-install-recommends /tmp/zelvo-client.deb >"$tmp/apt.log" 2>&1 ||
	{ tail -n 20 "$tmp/apt.log" >&2; exit 1; }
rm -f "$root/tmp/zelvo-client.deb"
cat "$tmp/apt.log"
grep -q "^dracut: Generating /boot/initrd.img-$kver" "$tmp/apt.log" ||
	{ echo "$machine: dracut's trigger did not rebuild the image" >&2; exit 1; }
in_root "$root" lsinitrd "/boot/initrd.img-$kver" >"$out/$machine.img.contents"
cp "$root/boot/initrd.img-$kver" "$out/$machine.img"
cp "$root/boot/vmlinuz-$kver" "$out/vmlinuz-$machine"
echo "$machine: kernel $kver, $(stat -c %s "$out/$machine.img") bytes as the image"
