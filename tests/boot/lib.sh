# Helpers shared by the boot environment tests (sourced by bash).

# TEST_NAME (default boot-test) starts every line these print.
log() { echo "${TEST_NAME:-boot-test}: $*" >&2; }
fail() {
	echo "${TEST_NAME:-boot-test}: FAIL: $*" >&2
	exit 1
}
# A test skips only where the machine cannot give what it needs; in CI
# (CI=true, a fresh Debian machine as root) that is a failure.
skip() {
	if [ "${CI:-}" = true ]; then
		fail "would skip in CI: $*"
	fi
	echo "${TEST_NAME:-boot-test}: SKIP: $*" >&2
	exit 0
}

# need_tools COMMAND:PACKAGE...: installs the Debian packages of the missing
# commands (as root, with apt-get), or skips the test.
need_tools() {
	local pair missing=""
	for pair in "$@"; do
		command -v "${pair%%:*}" >/dev/null 2>&1 || missing="$missing ${pair#*:}"
	done
	[ -z "$missing" ] && return 0
	[ "$(id -u)" = 0 ] || skip "needs root to install:$missing"
	command -v apt-get >/dev/null 2>&1 || skip "no apt-get to install:$missing"
	log "installing:$missing"
	# shellcheck disable=SC2086
	{ apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q \
		--no-install-recommends $missing; } >&2 || skip "could not install:$missing"
	for pair in "$@"; do
		command -v "${pair%%:*}" >/dev/null 2>&1 || skip "${pair%%:*} is still missing after installing ${pair#*:}"
	done
}

# need_files PATH:PACKAGE...: installs the Debian packages of the missing
# files (as root, with apt-get), or skips the test.
need_files() {
	local pair missing=""
	for pair in "$@"; do
		[ -e "${pair%%:*}" ] || missing="$missing ${pair#*:}"
	done
	[ -z "$missing" ] && return 0
	[ "$(id -u)" = 0 ] || skip "needs root to install:$missing"
	command -v apt-get >/dev/null 2>&1 || skip "no apt-get to install:$missing"
	log "installing:$missing"
	# shellcheck disable=SC2086
	{ DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends $missing ||
		{ apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q \
			--no-install-recommends $missing; }; } >&2 || skip "could not install:$missing"
	for pair in "$@"; do
		[ -e "${pair%%:*}" ] || skip "${pair%%:*} is still missing after installing ${pair#*:}"
	done
}

# debian_kernel: prints the version of the newest installed Debian amd64
# kernel that has its image and its modules, installing linux-image-amd64
# when there is none.
debian_kernel() {
	local k
	if ! ls /boot/vmlinuz-*-amd64 >/dev/null 2>&1; then
		[ "$(id -u)" = 0 ] || return 1
		{ DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends linux-image-amd64 ||
			{ apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q \
				--no-install-recommends linux-image-amd64; }; } >&2 || return 1
	fi
	for k in $(ls /boot/vmlinuz-*-amd64 | sed 's#^/boot/vmlinuz-##' | sort -rV); do
		if [ -r "/boot/vmlinuz-$k" ] && [ -d "/lib/modules/$k/kernel" ]; then
			echo "$k"
			return 0
		fi
	done
	return 1
}

# expect_in_listing LISTING PATH...: each path is in the image's listing.
expect_in_listing() {
	local listing=$1 path
	shift
	for path in "$@"; do
		grep -qx "\(\./\)\?$path" "$listing" || fail "the image lacks $path"
	done
}

# expect_libraries LISTING BINARY: every shared library that BINARY needs is
# in the image's listing (matched by file name); a static BINARY needs none.
expect_libraries() {
	local listing=$1 lib n=0
	case "$(ldd "$2" 2>&1 || true)" in
	*"not a dynamic executable"* | *"statically linked"*) return 0 ;;
	esac
	for lib in $(ldd "$2" | awk '/=>/ { print $3 } !/=>/ && $1 ~ /^\// { print $1 }'); do
		grep -q "/${lib##*/}\$" "$listing" || fail "the image lacks the library $lib"
		n=$((n + 1))
	done
	[ "$n" -gt 0 ] || fail "ldd found no libraries for $2"
}

# expect_line LOG TEXT [suffix]: a console line is TEXT (or ends with it).
expect_line() {
	local pattern
	pattern=$(printf '%s' "$2" | sed 's/[][\.*^$/]/\\&/g')
	if [ "${3:-}" = suffix ]; then
		grep -q "$pattern\$" "$1" || fail "no console line ends with: $2"
	else
		grep -q "^$pattern\$" "$1" || fail "no console line: $2"
	fi
}

# url_decode TEXT: the form-encoded TEXT as it was before encoding.
url_decode() {
	local s=${1//+/ }
	printf '%b' "${s//%/\\x}"
}
