#!/bin/bash
# ephemeral_root.sh DEB KERNEL_VERSION OUT.img CACHE_DIR
#
# The network boot test's ephemeral system: a whole Debian that boots into
# systemd from the network, as one image that iPXE loads beside the kernel
# (the kernel unpacks it as its root file system and starts /init, which is
# systemd). Built as an operator builds one:
#   - a Debian 12 root made with debootstrap (minbase, systemd-sysv), kept in
#     CACHE_DIR (debian_root.sh), so that the next run, and a fresh clone on
#     the same machine, reuse it;
#   - the package installed in it with apt (its unit enabled by its
#     maintainer scripts);
#   - systemd-networkd with DHCP on the Ethernet devices, no resolv.conf (the
#     stages write one from the lease), the kernel modules the guest needs
#     from this machine's kernel, a console on the serial port.
# Runs as root; the chroot's /proc, /sys and /dev are mounted in a private
# mount namespace only.
set -euo pipefail
deb=$(realpath "$1") kver=$2 out=$3 cache=$4
here=$(cd "$(dirname "$0")" && pwd)
. "$here/debian_root.sh"
tmp=$(mktemp -d "${TMPDIR:-/tmp}/zelvo-ephemeral.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
root=$tmp/root
debian_root ephemeral systemd-sysv,udev,kmod,ca-certificates,iproute2 "$root" "$cache"

cp "$deb" "$root/tmp/zelvo-client.deb"
in_root "$root" apt-get install -y -q --no-install-recommends /tmp/zelvo-client.deb >"$tmp/apt.log" 2>&1 ||
	{ tail -n 20 "$tmp/apt.log" >&2; exit 1; }
rm -f "$root/tmp/zelvo-client.deb"
[ -L "$root/etc/systemd/system/multi-user.target.wants/zelvo_client-stages.service" ] ||
	{ echo "ephemeral: the package did not enable zelvo_client-stages.service" >&2; exit 1; }

# The network: DHCP on every Ethernet device, online once one has a lease.
mkdir -p "$root/etc/systemd/network"
printf '[Match]\nType=ether\n[Network]\nDHCP=ipv4\n' >"$root/etc/systemd/network/50-dhcp.network"
ln -sf /lib/systemd/system/systemd-networkd.service "$root/etc/systemd/system/multi-user.target.wants/"
mkdir -p "$root/etc/systemd/system/network-online.target.wants"
ln -sf /lib/systemd/system/systemd-networkd-wait-online.service "$root/etc/systemd/system/network-online.target.wants/"
mkdir -p "$root/etc/systemd/system/sockets.target.wants"
ln -sf /lib/systemd/system/systemd-networkd.socket "$root/etc/systemd/system/sockets.target.wants/"
# debootstrap copied this machine's resolv.conf: the guest's comes from DHCP.
rm -f "$root/etc/resolv.conf"
echo zelvo-ephemeral >"$root/etc/hostname"
: >"$root/etc/machine-id"
echo 'ZELVO_CLIENT_OPTIONS="-retry=false"' >"$root/etc/zelvo_client.conf"
# The kernel starts /init of its initial root file system.
ln -sf /lib/systemd/systemd "$root/init"

# The modules of this machine's kernel that the guest needs.
for module in virtio_pci virtio_net virtio_rng; do
	modprobe -S "$kver" --show-depends "$module" | awk '$1 == "insmod" { print $2 }'
done | sort -u | while read -r path; do
	mkdir -p "$root$(dirname "$path")"
	cp "$path" "$root$path"
done
cp /lib/modules/"$kver"/modules.builtin* /lib/modules/"$kver"/modules.order "$root/lib/modules/$kver/"
depmod -b "$root" "$kver"

rm -rf "$root"/usr/share/doc "$root"/usr/share/man "$root"/usr/share/locale "$root"/usr/share/info \
	"$root"/var/cache/apt/*.bin "$root"/var/cache/debconf/*-old "$root"/var/log/*.log
(cd "$root" && find . -xdev | LC_ALL=C sort | cpio -o -H newc --quiet | zstd -q -3 -T0) >"$out"
echo "ephemeral: $(du -sm "$root" | cut -f1) MB as a root, $(stat -c %s "$out") bytes as the image"
