#!/bin/bash
# foreign_image.sh CONFDIR KVER MODROOT BUSYBOX OUTPUT
#
# Builds a boot image for a kernel of another architecture than this
# machine's, laid out as mkinitramfs lays one out. mkinitramfs itself copies
# this machine's own programs (busybox, klibc, kmod, udev) into every image,
# so the image is assembled here from the parts that serve every
# architecture and the target's own programs:
#   - initramfs-tools' init, its boot scripts and its hook functions (shell,
#     the same for every architecture); udev's boot scripts stay out, as the
#     image has no udev;
#   - the target's static busybox BUSYBOX, linked for each of its applets
#     (listed by running it under ZELVO_EMULATOR, a user-mode qemu);
#   - the modules of CONFDIR/modules and the hooks and boot scripts of
#     CONFDIR (ours), run as mkinitramfs runs them, with the modules of the
#     unpacked kernel package MODROOT (lib/modules/KVER, depmod run on it)
#     in place of /lib/modules inside a private mount namespace;
#   - the target's strip (TARGET-strip) as strip for the hooks, when there;
#   - modules.dep made for the image by depmod; a gzip'd newc cpio.
# Needs root (the mount namespace), unshare, depmod, cpio and gzip.
set -euo pipefail

[ $# = 5 ] || {
	echo "usage: foreign_image.sh CONFDIR KVER MODROOT BUSYBOX OUTPUT" >&2
	exit 2
}
confdir=$(realpath "$1")
kver=$2
modroot=$(realpath "$3")
busybox=$(realpath "$4")
output=$(realpath -m "$5")
emulator=${ZELVO_EMULATOR:?ZELVO_EMULATOR names the user-mode emulator of the target}
target_arch=${ZELVO_TARGET_ARCH:?ZELVO_TARGET_ARCH names the target architecture (dpkg)}
moddir=$modroot/lib/modules/$kver
[ -d "$moddir/kernel" ] || {
	echo "foreign_image: $moddir holds no modules" >&2
	exit 1
}
[ -f "$moddir/modules.dep" ] || depmod -b "$modroot" "$kver"

# The rest runs where /lib/modules holds the target kernel's modules alone.
if [ -z "${ZELVO_FOREIGN_IMAGE_NS:-}" ]; then
	exec env ZELVO_FOREIGN_IMAGE_NS=1 unshare -m --propagation private "$BASH" "$0" "$@"
fi
modules=$(realpath /lib/modules)
mount -t tmpfs -o size=1m,mode=755 zelvo-modules "$modules"
mkdir "$modules/$kver"
mount --bind "$moddir" "$modules/$kver"

work=$(mktemp -d "${TMPDIR:-/tmp}/zelvo-foreign-image.XXXXXX")
trap 'rm -rf "$work"' EXIT
DESTDIR=$work/root
mkdir -m 755 "$DESTDIR"
mkdir "$work/bin"
if command -v "${ZELVO_TARGET_GNU_TYPE:-none}-strip" >/dev/null 2>&1; then
	ln -s "$(command -v "$ZELVO_TARGET_GNU_TYPE-strip")" "$work/bin/strip"
fi
PATH=$work/bin:/usr/bin:/sbin:/bin

# What mkinitramfs reads and hands to the hooks. Its functions and the hooks
# are written for sh without -u.
set +u
CONFDIR=$confdir
version=$kver
MODULESDIR=/lib/modules/$kver
DPKG_ARCH=$target_arch
verbose=n
MODULES=list BUSYBOX=y KEYMAP=n RESUME= FSTYPE=
. /usr/share/initramfs-tools/scripts/functions
. /usr/share/initramfs-tools/hook-functions
. "$CONFDIR/initramfs.conf"
for conf in "$CONFDIR"/conf.d/*; do
	[ -f "$conf" ] && . "$conf"
done
export MODULESDIR version CONFDIR DESTDIR DPKG_ARCH verbose KEYMAP MODULES BUSYBOX RESUME FSTYPE

# The merged-/usr layout, as on Debian 12.
for d in bin lib sbin; do
	mkdir -p "$DESTDIR/usr/$d"
	ln -s "usr/$d" "$DESTDIR/$d"
done
for d in conf/conf.d etc run scripts "$MODULESDIR"; do
	mkdir -p "$DESTDIR/$d"
done
for x in modules.builtin modules.builtin.bin modules.builtin.modinfo modules.order; do
	[ ! -f "$MODULESDIR/$x" ] || cp -p "$MODULESDIR/$x" "$DESTDIR$MODULESDIR/$x"
done
[ ! -f "$CONFDIR/modules" ] || add_modules_from_file "$CONFDIR/modules"
hidden_dep_add_modules

cp -p /usr/share/initramfs-tools/init "$DESTDIR/init"
for dir in /usr/share/initramfs-tools/scripts "$CONFDIR/scripts"; do
	(cd "$dir" && find . -name '.?*' -prune -o -type f -print) | while read -r b; do
		case "$b" in */udev) continue ;; esac
		mkdir -p "$DESTDIR/scripts/$(dirname "$b")"
		cp -p "$dir/$b" "$DESTDIR/scripts/$(dirname "$b")/"
	done
done
echo "DPKG_ARCH=$DPKG_ARCH" >"$DESTDIR/conf/arch.conf"
cp -p "$CONFDIR/initramfs.conf" "$DESTDIR/conf"
for conf in "$CONFDIR"/conf.d/*; do
	[ ! -f "$conf" ] || cp -p "$conf" "$DESTDIR/conf/conf.d/"
done
touch "$DESTDIR/etc/fstab"
ln -s /proc/mounts "$DESTDIR/etc/mtab"
mkdir -p "$DESTDIR/etc/modprobe.d" "$DESTDIR/lib/modprobe.d"

# busybox in place of this machine's programs (initramfs-tools' zz-busybox
# hook does the same with this machine's busybox).
cp -p "$busybox" "$DESTDIR/usr/bin/busybox"
for alias in $("$emulator" "$busybox" --list-long); do
	case "$alias" in
	usr/*) alias=${alias#usr/} ;;
	*/*) ;;
	*) alias=bin/$alias ;;
	esac
	[ -e "$DESTDIR/$alias" ] || ln "$DESTDIR/usr/bin/busybox" "$DESTDIR/$alias"
done

run_scripts "$CONFDIR/hooks"
set -e # call_scripts leaves it off
for b in $(cd "$DESTDIR/scripts" && find . -mindepth 1 -type d); do
	cache_run_scripts "$DESTDIR" "/scripts/${b#./}"
done
depmod -a -b "$DESTDIR" "$version"
rm -f "$DESTDIR$MODULESDIR"/modules.*map

(cd "$DESTDIR" && find . | LC_ALL=C sort | cpio --quiet -R 0:0 -o -H newc) | gzip -n -9 >"$output.tmp"
mv "$output.tmp" "$output"
