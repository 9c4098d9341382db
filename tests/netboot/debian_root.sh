#!/bin/bash
# Sourced by the network boot test. debian_root NAME PACKAGES DEST CACHE_DIR [APT_PACKAGES]
#
# Unpacks into DEST a Debian 12 root made with debootstrap (minbase, with
# PACKAGES, separated by commas), as an operator makes one; APT_PACKAGES
# (separated by spaces) are then installed in it with apt-get, whose
# resolver, unlike debootstrap's, picks among alternatives (dracut for a
# kernel's initramfs tool, where debootstrap takes initramfs-tools).
# debootstrap runs once: its root is kept in CACHE_DIR as NAME-HASH.tar,
# HASH naming the package lists and this file, so that later runs, and a
# fresh clone on the same machine, unpack it in seconds; older roots of the
# same NAME go.
debian_root() {
	local name=$1 packages=$2 dest=$3 cache=$4 apt_packages=${5:-} key tarball tmp
	key=$( { echo "$packages"; [ -z "$apt_packages" ] || echo "apt: $apt_packages"; cat "${BASH_SOURCE[0]}"; } |
		sha256sum | cut -c1-16)
	tarball=$cache/$name-$key.tar
	if [ ! -s "$tarball" ]; then
		mkdir -p "$cache"
		tmp=$(mktemp -d "$cache/.$name.XXXXXX")
		echo "debootstrap bookworm (minbase, $packages${apt_packages:+; then apt-get install $apt_packages}) for $tarball"
		if ! debootstrap --variant=minbase --include="$packages" bookworm "$tmp/root" \
			http://deb.debian.org/debian >"$tmp/debootstrap.log" 2>&1; then
			tail -n 20 "$tmp/debootstrap.log" >&2
			rm -rf "$tmp"
			return 1
		fi
		if [ -n "$apt_packages" ]; then
			# No service starts in the chroot (a sysvinit root would start
			# them through invoke-rc.d).
			printf '#!/bin/sh\nexit 101\n' >"$tmp/root/usr/sbin/policy-rc.d"
			chmod 0755 "$tmp/root/usr/sbin/policy-rc.d"
			# shellcheck disable=SC2086 # a list of package names
			if ! in_root "$tmp/root" sh -c 'apt-get update -q && apt-get install -y -q --no-install-recommends "$@"' \
				sh $apt_packages >"$tmp/apt.log" 2>&1; then
				tail -n 20 "$tmp/apt.log" >&2
				rm -rf "$tmp"
				return 1
			fi
			rm -f "$tmp/root/usr/sbin/policy-rc.d"
			cat "$tmp/apt.log"
		fi
		rm -rf "$tmp"/root/var/cache/apt/archives/*.deb "$tmp"/root/var/lib/apt/lists/*
		tar -C "$tmp/root" -cf "$tmp/root.tar" . && mv -f "$tmp/root.tar" "$tarball"
		rm -rf "$tmp"
		# The hash's 16 characters: dracut-nm's roots are not dracut's.
		find "$cache" -maxdepth 1 -name "$name-????????????????.tar" ! -name "${tarball##*/}" -delete
	fi
	mkdir -p "$dest"
	tar -C "$dest" -xf "$tarball"
}

# in_root DEST COMMAND...: COMMAND in a chroot of DEST, with /proc, /sys and
# /dev mounted there in a private mount namespace only; TMPDIR, a path of
# this machine, is not passed on.
in_root() {
	local dest=$1
	shift
	unshare --mount --fork bash -c '
		dest=$1
		shift
		mount -t proc proc "$dest/proc" && mount -t sysfs sys "$dest/sys" && mount --rbind /dev "$dest/dev" &&
			exec env -u TMPDIR DEBIAN_FRONTEND=noninteractive chroot "$dest" "$@"
	' sh "$dest" "$@"
}
