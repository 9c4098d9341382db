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
# An image without systemd, which runs the stages from its pre-mount hook
# (where dracut-network and systemd are installed, the network module would
# take systemd-networkd, and the image would run them as a unit).
log "building a dracut image for kernel $kver"
if ! ZELVO_CLIENT=$client dracutbasedir=$work/dracut dracut --conf /dev/null --confdir "$work/confdir" \
	--tmpdir "$work/tmp" --no-hostonly --no-compress --no-early-microcode --force \
	--modules "base zelvo_client" --omit "systemd systemd-networkd" --kver "$kver" "$image" >"$work/dracut.log" 2>&1; then
	cat "$work/dracut.log" >&2
	fail "dracut failed"
fi

cpio -it --quiet <"$image" >"$work/contents" 2>/dev/null || fail "the image is not a cpio archive"
expect_in_listing "$work/contents" usr/sbin/zelvo_client etc/ssl/certs/ca-certificates.crt \
	usr/lib/dracut/hooks/pre-mount/50-zelvo_client-stages.sh usr/lib/dracut/hooks/cmdline/20-zelvo_client-cmdline.sh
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

# The hooks run in a PID namespace of their own besides the chroot: should
# one ever ask for a reboot, only that namespace would end.
in_root() {
	env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin timeout -k 5 60 unshare --pid --fork chroot "$root" /bin/sh -c "$1"
}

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
in_root '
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
# Each stage's log is kept beside its output: the same lines as on the console.
for n in 1 2; do
	grep -q ' Result: success$' "$root/run/zelvo_client/stage$n.log" || fail "stage$n.log: $(cat "$root/run/zelvo_client/stage$n.log")"
done
[ "$(grep -v '^info: ' "$work/hook.err")" = "$(cat "$root/run/zelvo_client/stage1.log" "$root/run/zelvo_client/stage2.log")" ] ||
	fail "the stage logs are not what the console showed"

# zelvo.after: a value it does not know is warned about and the boot goes
# on; an installer booted without root= that should go on booting stops
# with a clear message (reboot and poweroff are checked by the network boot
# test, in a guest).
echo 'zelvo.stage2=file:///s2.json zelvo.after=later' >"$root/proc/cmdline"
out=$(in_root 'info() { :; }; warn() { echo "warn: $*"; }; die() { echo "die: $*"; exit 3; }
	. /usr/lib/dracut/hooks/pre-mount/50-zelvo_client-stages.sh; echo "went on"' 2>/dev/null) || true
[ "$(echo "$out" | tail -n 2)" = "warn: zelvo_client: zelvo.after=later is not boot, reboot or poweroff; booting on
went on" ] || fail "zelvo.after=later: $out"
echo 'zelvo.stage2=file:///s2.json' >"$root/proc/cmdline"
out=$(in_root 'info() { :; }; die() { echo "die: $*"; exit 3; }; root=zelvo_client:none
	. /usr/lib/dracut/hooks/pre-mount/50-zelvo_client-stages.sh; echo "went on"' 2>/dev/null) && fail "no root, zelvo.after unset: went on"
[ "$(echo "$out" | tail -n 1)" = "die: zelvo_client: stages done, and there is no root= to boot (zelvo.after=reboot or poweroff end an installer)" ] ||
	fail "no root, zelvo.after unset: $out"

# The cmdline hook: a stage on the command line lets an installer boot
# without root=, and BOOTIF alone or ip= bring the network module in.
# cmdline_hook CMDLINE: prints root, rootok and the added parameters.
cmdline_hook() {
	echo "$1" >"$root/proc/cmdline"
	rm -rf "$root/etc/cmdline.d"
	in_root 'root=$(for w in $(cat /proc/cmdline); do case $w in root=*) echo ${w#root=} ;; esac; done)
		. /usr/lib/dracut/hooks/cmdline/20-zelvo_client-cmdline.sh
		printf "root=%s rootok=%s " "$root" "${rootok:-}"; cat /etc/cmdline.d/90-zelvo_client.conf 2>/dev/null | tr "\n" " "'
}
while IFS='|' read -r cmdline expected; do
	got=$(cmdline_hook "$cmdline" | sed 's/ *$//')
	[ "$got" = "$expected" ] || fail "cmdline hook with '$cmdline': '$got', expected '$expected'"
done <<'CASES'
BOOTIF=01-52-54-00-12-34-56 zelvo.stage2=http://boot/a|root=zelvo_client:none rootok=1 rd.neednet=1 ip=dhcp
ip=dhcp rd.neednet=1 root=/dev/vda1 zelvo.stage1=http://boot/a|root=/dev/vda1 rootok=
ip=ens2:dhcp zelvo.stage2|root=zelvo_client:none rootok=1 rd.neednet=1
root=/dev/vda1 BOOTIF=01-52-54-00-12-34-56|root=/dev/vda1 rootok=
CASES

# The module's check names the Debian packages that the build host lacks
# (here: every program, as PATH finds none), instead of dracut's messages.
mkdir -p "$work/fakebase/modules.d/40network" "$work/fakesystemd"
touch "$work/fakesystemd/systemd" && chmod +x "$work/fakesystemd/systemd"
got=$(PATH=/nonexistent /bin/bash -c '. "$1"; derror() { echo "$*"; }
	dracutbasedir=$2 systemdutildir=$3 ZELVO_CLIENT=$4 check' sh "$top/boot/dracut/90zelvo_client/module-setup.sh" \
	"$work/fakebase" "$work/fakesystemd" "$client") && fail "the module's check passed without the packages"
[ "$got" = "zelvo_client: the boot image needs packages that are not installed: coreutils procps an init package (systemd-sysv or sysvinit-core) dbus" ] ||
	fail "the module's check without the packages: $got"

# A stage that fails ends the boot through die, and stage 2 does not run.
echo 'zelvo.stage1=file:///missing.json zelvo.stage2=file:///s2.json' >"$root/proc/cmdline"
rm -f "$root"/run/zelvo_client/*
status=0
in_root '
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
