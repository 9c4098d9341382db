#!/bin/bash
# name_lookup_test.sh PATH/TO/http_get
#
# Inside a network namespace of its own that holds only a loopback, and a
# mount namespace whose /etc/resolv.conf names a DNS server of the test on
# 127.0.0.1: the name boot.zelvo.test moves between two servers, 127.0.0.2
# and 127.0.0.3 on the same port, at every lookup (time to live 0). One
# http_get process fetches seven URLs from it: three from a server that
# keeps the connection open, then four whose replies close it. Prints the
# result of each, then "lookups N" (the A queries the DNS server got) and
# "on 127.0.0.2 N" / "on 127.0.0.3 N" (the requests each server got).
#
# name_lookup_test.sh PATH/TO/http_get short: instead, fetches
# boot.zelvo.test and missing.zelvo.test (no such name) under each limit
# of 4 to 12 open files, and prints the distinct results, the port shown
# as PORT.
#
# Needs root, unshare, ip and python3; exits 77 (skip) without them.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
http_get=$(realpath "${1:?usage: name_lookup_test.sh PATH/TO/http_get}")
[ "$(id -u)" = 0 ] || { echo "name_lookup_test: needs root" >&2; exit 77; }
for tool in unshare ip python3; do
	command -v "$tool" >/dev/null 2>&1 || { echo "name_lookup_test: needs $tool" >&2; exit 77; }
done
if [ -z "${ZELVO_LOOKUP_TEST_NS:-}" ]; then
	ZELVO_LOOKUP_TEST_NS=1 exec unshare -n -m --propagation private bash "$0" "$@"
fi
ip link set lo up
work=$(mktemp -d "${TMPDIR:-/tmp}/zelvo-lookup.XXXXXX")
pids=()
cleanup() {
	for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
	for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
	rm -rf "$work"
}
trap cleanup EXIT
echo "nameserver 127.0.0.1" >"$work/resolv.conf"
mount --bind "$work/resolv.conf" /etc/resolv.conf

python3 "$here/static/dns_server.py" "$work" boot.zelvo.test=127.0.0.2,127.0.0.3 &
pids+=($!)
exec 3< <(exec python3 "$here/servers/odd_server.py" --address 127.0.0.2 --lifetime 60 \
	--log "$work/127.0.0.2.log")
pids+=($!)
read -r -t 10 port <&3
python3 "$here/servers/odd_server.py" --address 127.0.0.3 --port "$port" --lifetime 60 \
	--log "$work/127.0.0.3.log" >/dev/null &
pids+=($!)
for _ in $(seq 100); do
	[ -e "$work/dns.ready" ] && (exec 4<>"/dev/tcp/127.0.0.3/$port") 2>/dev/null && break
	sleep 0.1
done

url=http://boot.zelvo.test:$port
if [ "${2:-}" = short ]; then
	for limit in $(seq 4 12); do
		python3 -c '
import os, resource, sys
os.closerange(3, 1 << 20)
n = int(sys.argv[1])
resource.setrlimit(resource.RLIMIT_NOFILE, (n, n))
os.execv(sys.argv[2], sys.argv[2:])' "$limit" "$http_get" "$url/kept?body=k" \
			"http://missing.zelvo.test:$port/" 3<&- || true
	done | sed "s/:$port\//:PORT\//g" | sort -u
	exit 0
fi
"$http_get" "$url/kept?body=k" "$url/kept?body=k" "$url/kept?body=k" \
	"$url/closed?body=c&header=Connection:close" "$url/closed?body=c&header=Connection:close" \
	"$url/closed?body=c&header=Connection:close" "$url/closed?body=c&header=Connection:close"
n=$(grep -c '^A boot.zelvo.test$' "$work/dns.log") || true
echo "lookups ${n:-0}"
for a in 127.0.0.2 127.0.0.3; do
	n=$(grep -c '"method"' "$work/$a.log" 2>/dev/null) || true
	echo "on $a ${n:-0}"
done
