#!/bin/sh
# The dynamic and the static client side by side, in one run:
#   - file size (as built and stripped) and the shared libraries it loads;
#   - start-up: a whole run of a file:// job (an empty document, no report);
#   - an action POST and its report over HTTP, and the same over HTTPS, to
#     nginx on 127.0.0.1;
#   - peak RSS of each of those runs (GNU time's, the median of 20 runs);
#   - the size of a boot image built by initramfs-tools with our hook around
#     each binary (skipped without mkinitramfs and a Debian kernel).
#
#   bench/static_bench.sh [DYNAMIC [STATIC]]   (as root; N=200 runs a case)
#
# Defaults: build/zelvo_client and build-static/zelvo_client. The runs are
# interleaved (dynamic, static, dynamic, ...) and happen inside
# tests/isolate.sh, so even a failed attempt could not reach the machine's
# reboot. Measured, not asserted.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
dynamic=$(realpath "${1:-$top/build/zelvo_client}")
static=$(realpath "${2:-$top/build-static/zelvo_client}")
N=${N:-200}
[ "$(id -u)" = 0 ] || { echo "static_bench: needs root (tests/isolate.sh)" >&2; exit 1; }
for f in "$dynamic" "$static"; do
	[ -x "$f" ] || { echo "static_bench: $f is not built" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/zelvo-static-bench.XXXXXX")
servers=
cleanup() {
	[ -z "$servers" ] || kill "$servers" 2>/dev/null || true
	rm -rf "$work"
}
trap cleanup EXIT

# --- sizes -------------------------------------------------------------------
kib() { echo $((($(stat -L -c %s "$1") + 1023) / 1024)); }
libraries() { ldd "$1" 2>/dev/null | awk '/=>/ { print $3 } !/=>/ && $1 ~ /^\// { print $1 }'; }
echo "== size"
for kind in dynamic static; do
	eval "bin=\$$kind"
	strip -o "$work/$kind.stripped" "$bin"
	n=0 total=0
	for lib in $(libraries "$bin"); do
		n=$((n + 1))
		total=$((total + $(stat -L -c %s "$lib")))
	done
	printf '%-8s %7d KiB built, %7d KiB stripped, %2d shared libraries of %6d KiB\n' \
		"$kind" "$(kib "$bin")" "$(kib "$work/$kind.stripped")" "$n" $(((total + 1023) / 1024))
done

# --- server ------------------------------------------------------------------
# nginx answers every request, POSTs included, with the document {"v1":{}}
# in one write, over HTTP and HTTPS on 127.0.0.1.
for tool in nginx openssl python3; do
	command -v $tool >/dev/null 2>&1 || [ -x /usr/sbin/$tool ] || { echo "static_bench: needs $tool" >&2; exit 1; }
done
freeport() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
http_port=$(freeport)
https_port=$(freeport)
ec="-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
# shellcheck disable=SC2086
openssl req -x509 $ec -keyout "$work/ca.key" -out "$work/ca.pem" -days 2 -subj /CN=bench-ca 2>/dev/null
# shellcheck disable=SC2086
openssl req $ec -keyout "$work/srv.key" -out "$work/srv.csr" -subj /CN=127.0.0.1 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\n' >"$work/ext"
openssl x509 -req -in "$work/srv.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial \
	-days 2 -extfile "$work/ext" -out "$work/srv.pem" 2>/dev/null
mkdir -p "$work/logs"
cat >"$work/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
user root;
pid $work/nginx.pid;
error_log $work/logs/error.log;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $work/body;
  proxy_temp_path $work/proxy;
  fastcgi_temp_path $work/fastcgi;
  uwsgi_temp_path $work/uwsgi;
  scgi_temp_path $work/scgi;
  default_type application/json;
  server { listen 127.0.0.1:$http_port; location / { return 200 '{"v1":{}}'; } }
  server {
    listen 127.0.0.1:$https_port ssl;
    ssl_certificate $work/srv.pem;
    ssl_certificate_key $work/srv.key;
    location / { return 200 '{"v1":{}}'; }
  }
}
CONF
/usr/sbin/nginx -p "$work" -e "$work/logs/error.log" -c "$work/nginx.conf" &
servers=$!
python3 - "$http_port" "$https_port" <<'PY' || { echo "static_bench: nginx did not start" >&2; exit 1; }
import socket, sys, time
for port in sys.argv[1:]:
    for _ in range(100):
        try:
            socket.create_connection(("127.0.0.1", int(port)), 1).close()
            break
        except OSError:
            time.sleep(0.05)
    else:
        sys.exit(1)
PY

echo '{"v1":{}}' >"$work/action.json"
echo "zelvo.stage2=file://$work/action.json" >"$work/file.cmdline"
for scheme in http https; do
	eval "port=\$${scheme}_port"
	echo "zelvo.stage2=$scheme://127.0.0.1:$port/action zelvo.report=$scheme://127.0.0.1:$port/report" \
		>"$work/$scheme.cmdline"
done

# --- runs --------------------------------------------------------------------
cat >"$work/driver.py" <<'PY'
import os, statistics, sys, time
work, n = sys.argv[1], int(sys.argv[2])
binaries = {"dynamic": sys.argv[3], "static": sys.argv[4]}
env = {"PATH": "/usr/bin:/bin", "SSL_CERT_FILE": work + "/ca.pem", "TZ": "UTC"}
null = os.open("/dev/null", os.O_RDWR)
quiet = [(os.POSIX_SPAWN_DUP2, null, 0), (os.POSIX_SPAWN_DUP2, null, 1), (os.POSIX_SPAWN_DUP2, null, 2)]
def spawn(argv):
    pid = os.posix_spawn(argv[0], argv, env, file_actions=quiet)
    _, status, _ = os.wait4(pid, 0)
    if status != 0:
        sys.exit("%s failed: status %d" % (" ".join(argv), status))
def run(binary, case):
    argv = [binary, "-cmdline", "%s/%s.cmdline" % (work, case), "-retry=false"]
    start = time.perf_counter_ns()
    spawn(argv)
    return (time.perf_counter_ns() - start) / 1000
# Peak RSS through GNU time: a child of this interpreter would inherit its
# high-water mark. time's own, the floor of the figure, is shown.
def peak(argv):
    if not os.access("/usr/bin/time", os.X_OK):
        return 0
    spawn(["/usr/bin/time", "-f", "%M", "-o", work + "/rss"] + argv)
    return int(open(work + "/rss").read().split()[-1])
print("%-20s %-8s peak RSS %6d KiB (the floor of the RSS figures)" % ("/usr/bin/time", "", peak(["/bin/true"])))
labels = {"file": "file:// job", "http": "HTTP action+report", "https": "HTTPS action+report"}
for case in ("file", "http", "https"):
    walls = {k: [] for k in binaries}
    rss = {k: [] for k in binaries}
    for kind, binary in binaries.items():
        run(binary, case)  # warm the page cache
    for i in range(n):
        for kind, binary in binaries.items():
            walls[kind].append(run(binary, case))
            if i < 20:
                rss[kind].append(peak([binary, "-cmdline", "%s/%s.cmdline" % (work, case), "-retry=false"]))
    for kind in binaries:
        w = sorted(walls[kind])
        print("%-20s %-8s median %7.0f us  p90 %7.0f us  peak RSS %6d KiB" % (
            labels[case], kind, statistics.median(w), w[int(len(w) * 0.9)],
            statistics.median(rss[kind])))
PY
echo "== runs ($N each, interleaved; wall time of the whole process)"
"$top/tests/isolate.sh" "$work/out" python3 "$work/driver.py" "$work" "$N" "$dynamic" "$static"

# --- boot images -------------------------------------------------------------
kver=$(ls /boot/vmlinuz-*-amd64 2>/dev/null | sed 's#^/boot/vmlinuz-##' | sort -rV | head -n 1)
if ! command -v mkinitramfs >/dev/null 2>&1 || [ -z "$kver" ] || [ ! -d "/lib/modules/$kver" ]; then
	echo "== boot image: skipped (needs initramfs-tools and a Debian kernel)"
	exit 0
fi
conf=$work/initramfs-tools
mkdir -p "$conf/hooks" "$conf/scripts" "$conf/conf.d"
printf 'MODULES=list\nBUSYBOX=y\nKEYMAP=n\nCOMPRESS=gzip\nRUNSIZE=10%%\nFSTYPE=auto\n' >"$conf/initramfs.conf"
: >"$conf/modules"
cp "$top/boot/initramfs-tools/hooks/zelvo_client" "$conf/hooks/"
echo "== boot image (initramfs-tools, kernel $kver, gzip, with our hook)"
for kind in dynamic static; do
	eval "bin=\$$kind"
	ZELVO_CLIENT=$bin mkinitramfs -d "$conf" -o "$work/$kind.img" "$kver" >"$work/$kind.log" 2>&1 || {
		cat "$work/$kind.log" >&2
		echo "static_bench: mkinitramfs failed" >&2
		exit 1
	}
	files=$(lsinitramfs "$work/$kind.img" | wc -l)
	printf '%-8s %7d KiB, %d entries\n' "$kind" "$(kib "$work/$kind.img")" "$files"
done
