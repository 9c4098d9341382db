#!/bin/bash
# chroot_test.sh PATH/TO/zelvo_client
#
# Runs the static client in a root that holds nothing but the client, a
# static busybox, /etc/resolv.conf, a CA bundle, /dev/null, an empty /tmp
# and the kernel command line file, with an HTTPS boot server and a small
# DNS server on the loopback of a network namespace of its own. The client
# reaches the server by a host name that only that DNS server knows:
#   - the whole job: the action by POST, a chain link, a staged file with
#     its sha256, two commands, the report; the server's log, the client's
#     output and an empty /tmp are checked;
#   - the CA bundle where Fedora, openSUSE, Alpine and RHEL keep it, and
#     named by SSL_CERT_FILE and SSL_CERT_DIR; with none at all the client
#     fails on the certificate and requests its reboot (into the root's
#     own /proc directory);
#   - host names from /etc/hosts alone, and an nsswitch.conf that names
#     modules the root does not hold.
#
# Run it inside tests/isolate.sh (the ctest entry does): it refuses to run
# unless /proc is the private tmpfs. A client built for another architecture
# runs under the static emulator that ZELVO_EMULATOR names (ctest sets it
# for a cross build), copied into the root beside it. Needs root, unshare,
# busybox (package busybox-static), openssl and python3; exits 77 (skip)
# without them, and fails instead with CI=true.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
client=$(realpath "${1:?usage: chroot_test.sh PATH/TO/zelvo_client}")
name=boot.zelvo.test

fail() {
	echo "chroot_test: FAIL: $*" >&2
	exit 1
}
# In CI (CI=true), where every test must run, a test that cannot is a failure.
skip() {
	[ "${CI:-}" != true ] || fail "cannot run in CI: $*"
	echo "chroot_test: SKIP: $*" >&2
	exit 77
}

# is_static FILE: FILE is an executable that loads no shared library.
is_static() {
	case "$(ldd "$1" 2>&1 || true)" in
	*"not a dynamic executable"* | *"statically linked"*) return 0 ;;
	esac
	return 1
}

[ "$(id -u)" = 0 ] || skip "needs root"
[ "$(stat -f -c %T /proc)" = tmpfs ] && [ ! -e /proc/sysrq-trigger ] ||
	skip "run it inside tests/isolate.sh"
busybox=$(command -v busybox || true)
[ -n "$busybox" ] && is_static "$busybox" ||
	skip "needs a static busybox (busybox-static)"
for tool in unshare openssl python3; do
	command -v "$tool" >/dev/null 2>&1 || skip "needs $tool"
done
[ -x "$client" ] || fail "$client is not an executable"
is_static "$client" || fail "$client loads shared libraries: $(ldd "$client" 2>&1)"
emulator=()
if [ -n "${ZELVO_EMULATOR:-}" ]; then
	is_static "$ZELVO_EMULATOR" || fail "the emulator $ZELVO_EMULATOR is not a static executable"
	emulator=(/usr/bin/emulator)
fi

# Into a network namespace that holds only a loopback.
if [ -z "${ZELVO_CHROOT_TEST_NETNS:-}" ]; then
	ZELVO_CHROOT_TEST_NETNS=1 exec unshare -n bash "$0" "$@"
fi
"$busybox" ip link set lo up

work=$(mktemp -d "${TMPDIR:-/tmp}/zelvo-chroot.XXXXXX")
pids=()
cleanup() {
	local status=$?
	for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
	for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
	if [ $status = 0 ]; then rm -rf "$work"; else echo "chroot_test: logs kept in $work" >&2; fi
}
trap cleanup EXIT

# --- certificates and servers ------------------------------------------------
tls=$work/tls
mkdir -p "$tls"
ec=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
openssl req -x509 "${ec[@]}" -keyout "$tls/ca.key" -out "$tls/ca.crt" -days 2 \
	-subj /CN=zelvo-chroot-test-ca >/dev/null 2>&1 &&
	openssl req "${ec[@]}" -keyout "$tls/server.key" -out "$tls/server.csr" -subj "/CN=$name" \
		>/dev/null 2>&1 &&
	printf 'subjectAltName=DNS:%s\n' "$name" >"$tls/ext" &&
	openssl x509 -req -in "$tls/server.csr" -CA "$tls/ca.crt" -CAkey "$tls/ca.key" -CAcreateserial \
		-days 2 -extfile "$tls/ext" -out "$tls/server.crt" >/dev/null 2>&1 ||
	fail "could not make the test certificates"
head -c 300000 /dev/urandom >"$tls/payload"
payload_sum=$(sha256sum "$tls/payload" | cut -d' ' -f1)

python3 "$here/dns_server.py" "$tls" "$name=127.0.0.1" &
pids+=($!)
python3 "$here/boot_server.py" "$tls" "$name" &
pids+=($!)
for _ in $(seq 100); do [ -e "$tls/dns.ready" ] && [ -s "$tls/port" ] && break; sleep 0.1; done
[ -e "$tls/dns.ready" ] && [ -s "$tls/port" ] || fail "the test servers did not start"
port=$(cat "$tls/port")
server=https://$name:$port

# --- the root ----------------------------------------------------------------
root=$work/root
mkdir -p "$root/usr/sbin" "$root/bin" "$root/etc/ssl/certs" "$root/dev"
mkdir -m 1777 "$root/tmp"
cp "$client" "$root/usr/sbin/zelvo_client"
cp "$busybox" "$root/bin/busybox"
[ -z "${ZELVO_EMULATOR:-}" ] || { mkdir -p "$root/usr/bin" && cp "$ZELVO_EMULATOR" "$root/usr/bin/emulator"; }
for applet in sh cat cut echo sha256sum; do ln -s busybox "$root/bin/$applet"; done
mknod -m 666 "$root/dev/null" c 1 3
echo "nameserver 127.0.0.1" >"$root/etc/resolv.conf"
cp "$tls/ca.crt" "$root/etc/ssl/certs/ca-certificates.crt"

# run NAME ACTION [VAR=VALUE...]: one run of the client in the root, with
# -retry=false and an environment of PATH and the given variables only.
# Leaves $work/NAME.out, $work/NAME.err and the status in $work/NAME.status.
run() {
	local label=$1 action=$2 status=0
	shift 2
	echo "zelvo.stage2=$server$action zelvo.report=$server/report zelvo.server=$name:$port" \
		>"$root/cmdline"
	env -i PATH=/bin:/usr/sbin "$@" timeout -k 5 60 chroot "$root" \
		"${emulator[@]}" /usr/sbin/zelvo_client -cmdline /cmdline -retry=false \
		>"$work/$label.out" 2>"$work/$label.err" || status=$?
	echo "$status" >"$work/$label.status"
}
# expect_success NAME: the run ended well, and its report said so.
expect_success() {
	[ "$(cat "$work/$1.status")" = 0 ] && grep -q ' Result: success$' "$work/$1.err" || {
		cat "$work/$1.err" >&2
		fail "$1: status $(cat "$work/$1.status")"
	}
}
reports() { find "$tls" -name 'report.*' | wc -l; }

# --- the whole job -----------------------------------------------------------
run job /action
expect_success job
kargs="map[zelvo.report:$server/report zelvo.server:$name:$port zelvo.stage2:$server/action]"
# The kernel parameters after each of the two loads, then the commands.
printf '%s\n%s\n%s\n%s\n' "$kargs" "$kargs" "$payload_sum" "staged from $name:$port" >"$work/job.expected"
diff -u "$work/job.expected" "$work/job.out" || fail "job: the client's standard output differs"
grep -q "Download saved to: /tmp/" "$work/job.err" || fail "job: no staged download in the log"
cat >"$work/requests.expected" <<EOF
POST /action host=$name:$port range= type=application/x-www-form-urlencoded length=0
HEAD /chain.json host=$name:$port range= type= length=0
GET /chain.json host=$name:$port range= type= length=0
HEAD /payload.bin host=$name:$port range= type= length=0
GET /payload.bin host=$name:$port range=bytes=0- type= length=0
EOF
grep -v '^POST /report ' "$tls/requests" >"$work/requests.got"
diff -u "$work/requests.expected" "$work/requests.got" || fail "job: the server's requests differ"
grep -q "^POST /report host=$name:$port range= type=application/x-www-form-urlencoded " \
	"$tls/requests" || fail "job: no report"
report=$(cat "$tls/report.1")
[[ $report == debug.config=%7B%0A* ]] && [[ $report == *"&message=success" ]] ||
	fail "job: the report is ${report:0:200}"
[[ $report == *"%22url%22%3A+%22https%3A%2F%2F$name%3A$port%2Fpayload.bin%22"* ]] ||
	fail "job: the report lacks the evaluated file URL"
grep -q "^A $name\$" "$tls/dns.log" || fail "job: the name was never asked of the DNS server"
[ -z "$(ls -A "$root/tmp")" ] || fail "job: left in /tmp: $(ls -A "$root/tmp")"

# --- where the CA certificates are -------------------------------------------
rm "$root/etc/ssl/certs/ca-certificates.crt"
for bundle in /etc/pki/tls/certs/ca-bundle.crt /etc/ssl/ca-bundle.pem /etc/ssl/cert.pem \
	/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem; do
	mkdir -p "$root$(dirname "$bundle")"
	cp "$tls/ca.crt" "$root$bundle"
	before=$(reports)
	run bundle /plain
	expect_success bundle
	[ "$(reports)" = $((before + 1)) ] || fail "bundle at $bundle: no report arrived"
	rm "$root$bundle"
done
mkdir -p "$root/certs"
cp "$tls/ca.crt" "$root/certs/test-ca.pem"
run cert-file /plain SSL_CERT_FILE=/certs/test-ca.pem
expect_success cert-file
run cert-dir /plain SSL_CERT_DIR=/nowhere:/certs
expect_success cert-dir

# No bundle anywhere: the action fails on the certificate, the report cannot
# be sent either, and the client gives up with its reboot request. The root
# gets a /proc of plain directories to take the two bytes.
rm -r "$root/certs"
mkdir -p "$root/proc/sys/kernel"
run untrusted /plain
[ "$(cat "$work/untrusted.status")" = 0 ] || { cat "$work/untrusted.err" >&2; fail "untrusted: status $(cat "$work/untrusted.status")"; }
grep -q "Result: error: Post \"$server/plain\": x509: certificate signed by unknown authority\$" \
	"$work/untrusted.err" || { cat "$work/untrusted.err" >&2; fail "untrusted: not the certificate error"; }
[ "$(cat "$root/proc/sys/kernel/sysrq")" = 1 ] && [ "$(cat "$root/proc/sysrq-trigger")" = b ] ||
	fail "untrusted: no reboot request"
rm -r "$root/proc"
cp "$tls/ca.crt" "$root/etc/ssl/certs/ca-certificates.crt"

# --- host names --------------------------------------------------------------
# /etc/hosts alone, without a name server.
mv "$root/etc/resolv.conf" "$work/resolv.conf"
echo "127.0.0.1 $name" >"$root/etc/hosts"
: >"$tls/dns.log"
run hosts /plain
expect_success hosts
[ ! -s "$tls/dns.log" ] || fail "hosts: the DNS server was asked: $(cat "$tls/dns.log")"
rm "$root/etc/hosts"
mv "$work/resolv.conf" "$root/etc/resolv.conf"

# An nsswitch.conf such as Fedora's: the modules it names are not in the
# root, and the built-in sources answer in its order.
echo 'hosts: files myhostname resolve [!UNAVAIL=return] dns' >"$root/etc/nsswitch.conf"
run nsswitch /plain
expect_success nsswitch
grep -q "^A $name\$" "$tls/dns.log" || fail "nsswitch: the DNS server was never asked"

echo "chroot_test: PASS"
