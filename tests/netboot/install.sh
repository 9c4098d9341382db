#!/bin/sh
# install.sh FIRMWARE DISK ROOTFS: the test's install script, staged and run
# by zelvo_client in the network-booted installer. Partitions DISK, makes
# the file systems, unpacks the root file system ROOTFS (a .tar.gz) and
# installs a boot loader from what the root file system holds:
#   bios: an MBR partition table with one bootable ext4 partition, extlinux
#         and syslinux's MBR code;
#   uefi: GPT with an EFI system partition (FAT) and an ext4 root;
#         systemd-boot at the removable-media path EFI/BOOT/BOOTX64.EFI, with
#         the kernel and the initrd beside it; where the root file system
#         holds Debian's signed shim and GRUB instead (Secure Boot), shim is
#         EFI/BOOT/BOOTX64.EFI, with GRUB as EFI/BOOT/grubx64.efi and the
#         root file system's /boot/grub/esp.cfg as EFI/BOOT/grub.cfg.
# Then it copies the client's output and log so far onto the target.
#
# The image's shell is busybox's, which runs its own applet for a command
# name it knows (mke2fs, mkfs.vfat, fdisk), whatever PATH holds: the real
# tools that the image's settings copied in are called by their paths.
set -eu
firmware=$1 disk=$2 rootfs=$3
say() { echo "zelvo-install: $*"; }

say "disk $disk, firmware $firmware, host ${ZELVO_HOSTNAME:-?}, rootfs $(wc -c <"$rootfs") bytes"
# The kernel's lockdown (Secure Boot): the mode in brackets.
mount -t securityfs securityfs /sys/kernel/security 2>/dev/null || true
say "lockdown: $(cat /sys/kernel/security/lockdown 2>/dev/null || echo unknown)"
# wait_block DEV: the block device is there (udev may still be at it).
wait_block() {
	for _ in $(seq 100); do
		[ -b "$1" ] && return 0
		udevadm settle --timeout=1 2>/dev/null || sleep 0.1
	done
	say "no block device $1"
	exit 1
}
wait_block "$disk"
case "$firmware" in
bios)
	printf 'label: dos\nstart=2048, type=83, bootable\n' | /usr/sbin/sfdisk -q --wipe always "$disk"
	root=${disk}1
	;;
uefi)
	printf 'label: gpt\nstart=2048, size=64MiB, type=uefi, name=esp\ntype=linux, name=root\n' |
		/usr/sbin/sfdisk -q --wipe always "$disk"
	esp=${disk}1 root=${disk}2
	wait_block "$esp"
	/usr/sbin/mkfs.fat -n ESP "$esp" >/dev/null
	;;
*)
	say "unknown firmware $firmware"
	exit 1
	;;
esac
wait_block "$root"
# syslinux reads ext4 without the 64bit feature only.
/usr/sbin/mke2fs -q -F -t ext4 -O ^64bit -L zelvo-root "$root"
mkdir -p /mnt/target
mount -t ext4 "$root" /mnt/target
tar -xzf "$rootfs" -C /mnt/target
echo "hostname=${ZELVO_HOSTNAME:-?} firmware=$firmware" >/mnt/target/etc/zelvo-install
case "$firmware" in
bios)
	/usr/bin/extlinux --install /mnt/target/boot/extlinux 2>&1 | sed 's/^/zelvo-install: extlinux: /'
	dd if=/mnt/target/usr/lib/syslinux/mbr/mbr.bin of="$disk" bs=440 count=1 conv=notrunc 2>/dev/null
	;;
uefi)
	mkdir -p /mnt/esp
	mount -t vfat "$esp" /mnt/esp
	mkdir -p /mnt/esp/EFI/BOOT
	shim=/mnt/target/usr/lib/shim/shimx64.efi.signed
	if [ -f "$shim" ]; then
		# shim starts grubx64.efi from its own directory; that GRUB reads
		# the grub.cfg beside it and loads the kernel from the root.
		cp "$shim" /mnt/esp/EFI/BOOT/BOOTX64.EFI
		cp /mnt/target/usr/lib/grub/x86_64-efi-signed/grubx64.efi.signed /mnt/esp/EFI/BOOT/grubx64.efi
		cp /mnt/target/boot/grub/esp.cfg /mnt/esp/EFI/BOOT/grub.cfg
	else
		mkdir -p /mnt/esp/loader/entries
		cp /mnt/target/usr/lib/systemd/boot/efi/systemd-bootx64.efi /mnt/esp/EFI/BOOT/BOOTX64.EFI
		cp /mnt/target/boot/vmlinuz /mnt/target/boot/initrd.img /mnt/esp/
		printf 'default zelvo.conf\ntimeout 0\n' >/mnt/esp/loader/loader.conf
		cp /mnt/target/boot/zelvo.conf /mnt/esp/loader/entries/zelvo.conf
	fi
	umount /mnt/esp
	;;
esac
# What the client has printed and logged so far goes with the system.
mkdir -p /mnt/target/var/log/zelvo_client
cp /run/zelvo_client/stage2.out /run/zelvo_client/stage2.log /mnt/target/var/log/zelvo_client/
say "files: $(du -sk /mnt/target | cut -f1) KiB"
umount /mnt/target
sync
say "done"
