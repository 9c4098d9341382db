#!/bin/sh
# curl-source.sh [--refresh] CACHE
#
# Lays Debian's curl source (the upstream tarball with Debian's patches, its
# security fixes among them) out at CACHE/src for the static client's
# minimal libcurl, and checks it against tools/curl-source.pin.
#
# The pin names one source version and the SHA-256 of each of its files.
# The files come through apt-get source, which checks them against the
# signed index of the mirror; this script then checks them against the pin,
# again whenever it reuses them from CACHE, and unpacks them afresh whenever
# the pin or the files change. Only a missing or changed download reaches
# the network; everything else runs offline.
#
# apt-get runs with a private configuration under CACHE/apt: deb-src entries
# for the mirrors and suites that this machine's own sources name, with the
# same keyrings. Nothing under /etc/apt changes.
#
# --refresh: move the pin to the newest curl source that the mirrors offer
# (rewrites tools/curl-source.pin; review and commit it), then lay it out.
# ZELVO_OFFLINE=1: fail rather than reach the network.
set -eu

usage() {
	echo "usage: curl-source.sh [--refresh] CACHE" >&2
	exit 2
}
refresh=0
if [ "${1:-}" = --refresh ]; then
	refresh=1
	shift
fi
[ $# = 1 ] || usage

here=$(cd "$(dirname "$0")" && pwd)
pin=$here/curl-source.pin
mkdir -p "$1"
cache=$(cd "$1" && pwd)
downloads=$cache/downloads
src=$cache/src
say() { echo "curl-source: $*" >&2; }
die() {
	say "$*"
	exit 1
}

for tool in apt-get dpkg-source sha256sum; do
	command -v "$tool" >/dev/null 2>&1 || die "needs $tool (make deps installs it)"
done

pinned_version() { sed -n 's/^Version: *//p' "$pin"; }
# The pin's checksum lines, in the form sha256sum -c reads.
pinned_sums() { grep -E '^[0-9a-f]{64}  [^ /]+$' "$pin"; }

# True when every file the pin names is in $downloads with its checksum.
downloads_match() {
	[ -d "$downloads" ] && (cd "$downloads" && pinned_sums | sha256sum -c --status --strict) 2>/dev/null
}

# A private apt that knows the deb-src side of this machine's sources.
setup_apt() {
	apt=$cache/apt
	rm -rf "$apt"
	mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial" "$apt/sources.list.d"
	for f in /etc/apt/sources.list.d/*.sources; do
		[ -f "$f" ] || continue
		# deb822 stanzas: the same ones as source entries.
		sed 's/^Types:.*/Types: deb-src/' "$f" >"$apt/sources.list.d/$(basename "$f")"
	done
	for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
		[ -f "$f" ] || continue
		# One-line entries: each "deb" line again as "deb-src".
		sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$f" >"$apt/sources.list.d/$(basename "$f").list"
	done
	cat >"$apt/apt.conf" <<CONF
Dir::Etc::SourceList "/dev/null";
Dir::Etc::SourceParts "$apt/sources.list.d";
Dir::State::Lists "$apt/lists";
Dir::Cache "$apt/cache";
APT::Sandbox::User "root";
CONF
	APT_CONFIG=$apt/apt.conf
	export APT_CONFIG
	say "reading the source indexes of this machine's mirrors"
	apt-get update -qq >"$cache/apt-update.log" 2>&1 || {
		cat "$cache/apt-update.log" >&2
		die "apt-get update failed"
	}
}

# Downloads the source package $1 (curl or curl=VERSION) into a fresh
# $downloads; apt checks each file against the signed index as it comes.
download() {
	rm -rf "$downloads.new"
	mkdir -p "$downloads.new"
	if ! (cd "$downloads.new" && apt-get source -qq --download-only "$1") >"$cache/apt-source.log" 2>&1; then
		cat "$cache/apt-source.log" >&2
		return 1
	fi
	rm -rf "$downloads"
	mv "$downloads.new" "$downloads"
}

if [ "$refresh" = 1 ]; then
	setup_apt
	download curl || die "apt-get source curl failed"
	dsc=$(cd "$downloads" && ls curl_*.dsc)
	version=$(sed -n 's/^Version: *//p' "$downloads/$dsc")
	{
		echo "# Debian's curl source for the static client: tools/curl-source.sh checks"
		echo "# every file against these sums. Move it with: make static-update"
		echo "Version: $version"
		(cd "$downloads" && sha256sum curl_*)
	} >"$pin.new"
	mv "$pin.new" "$pin"
	say "pinned curl $version in $pin"
fi

version=$(pinned_version)
[ -n "$version" ] || die "$pin names no Version"
stamp="$version $(sha256sum <"$pin" | cut -d' ' -f1)"

if ! downloads_match; then
	[ -z "${ZELVO_OFFLINE:-}" ] || die "no checked copy of curl $version in $downloads, and ZELVO_OFFLINE is set"
	setup_apt
	say "fetching curl $version"
	if ! download "curl=$version"; then
		offered=$(apt-cache showsrc curl 2>/dev/null | sed -n 's/^Version: *//p' | tr '\n' ' ' | sed 's/ $//')
		die "the mirrors no longer offer curl $version (they offer: ${offered:-none});" \
			"run 'make static-update' to move the pin, then commit tools/curl-source.pin"
	fi
	downloads_match || {
		(cd "$downloads" && pinned_sums | sha256sum -c --strict) >&2 || true
		die "the files apt fetched for curl $version differ from $pin"
	}
fi

# Already laid out from the same checked files: nothing to say.
if [ -f "$src/.zelvo-stamp" ] && [ "$(cat "$src/.zelvo-stamp")" = "$stamp" ]; then
	exit 0
fi

# Unpacked afresh: dpkg-source checks the tarballs against the .dsc and
# applies Debian's patches.
rm -rf "$src" "$src.new"
dsc=$(cd "$downloads" && ls curl_*.dsc)
(cd "$downloads" && dpkg-source -q --no-copy -x "$dsc" "$src.new") >"$cache/dpkg-source.log" 2>&1 || {
	cat "$cache/dpkg-source.log" >&2
	die "dpkg-source could not unpack $dsc"
}
echo "$stamp" >"$src.new/.zelvo-stamp"
mv "$src.new" "$src"
say "curl $version at $src"
