#!/bin/sh
# A whole HTTPS attempt through the client against the same requests made
# by one curl process, pair by pair in the same run: the action POST, a
# chain of two documents and three small files with their digests (a HEAD
# and a GET each), the command `true`, and the report POST (a 2 kB form):
# twelve requests to one nginx on 127.0.0.1. Then the latency of the
# exchanges themselves: N rounds of the action POST and the report POST
# through the client's HTTP layer (bench/http_roundtrip.cc), against the
# same requests by one curl process.
#
#   bench/http_bench.sh [build/zelvo_client] [BENCH_BUILD_DIR] [MORE_CLIENTS...]
#                                                 (as root; R=15 rounds, N=200)
#
# Both keep their connection between requests (curl within one process),
# so each makes one TLS handshake, and both trust the run's certificate
# alone (SSL_CERT_FILE for the client, without SSL_CERT_DIR; --cacert). Each round runs the contenders one after
# the other, in an order that rotates; each figure is the median of R
# rounds, wall time of the whole process. Further client binaries (an older
# build, say) join the comparison. The client runs inside tests/isolate.sh,
# so even a failed attempt could not reach the machine's reboot.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
client=$(realpath "${1:-build/zelvo_client}")
build=$(realpath -m "${2:-$top/build-bench}")
shift 2 2>/dev/null || shift $#
others=
for c in "$@"; do others="$others $(realpath "$c")"; done
R=${R:-15}
N=${N:-200}
. "$top/bench/lib.sh"
for tool in nginx curl openssl python3; do
  command -v $tool >/dev/null 2>&1 || [ -x /usr/sbin/$tool ] || { echo "http_bench: needs $tool" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/zelvo-http-bench.XXXXXX")
nginx_pid=
cleanup() {
  [ -z "$nginx_pid" ] || kill "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/www" "$work/tmp"

port=$(freeport)
base="https://127.0.0.1:$port"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null

files=
for f in a b c; do
  head -c 20000 /dev/urandom >"$work/www/$f"
  sum=$(openssl dgst -sha256 -r "$work/www/$f" | cut -d' ' -f1)
  files="$files${files:+,}\"$f\":{\"url\":\"$base/$f\",\"sha256\":\"$sum\"}"
done
printf '{"v1":{"chain":"%s/chain2.json"}}' "$base" >"$work/www/chain1.json"
printf '{"v1":{"files":{%s},"commands":["true"]}}' "$files" >"$work/www/chain2.json"
nginx_start "$work" "$port" <<CONF
  server {
    listen 127.0.0.1:$port ssl;
    ssl_certificate $work/cert.pem;
    ssl_certificate_key $work/key.pem;
    root $work/www;
    location = /action { default_type application/json; return 200 '{"v1":{"chain":"$base/chain1.json"}}'; }
    location = /report { return 200 ''; }
  }
CONF
printf 'zelvo.stage2=%s/action zelvo.report=%s/report\n' "$base" "$base" >"$work/cmdline"

# The report the client sends: the result and the rendered configuration.
form="debug.config=$(printf '%2000s' | tr ' ' c)&message=success"
printf '%s' "$form" >"$work/form"
# curl, one process: the same twelve requests, in order (each part after a
# "next" starts from no options).
ca="cacert = \"$work/cert.pem\""
{
  printf '%s\nurl = "%s/action"\ndata = ""\noutput = "/dev/null"\n' "$ca" "$base"
  for f in chain1.json chain2.json a b c; do
    printf 'next\n%s\nurl = "%s/%s"\nhead\noutput = "/dev/null"\n' "$ca" "$base" "$f"
    printf 'next\n%s\nurl = "%s/%s"\noutput = "%s/tmp/%s"\n' "$ca" "$base" "$f" "$work" "$f"
  done
  printf 'next\n%s\nurl = "%s/report"\ndata = "@%s/form"\noutput = "/dev/null"\n' "$ca" "$base" "$work"
} >"$work/curl.cfg"

cat >"$work/loop.sh" <<'LOOP'
set -eu
work=$1 client=$2 R=$3
shift 3
others=$*
unset SSL_CERT_DIR
us() { echo $(( $(date +%s%N) / 1000 )); }
run_client() {
  SSL_CERT_FILE=$work/cert.pem TMPDIR=$work/tmp "$1" -cmdline "$work/cmdline" -retry=false \
    >/dev/null 2>"$work/client.log"
}
# After the timing: the attempt succeeded.
check() {
  [ "$1" = 0 ] || grep -q '^.\{20\}Result: success$' "$work/client.log" ||
    { cat "$work/client.log" >&2; exit 1; }
}
contender() {
  case $1 in
  0) curl -s -K "$work/curl.cfg" ;;
  1) run_client "$client" ;;
  *)
    idx=$(($1 - 2))
    set -- $others
    shift $idx
    run_client "$1"
    ;;
  esac
}
count=2
for o in $others; do count=$((count + 1)); done
r=0
while [ $r -lt "$R" ]; do
  k=0
  while [ $k -lt $count ]; do
    c=$(( (k + r) % count ))
    start=$(us)
    contender $c
    echo $(( $(us) - start )) >>"$work/$c.t"
    check $c
    rm -f "$work"/tmp/*
    k=$((k + 1))
  done
  r=$((r + 1))
done
median() { sort -n "$work/$1.t" | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
k=$(median 0)
printf '%-44s %7d us (median of %d)\n' "curl, one process: 12 requests" "$k" "$R"
c=1
for who in "$client" $others; do
  m=$(median $c)
  printf '%-44s %7d us  %5s x curl\n' "$(basename "$(dirname "$who")")/$(basename "$who"): the attempt" \
    "$m" "$(awk -v a="$m" -v b="$k" 'BEGIN { printf "%.2f", a / b }')"
  c=$((c + 1))
done
LOOP
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) cores)"
echo "A whole HTTPS attempt against $base (12 requests):"
isolated "$work" sh "$work/loop.sh" "$work" "$client" "$R" $others

# ---- The exchanges alone: N rounds of the action POST and the report POST ----
cmake -S "$top" -B "$build" -G Ninja -DZELVO_BENCH=ON -DZELVO_TESTS=OFF >/dev/null
ninja -C "$build" http_roundtrip >/dev/null
echo "$N rounds of the action POST (body read) and the report POST (2 kB form, reply dropped):"
env -u SSL_CERT_DIR SSL_CERT_FILE="$work/cert.pem" "$build/http_roundtrip" "$base/action" "$base/report" "$N"
: >"$work/rounds.cfg"
i=0
while [ $i -lt "$N" ]; do
  [ $i -gt 0 ] && echo next >>"$work/rounds.cfg"
  printf '%s\nurl = "%s/action"\ndata = ""\noutput = "/dev/null"\nwrite-out = "A %%{time_total}\\n"\nnext\n' "$ca" "$base" >>"$work/rounds.cfg"
  printf '%s\nurl = "%s/report"\ndata = "@%s/form"\noutput = "/dev/null"\nwrite-out = "R %%{time_total}\\n"\n' "$ca" "$base" "$work" >>"$work/rounds.cfg"
  i=$((i + 1))
done
curl -s -K "$work/rounds.cfg" >"$work/rounds.out"
stats() {
  sort -n | awk -v label="$1" '{ v[NR] = $1 * 1000000; s += v[NR] }
    END { printf "%-34s median %7.0f us  p90 %7.0f us  mean %7.0f us\n", label, v[int(NR / 2) + 1], v[int(NR * 9 / 10) + 1], s / NR }'
}
grep '^A ' "$work/rounds.out" | cut -d' ' -f2 | stats "curl, one process: action POST"
grep '^R ' "$work/rounds.out" | cut -d' ' -f2 | stats "curl, one process: report POST"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
