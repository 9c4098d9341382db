#!/bin/bash
# dracut_test.sh PATH/TO/zelvo_client
#
# Builds a boot image for Debian's kernel with Debian's dracut and our module
# (boot/dracut/90zelvo_client), from a private copy of dracut's module tree,
# and checks that the client, every library it links, the CA bundle, the
# boot hook and the module dummy are inside. Only dracut-core is used: the
# dracut package itself would replace initramfs-tools, so the test never
# installs it and skips when dracut-core cannot be installed beside it.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
client=$(realpath "${1:?usage: dracut_test.sh PATH/TO/zelvo_client}")
. "$here/lib.sh"

[ "$(id -u)" = 0 ] || skip "needs root (it builds boot images and runs the client in a chroot)"

if ! command -v dracut >/dev/null 2>&1 && [ "$(id -u)" = 0 ] &&
	dpkg-query -W -f='${Status}\n' initramfs-tools 2>/dev/null | grep -q 'install ok installed'; then
	# dracut-core must come in without removing initramfs-tools.
	if apt-get install -s -y --no-install-recommends dracut-core 2>/dev/null | grep -q '^Remv '; then
		skip "dracut-core cannot be installed without removing packages of this machine"
	fi
fi
need_tools dracut:dracut-core cpio:cpio
kver=$(debian_kernel) || skip "no Debian kernel (linux-image-amd64) could be installed"
[ -x "$client" ] || fail "$client is not an executable"

work=$(mktemp -d "${TMPDIR:-/tmp}/zelvo-dracut.XXXXXX")
# A failed run keeps its logs for a look (the images go).
trap 'status=$?; if [ $status = 0 ]; then rm -rf "$work"; else rm -rf "$image" "$work/dracut" "$work/root"; log "logs kept in $work"; fi' EXIT

# dracut finds its modules under $dracutbasedir: a copy with ours beside
# them keeps /usr/lib/dracut as it is.
cp -a /usr/lib/dracut "$work/dracut"
cp -R "$top/boot/dracut/90zelvo_client" "$work/dracut/modules.d/"
mkdir -p "$work/confdir" "$work/tmp"

image=$work/initrd.img
log "building a dracut image for kernel $kver"
if ! ZELVO_CLIENT=$client dracutbasedir=$work/dracut dracut --conf /dev/null --confdir "$work/confdir" \
	--tmpdir "$work/tmp" --no-hostonly --no-compress --no-early-microcode --force \
	--modules "base zelvo_client" --kver "$kver" "$image" >"$work/dracut.log" 2>&1; then
	cat "$work/dracut.log" >&2
	fail "dracut failed"
fi

cpio -it --quiet <"$image" >"$work/contents" 2>/dev/null || fail "the image is not a cpio archive"
expect_in_listing "$work/contents" usr/sbin/zelvo_client etc/ssl/certs/ca-certificates.crt \
	usr/lib/dracut/hooks/pre-mount/50-zelvo_client-stages.sh
expect_libraries "$work/contents" "$client"
grep -q '/dummy\.ko' "$work/contents" || fail "the image lacks the module dummy"
if ! modinfo -k "$kver" 842 >/dev/null 2>&1; then
	grep -q '/842\.ko' "$work/contents" && fail "the image holds a module 842 that the kernel lacks"
fi

# The client starts with nothing but what the image holds.
mkdir "$work/root"
(cd "$work/root" && cpio -id --quiet <"$image" 2>/dev/null)
out=$(chroot "$work/root" /usr/sbin/zelvo_client -h 2>&1) || fail "the client in the image does not start: $out"
case "$out" in
"Usage of /usr/sbin/zelvo_client:"*) ;;
*) fail "the client in the image printed: $out" ;;
esac

log "PASS: dracut image"
