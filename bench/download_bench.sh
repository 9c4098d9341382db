#!/bin/sh
# Wall time and peak memory of a verified download through the client,
# side by side with `curl -s -o FILE URL && openssl dgst -sha256 FILE`.
#
#   bench/download_bench.sh [build/zelvo_client]     (as root; R=3 rounds)
#
# nginx serves files of 100 MiB and 1 GiB on 127.0.0.1 from the page cache.
# The client runs a file:// action with one file spec (url and sha256) and
# the command `true`, with TMPDIR on a tmpfs and then on disk; curl writes
# into the same directory. Each figure is the best of R rounds. The client
# runs inside tests/isolate.sh, so even a failed attempt could not reach the
# machine's reboot. The same runs are repeated over HTTPS, with a
# certificate made for the run (SSL_CERT_FILE for the client, --cacert for
# curl). SIZES (in MiB), PROTOS ("http https") and R may be set in the
# environment.
set -eu
client=$(realpath "${1:-build/zelvo_client}")
top=$(cd "$(dirname "$0")/.." && pwd)
R=${R:-3}
SIZES=${SIZES:-"100 1024"}
PROTOS=${PROTOS:-"http https"}
for tool in nginx curl openssl python3; do
  command -v $tool >/dev/null 2>&1 || [ -x /usr/sbin/$tool ] || { echo "bench: needs $tool" >&2; exit 1; }
done
[ -x /usr/bin/time ] || { echo "bench: needs /usr/bin/time (apt-get install time)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/zelvo-bench.XXXXXX")
nginx_pid=
cleanup() {
  [ -z "$nginx_pid" ] || kill "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/www" "$work/logs" "$work/disk" "$work/tmpfs"

freeport() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
port=$(freeport)
sport=$(freeport)
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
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
  sendfile on;
  client_body_temp_path $work/body;
  proxy_temp_path $work/proxy;
  fastcgi_temp_path $work/fastcgi;
  uwsgi_temp_path $work/uwsgi;
  scgi_temp_path $work/scgi;
  server { listen 127.0.0.1:$port; root $work/www; }
  server {
    listen 127.0.0.1:$sport ssl;
    ssl_certificate $work/cert.pem;
    ssl_certificate_key $work/key.pem;
    root $work/www;
  }
}
CONF
/usr/sbin/nginx -p "$work" -e "$work/logs/error.log" -c "$work/nginx.conf" &
nginx_pid=$!
i=0
until curl -s -o /dev/null "http://127.0.0.1:$port/"; do
  i=$((i + 1)); [ $i -lt 100 ] || { echo "bench: nginx did not start" >&2; exit 1; }
  sleep 0.05
done

for mib in $SIZES; do
  head -c $((mib * 1048576)) /dev/urandom >"$work/www/f$mib"
  sum=$(openssl dgst -sha256 -r "$work/www/f$mib" | cut -d' ' -f1)
  for proto in http https; do
    p=$port
    [ $proto = http ] || p=$sport
    printf '{"v1":{"files":{"img":{"url":"%s://127.0.0.1:%s/f%s","sha256":"%s"}},"commands":["true"]}}' \
      "$proto" "$p" "$mib" "$sum" >"$work/action-$proto-$mib.json"
    printf 'zelvo.stage2=file://%s/action-%s-%s.json\n' "$work" "$proto" "$mib" >"$work/cmdline-$proto-$mib"
  done
  cat "$work/www/f$mib" >/dev/null  # into the page cache
done

cat >"$work/loop.sh" <<'LOOP'
set -eu
work=$1 client=$2 R=$3 port=$4 sport=$5 SIZES=$6 PROTOS=$7
mount -t tmpfs -o size=3g zelvo-bench "$work/tmpfs"
us() { echo $(( $(date +%s%N) / 1000 )); }
printf '%-6s %-6s %6s %12s %12s %7s %14s\n' proto target MiB "client ms" "curl+ssl ms" ratio "client RSS KiB"
for proto in $PROTOS; do
 p=$port
 [ $proto = http ] || p=$sport
 for target in tmpfs disk; do
  dir=$work/$target
  for mib in $SIZES; do
    best_c= best_k= rss=
    r=0
    while [ $r -lt "$R" ]; do
      sync
      start=$(us)
      SSL_CERT_FILE=$work/cert.pem TMPDIR=$dir /usr/bin/time -o "$work/time" -f '%M' \
        "$client" -cmdline "$work/cmdline-$proto-$mib" \
        -retry=false -report none >/dev/null 2>"$work/client.log"
      t=$(( $(us) - start ))
      grep -q '^.\{20\}Result: success$' "$work/client.log" || { cat "$work/client.log" >&2; exit 1; }
      [ -z "$(ls -A "$dir")" ] || { echo "bench: the client left files in $dir" >&2; exit 1; }
      m=$(tail -n 1 "$work/time")
      if [ -z "$best_c" ] || [ "$t" -lt "$best_c" ]; then best_c=$t; fi
      if [ -z "$rss" ] || [ "$m" -gt "$rss" ]; then rss=$m; fi

      sync
      start=$(us)
      curl -s --cacert "$work/cert.pem" -o "$dir/f" "$proto://127.0.0.1:$p/f$mib" &&
        openssl dgst -sha256 "$dir/f" >/dev/null
      t=$(( $(us) - start ))
      rm -f "$dir/f"
      if [ -z "$best_k" ] || [ "$t" -lt "$best_k" ]; then best_k=$t; fi
      r=$((r + 1))
    done
    ratio=$(awk -v a="$best_c" -v b="$best_k" 'BEGIN { printf "%.2f", a / b }')
    printf '%-6s %-6s %6s %12d %12d %7s %14s\n' "$proto" "$target" "$mib" $((best_c / 1000)) $((best_k / 1000)) \
      "$ratio" "$rss"
  done
 done
done
LOOP
"$top/tests/isolate.sh" "$work/out" sh "$work/loop.sh" "$work" "$client" "$R" "$port" "$sport" "$SIZES" "$PROTOS"
if [ -e "$work/out/sysrq-trigger" ]; then
  echo "bench: an attempt failed (reboot request caught)" >&2
  exit 1
fi
