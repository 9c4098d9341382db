#!/bin/bash
# Sourced by the network boot test. debian_root NAME PACKAGES DEST CACHE_DIR
#
# Unpacks into DEST a Debian 12 root made with debootstrap (minbase, with
# PACKAGES, separated by commas), as an operator makes one. debootstrap runs
# once: its root is kept in CACHE_DIR as NAME-HASH.tar, HASH naming the
# package list and this file, so that later runs, and a fresh clone on the
# same machine, unpack it in seconds; older roots of the same NAME go.
debian_root() {
	local name=$1 packages=$2 dest=$3 cache=$4 key tarball tmp
	key=$( { echo "$packages"; cat "${BASH_SOURCE[0]}"; } | sha256sum | cut -c1-16)
	tarball=$cache/$name-$key.tar
	if [ ! -s "$tarball" ]; then
		mkdir -p "$cache"
		tmp=$(mktemp -d "$cache/.$name.XXXXXX")
		echo "debootstrap bookworm (minbase, $packages) for $tarball"
		if ! debootstrap --variant=minbase --include="$packages" bookworm "$tmp/root" \
			http://deb.debian.org/debian >"$tmp/debootstrap.log" 2>&1; then
			tail -n 20 "$tmp/debootstrap.log" >&2
			rm -rf "$tmp"
			return 1
		fi
		rm -rf "$tmp"/root/var/cache/apt/archives/*.deb "$tmp"/root/var/lib/apt/lists/*
		tar -C "$tmp/root" -cf "$tmp/root.tar" . && mv -f "$tmp/root.tar" "$tarball"
		rm -rf "$tmp"
		find "$cache" -maxdepth 1 -name "$name-*.tar" ! -name "${tarball##*/}" -delete
	fi
	mkdir -p "$dest"
	tar -C "$dest" -xf "$tarball"
}

# in_root DEST COMMAND...: COMMAND in a chroot of DEST, with /proc, /sys and
# /dev mounted there in a private mount namespace only.
in_root() {
	local dest=$1
	shift
	unshare --mount --fork bash -c '
		dest=$1
		shift
		mount -t proc proc "$dest/proc" && mount -t sysfs sys "$dest/sys" && mount --rbind /dev "$dest/dev" &&
			DEBIAN_FRONTEND=noninteractive exec chroot "$dest" "$@"
	' sh "$dest" "$@"
}
