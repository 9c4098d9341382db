#!/bin/sh
# built-using.sh CLIENT CXX
#
# Prints the Built-Using field of the Debian package for CLIENT: the source
# packages whose code a static client carries inside it (glibc, libstdc++,
# OpenSSL, zlib and fmt, found through the archives CXX links, and curl
# from tools/curl-source.pin). Prints nothing for a dynamically linked
# client, which carries none.
set -eu
client=$1
cxx=$2
here=$(cd "$(dirname "$0")" && pwd)

if readelf -l "$client" | grep -q 'program interpreter'; then
	exit 0
fi

sources=""
for archive in libc.a libstdc++.a libssl.a libcrypto.a libz.a; do
	path=$("$cxx" -print-file-name="$archive")
	[ -f "$path" ] || { echo "built-using: $cxx finds no $archive" >&2; exit 1; }
	# "libc6-dev:amd64: /usr/lib/x86_64-linux-gnu/libc.a": the package with
	# its architecture, so that a multiarch machine names one.
	package=$(dpkg -S "$(realpath "$path")" 2>/dev/null | head -n 1 | sed 's/: .*//')
	[ -n "$package" ] || package=$(dpkg -S "$path" | head -n 1 | sed 's/: .*//')
	sources="$sources
$(dpkg-query -W -f='${source:Package} (= ${source:Version})\n' "$package")"
done
# fmt is compiled in from its headers.
sources="$sources
$(dpkg-query -W -f='${source:Package} (= ${source:Version})\n' libfmt-dev 2>/dev/null | head -n 1)"
sources="$sources
curl (= $(sed -n 's/^Version: //p' "$here/curl-source.pin"))"

printf '%s\n' "$sources" | sed '/^$/d' | sort -u | paste -sd, - | sed 's/,/, /g'
