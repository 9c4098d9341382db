#!/bin/bash
# uki.sh: builds a signed unified kernel image that holds the client.
#
#   uki.sh --key KEY --cert CERT --cmdline TEXT --out FILE
#          [--kernel VMLINUZ] [--initrd IMAGE | --client PATH [--conf DIR]]
#          [--modules most|dep|list|netboot]
#
# One EFI program made of systemd's EFI stub (systemd-boot-efi) and, as its
# sections, the kernel, the boot image, the kernel command line and the
# distribution's os-release; signed with KEY and CERT (PEM) by sbsign. The
# firmware checks the signature over all of it, so that under Secure Boot
# neither the client, its CA bundle nor the command line (the boot server's
# URLs) can be changed without the key; the stub ignores a command line
# given by the boot loader then.
#
# The boot image is the operator's (--initrd), or one built here by
# initramfs-tools for the kernel's version with our hook and boot script
# from boot/initramfs-tools and the client --client, in a private
# configuration (/etc/initramfs-tools is left alone). --conf DIR adds
# site files: DIR's hooks/, scripts/ and conf.d/ are copied over ours, and
# a file DIR/modules lists modules to add. --modules is initramfs-tools'
# MODULES (default most: the drivers for any machine).
#
# The kernel is the newest Debian kernel in /boot unless --kernel names one;
# with --client, its modules must be in /lib/modules. The result is written
# beside FILE and moved into place once signed: a failed run leaves nothing.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
stub=/usr/lib/systemd/boot/efi/linuxx64.efi.stub

die() {
	echo "uki: $*" >&2
	exit 1
}

key="" cert="" cmdline="" out="" kernel="" initrd="" client="" conf="" modules=most
while [ $# -gt 0 ]; do
	[ $# -ge 2 ] || die "$1 needs a value"
	case $1 in
	--key) key=$2 ;;
	--cert) cert=$2 ;;
	--cmdline) cmdline=$2 ;;
	--out) out=$2 ;;
	--kernel) kernel=$2 ;;
	--initrd) initrd=$2 ;;
	--client) client=$2 ;;
	--conf) conf=$2 ;;
	--modules) modules=$2 ;;
	*) die "unknown option $1" ;;
	esac
	shift 2
done
[ -n "$key" ] && [ -n "$cert" ] || die "a signing key and its certificate are needed (KEY= and CERT=)"
[ -r "$key" ] || die "cannot read the key $key"
[ -r "$cert" ] || die "cannot read the certificate $cert"
[ -n "$cmdline" ] || die "the kernel command line is needed (CMDLINE=): it is signed with the image"
[ -n "$out" ] || die "the output file is needed (--out)"
[ -z "$initrd" ] || [ -z "$client" ] || die "--initrd and --client exclude each other"
[ -n "$initrd" ] || [ -n "$client" ] || die "a boot image (INITRD=) or a client to build one with is needed"
[ -z "$initrd" ] || [ -r "$initrd" ] || die "cannot read the boot image $initrd"
[ -z "$client" ] || [ -x "$client" ] || die "$client is not an executable"
[ -z "$conf" ] || [ -d "$conf" ] || die "$conf is not a directory"
case $modules in most | dep | list | netboot) ;; *) die "--modules: most, dep, list or netboot, not $modules" ;; esac
[ -r "$stub" ] || die "no EFI stub at $stub (Debian's systemd-boot-efi)"
for tool in objcopy objdump sbsign; do
	command -v "$tool" >/dev/null || die "$tool is missing (binutils, sbsigntool)"
done
if [ -z "$kernel" ]; then
	kernel=$(ls /boot/vmlinuz-* 2>/dev/null | sort -V | tail -n 1)
	[ -n "$kernel" ] || die "no kernel in /boot: name one with KERNEL="
fi
[ -r "$kernel" ] || die "cannot read the kernel $kernel"

work=$(mktemp -d "${TMPDIR:-/tmp}/zelvo-uki.XXXXXX")
partial=$out.partial
trap 'rm -rf "$work" "$partial"' EXIT

# --- the boot image -------------------------------------------------------------
if [ -z "$initrd" ]; then
	command -v mkinitramfs >/dev/null || die "mkinitramfs is missing (initramfs-tools)"
	kver=${kernel##*/vmlinuz-}
	[ -d "/lib/modules/$kver" ] || die "no modules for kernel $kver in /lib/modules"
	top=$(cd "$here/../.." && pwd)
	c=$work/initramfs-tools
	mkdir -p "$c/hooks" "$c/scripts/init-premount" "$c/conf.d"
	printf 'MODULES=%s\nBUSYBOX=y\nKEYMAP=n\nCOMPRESS=gzip\nRUNSIZE=10%%\nFSTYPE=auto\n' \
		"$modules" >"$c/initramfs.conf"
	cp "$top/boot/initramfs-tools/hooks/zelvo_client" "$c/hooks/"
	cp "$top/boot/initramfs-tools/scripts/init-premount/zelvo_client" "$c/scripts/init-premount/"
	cp "$top/boot/initramfs-tools/conf.d/zelvo_client" "$c/conf.d/"
	: >"$c/modules"
	if [ -n "$conf" ]; then
		for d in hooks scripts conf.d; do
			[ ! -d "$conf/$d" ] || cp -R "$conf/$d/." "$c/$d/"
		done
		[ ! -f "$conf/modules" ] || cp "$conf/modules" "$c/modules"
	fi
	initrd=$work/initrd.img
	ZELVO_CLIENT=$(realpath "$client") mkinitramfs -d "$c" -o "$initrd" "$kver" >"$work/mkinitramfs.log" 2>&1 ||
		{
			cat "$work/mkinitramfs.log" >&2
			die "mkinitramfs failed"
		}
	grep '^[WE]: ' "$work/mkinitramfs.log" >&2 || true
fi

# --- the sections -----------------------------------------------------------------
printf '%s' "$cmdline" >"$work/cmdline"
osrel=/etc/os-release
[ -r "$osrel" ] || osrel=/usr/lib/os-release
# Each section starts on the next page boundary after the stub's last one
# (and after each other), in the stub's own address space.
next=0
while read -r idx _ size vma _; do
	case $idx in [0-9]*) [ $((0x$vma + 0x$size)) -le "$next" ] || next=$((0x$vma + 0x$size)) ;; esac
done < <(objdump -h "$stub")
sections=()
for pair in ".osrel:$osrel" ".cmdline:$work/cmdline" ".linux:$kernel" ".initrd:$initrd"; do
	name=${pair%%:*} file=${pair#*:}
	next=$(((next + 4095) / 4096 * 4096))
	sections+=(--add-section "$name=$file" --change-section-vma "$name=$(printf '0x%x' "$next")")
	next=$((next + $(stat -L -c %s "$file")))
done
objcopy "${sections[@]}" "$stub" "$work/unsigned.efi" || die "objcopy failed"

sbsign --key "$key" --cert "$cert" --output "$partial" "$work/unsigned.efi" >"$work/sbsign.log" 2>&1 ||
	{
		cat "$work/sbsign.log" >&2
		die "sbsign failed"
	}
mv "$partial" "$out"
echo "uki: $out (kernel $kernel, $(stat -c %s "$out") bytes, signed by $(openssl x509 -noout -subject -in "$cert" 2>/dev/null || echo "$cert"))"
