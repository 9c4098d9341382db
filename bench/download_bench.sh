#!/bin/sh
# Wall time and peak memory of a verified download through the client, pair
# by pair in the same run with
#   curl -s -o FILE URL && openssl dgst -sha256 FILE     ("curl+dgst")
#   curl -s -o FILE URL                                  ("curl")
# and, for the floors, `openssl dgst -sha256 FILE` alone and the removal of
# the stored file (`rm`), which the client does as part of its job.
#
#   bench/download_bench.sh [build/zelvo_client [OTHER/zelvo_client]]
#                                                 (as root; R=5 rounds)
#
# nginx serves files of 100 MiB and 1 GiB on 127.0.0.1 from the page cache,
# over HTTP and over HTTPS (a certificate made for the run: SSL_CERT_FILE
# without SSL_CERT_DIR for the client, --cacert for curl). The client runs a file:// action with
# one file spec (url and sha256) and the command `true`, with TMPDIR on a
# tmpfs and then on disk; curl writes into the same directory. Each round
# runs the client and the tools one after the other, in an order that
# rotates from round to round; each figure is the median of R rounds, the
# memory the largest peak RSS seen. A second client (say, a build of the
# tree before a change) runs in the same rounds, in the column "other ms".
# The client runs inside tests/isolate.sh,
# so even a failed attempt could not reach the machine's reboot. SIZES (in
# MiB), PROTOS ("http https"), TARGETS ("tmpfs disk") and R may be set in
# the environment.
#
# CPUS ("all 1 2") runs everything on the client's side (the client, curl,
# openssl, rm; not nginx, which stands for a server elsewhere) on all cores,
# then pinned with taskset to one core and to two, as on a boot VM with one
# or two vCPUs. The run ends with the goals, each a ratio of the same run:
#   all cores, HTTP, tmpfs:  client <= 0.40 x curl+dgst
#   one core, HTTP, tmpfs:   client <= 0.80 x curl+dgst+rm
#   two cores, HTTP, tmpfs:  client <= 0.50 x curl+dgst
#   all cores, HTTPS, tmpfs: client <= 0.55 x curl+dgst and <= 0.90 x curl
#   every run:               client's peak RSS <= curl's
# taken at the largest size; a goal whose run was left out is not shown.
# Under each goal: the client's CPU time and, on all cores, its floor: the
# SHA-256 of the whole file on one core at `openssl speed`'s rate, then the
# removal.
set -eu
client=$(realpath "${1:-build/zelvo_client}")
other=${2:+$(realpath "$2")}
top=$(cd "$(dirname "$0")/.." && pwd)
R=${R:-5}
. "$top/bench/lib.sh"
SIZES=${SIZES:-"100 1024"}
PROTOS=${PROTOS:-"http https"}
TARGETS=${TARGETS:-"tmpfs disk"}
CPUS=${CPUS:-"all 1 2"}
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
mkdir -p "$work/www" "$work/disk" "$work/tmpfs"

port=$(freeport)
sport=$(freeport)
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
nginx_start "$work" "$port" "$sport" <<CONF
  sendfile on;
  server { listen 127.0.0.1:$port; root $work/www; }
  server {
    listen 127.0.0.1:$sport ssl;
    ssl_certificate $work/cert.pem;
    ssl_certificate_key $work/key.pem;
    root $work/www;
  }
CONF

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
work=$1 client=$2 R=$3 port=$4 sport=$5 SIZES=$6 PROTOS=$7 TARGETS=$8 CPUS=$9 other=${10}
mount -t tmpfs -o size=3g zelvo-bench "$work/tmpfs"
unset SSL_CERT_DIR
us() { echo $(( $(date +%s%N) / 1000 )); }
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
# The cores of this run: all, or the last one or two of those this shell may use.
last=$(($(nproc) - 1))
# run NAME CMD...: one timed run, its wall time, peak RSS and CPU time
# (user and system, in ms) appended to $work/NAME.t, NAME.m and NAME.cpu
run() {
  name=$1; shift
  sync
  start=$(us)
  /usr/bin/time -o "$work/time" -f '%M %U %S' $pin "$@"
  echo $(( $(us) - start )) >>"$work/$name.t"
  tail -n 1 "$work/time" | awk -v m="$work/$name.m" -v c="$work/$name.cpu" \
    '{ print $1 >>m; printf "%d\n", ($2 + $3) * 1000 >>c }'
}
# hashms MIB: the ms that SHA-256 takes for MIB MiB on one of this run's
# cores at OpenSSL's own rate (openssl speed, 128 KiB blocks)
hashms() {
  $pin openssl speed -evp sha256 -bytes 131072 -seconds 1 2>/dev/null |
    awk -v mib="$1" '$1 == "sha256" { r = $2 + 0; printf "%d\n", mib * 1048576 / (r * 1000) * 1000 }'
}
# client NAME PATH: one run of the client at PATH
client() {
  SSL_CERT_FILE=$work/cert.pem TMPDIR=$dir run "$1" "$2" \
    -cmdline "$work/cmdline-$proto-$mib" -retry=false -report none >/dev/null 2>"$work/client.log"
  grep -q '^.\{20\}Result: success$' "$work/client.log" || { cat "$work/client.log" >&2; exit 1; }
  [ -z "$(ls -A "$dir")" ] || { echo "bench: the client left files in $dir" >&2; exit 1; }
}
one() {
  case $1 in
  client) client client "$client" ;;
  other) [ -z "$other" ] || client other "$other" ;;
  curldgst)
    sync
    start=$(us)
    $pin curl -s --cacert "$work/cert.pem" -o "$dir/f" "$url" && $pin openssl dgst -sha256 "$dir/f" >/dev/null
    echo $(( $(us) - start )) >>"$work/curldgst.t"
    # openssl alone on the file just stored: the floor of the digest
    run dgst openssl dgst -sha256 "$dir/f" >/dev/null
    rm -f "$dir/f"
    ;;
  curl)
    run curl curl -s --cacert "$work/cert.pem" -o "$dir/f" "$url"
    # The client removes its file as part of the job; this is what that costs.
    start=$(us)
    $pin rm -f "$dir/f"
    echo $(( $(us) - start )) >>"$work/rm.t"
    ;;
  esac
}
: >"$work/results"
printf '%-5s %-5s %5s %4s | %9s %9s %9s %9s %9s %6s | %9s %9s %9s %9s | %10s %10s\n' proto to MiB cpus \
  "client ms" "other ms" "curl+dgst" "curl ms" "dgst ms" "rm ms" "/curl+dgst" "/curl" "/c+d+rm" \
  "other/c+d" "client KiB" "curl KiB"
for cpus in $CPUS; do
 case $cpus in
 all) pin= ;;
 1) pin="taskset -c $last" ;;
 2) pin="taskset -c $((last - 1)),$last" ;;
 *) echo "bench: CPUS takes all, 1 and 2" >&2; exit 1 ;;
 esac
 for proto in $PROTOS; do
  p=$port
  [ $proto = http ] || p=$sport
  for target in $TARGETS; do
   dir=$work/$target
   for mib in $SIZES; do
    url=$proto://127.0.0.1:$p/f$mib
    rm -f "$work"/*.t "$work"/*.m "$work"/*.cpu
    r=0
    while [ $r -lt "$R" ]; do
      case $((r % 4)) in
      0) order="client curldgst other curl" ;;
      1) order="curldgst curl client other" ;;
      2) order="curl other client curldgst" ;;
      *) order="other client curl curldgst" ;;
      esac
      for what in $order; do one $what; done
      r=$((r + 1))
    done
    h=$(hashms "$mib")
    c=$(median <"$work/client.t") k=$(median <"$work/curldgst.t")
    cc=$(median <"$work/client.cpu")
    u=$(median <"$work/curl.t") d=$(median <"$work/dgst.t") x=$(median <"$work/rm.t")
    o=0 or=-
    if [ -n "$other" ]; then o=$(median <"$work/other.t") or=$(ratio "$o" "$k"); fi
    cm=$(sort -n "$work/client.m" | tail -n 1) um=$(sort -n "$work/curl.m" | tail -n 1)
    printf '%-5s %-5s %5s %4s | %9d %9d %9d %9d %9d %6d | %9s %9s %9s %9s | %10s %10s\n' "$proto" "$target" \
      "$mib" "$cpus" $((c / 1000)) $((o / 1000)) $((k / 1000)) $((u / 1000)) $((d / 1000)) $((x / 1000)) \
      "$(ratio "$c" "$k")" "$(ratio "$c" "$u")" "$(ratio "$c" $((k + x)))" "$or" "$cm" "$um"
    echo "$proto $target $mib $cpus $c $k $u $x $cm $um $cc $h" >>"$work/results"
   done
  done
 done
done
# goal PROTO CPUS WHAT LIMIT TEXT: the ratio of the largest size's run
goal() {
  awk -v proto="$1" -v cpus="$2" -v what="$3" -v limit="$4" -v text="$5" '
    $1 == proto && $2 == "tmpfs" && $4 == cpus && $3 + 0 >= size { size = $3 + 0; line = $0 }
    END {
      if (line == "") exit
      split(line, f, " ")
      if (what == "c+d") r = f[5] / f[6]
      else if (what == "curl") r = f[5] / f[7]
      else r = f[5] / (f[6] + f[8])
      printf "goal %-40s %.2f <= %.2f %s\n", text " (" size " MiB)", r, limit, r <= limit ? "met" : "MISSED"
      # On all cores, what no client that reads the file back for its digest
      # goes below: hashing the whole file on one core, then removing it.
      # Pinned, the client is bound by its CPU time (receiving, storing,
      # reading back, hashing, removing), shown beside its wall time.
      c = f[5] / 1000; k = f[6] / 1000; u = f[7] / 1000; x = f[8] / 1000; cc = f[11]; h = f[12]
      d = what == "c+d" ? k : what == "curl" ? u : k + x
      if (cpus == "all") printf "     floor %.2f (hash %d ms + rm %d = %d ms); client CPU %d ms in %d ms\n", (h + x) / d, h, x, h + x, cc, c
      else printf "     client CPU %d ms in %d ms on %s core(s), of it hash %d ms and rm %d\n", cc, c, cpus, h, x
    }' "$work/results"
}
echo
goal http all c+d 0.40 "all cores, HTTP: client / curl+dgst"
goal http 1 c+d+rm 0.80 "one core, HTTP: client / curl+dgst+rm"
goal http 2 c+d 0.50 "two cores, HTTP: client / curl+dgst"
goal https all c+d 0.55 "all cores, HTTPS: client / curl+dgst"
goal https all curl 0.90 "all cores, HTTPS: client / curl"
awk '{ if ($9 > $10) { over++; printf "goal peak RSS over curl'"'"'s: %s %s %s MiB on %s cores: %s > %s KiB\n", $1, $2, $3, $4, $9, $10 } }
  END { if (!over) print "goal peak RSS <= curl'"'"'s in every run: met" }' "$work/results"
LOOP
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) cores)"
isolated "$work" sh "$work/loop.sh" "$work" "$client" "$R" "$port" "$sport" \
  "$SIZES" "$PROTOS" "$TARGETS" "$CPUS" "$other"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
