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
root=$work/root
mkdir "$root"
(cd "$root" && cpio -id --quiet <"$image" 2>/dev/null)
out=$(chroot "$root" /usr/sbin/zelvo_client -h 2>&1) || fail "the client in the image does not start: $out"
case "$out" in
"Usage of /usr/sbin/zelvo_client:"*) ;;
*) fail "the client in the image printed: $out" ;;
esac

# The boot hook in the unpacked image, with dracut's info and die stubbed:
# both stages from local documents, in order, with the options from
# /etc/zelvo_client.conf, and their output files. /proc of the unpacked
# tree is a plain directory that holds only the kernel command line.
mkdir -p "$root/proc"
echo 'zelvo.stage1=file:///s1.json zelvo.stage2=file:///s2.json' >"$root/proc/cmdline"
echo '{"kargs": {"zelvo.hostname": "dracut-01"}, "v1": {}}' >"$root/s1.json"
echo '{"v1": {"commands": [["cat", "/run/zelvo_client/stage1.out"]]}}' >"$root/s2.json"
echo 'ZELVO_CLIENT_OPTIONS="-retry=false"' >"$root/etc/zelvo_client.conf"
status=0
env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin timeout -k 5 60 chroot "$root" /bin/sh -c '
	info() { echo "info: $*" >&2; }
	die() { echo "die: $*" >&2; exit 1; }
	. /usr/lib/dracut/hooks/pre-mount/50-zelvo_client-stages.sh
	echo "hook done"' >"$work/hook.out" 2>"$work/hook.err" || status=$?
[ "$status" = 0 ] || { cat "$work/hook.err" >&2; fail "the boot hook ended with status $status"; }
s1='map[zelvo.hostname:dracut-01 zelvo.stage1:file:///s1.json zelvo.stage2:file:///s2.json]'
s2='map[zelvo.stage1:file:///s1.json zelvo.stage2:file:///s2.json]'
[ "$(cat "$root/run/zelvo_client/stage1.out")" = "$s1" ] || fail "stage1.out: $(cat "$root/run/zelvo_client/stage1.out")"
[ "$(cat "$root/run/zelvo_client/stage2.out")" = "$s2
$s1" ] || fail "stage2.out: $(cat "$root/run/zelvo_client/stage2.out")"
[ "$(cat "$work/hook.out")" = "$s1
$s2
$s1
hook done" ] || fail "the hook's output: $(cat "$work/hook.out")"
[ "$(grep -c 'Result: success$' "$work/hook.err")" = 2 ] || { cat "$work/hook.err" >&2; fail "expected two successful stages"; }
grep -q '^info: Running zelvo_client stage 1$' "$work/hook.err" || fail "no info line for stage 1"

# A stage that fails ends the boot through die, and stage 2 does not run.
echo 'zelvo.stage1=file:///missing.json zelvo.stage2=file:///s2.json' >"$root/proc/cmdline"
rm -f "$root"/run/zelvo_client/*
status=0
env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin timeout -k 5 60 chroot "$root" /bin/sh -c '
	info() { :; }
	die() { echo "die: $*" >&2; exit 3; }
	. /usr/lib/dracut/hooks/pre-mount/50-zelvo_client-stages.sh' >"$work/hook.out" 2>"$work/hook.err" || status=$?
# The client gives up at once (-retry=false) and its reboot request fails:
# the unpacked tree has no /proc/sys/kernel.
[ "$status" = 3 ] || { cat "$work/hook.err" >&2; fail "a failed stage: status $status"; }
grep -q '^die: zelvo_client stage 1 ended with status 1$' "$work/hook.err" || fail "a failed stage: no die line"
grep -q 'Error while writing sysrq' "$work/hook.err" || fail "a failed stage: no failed reboot request"
[ ! -e "$root/run/zelvo_client/stage2.out" ] || fail "stage 2 ran after a failed stage 1"

log "PASS: dracut image"
