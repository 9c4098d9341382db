#!/bin/sh
# Latency of the client's exchanges with a boot server: N sequential rounds
# of the action POST (body read in full) and the report POST (a 2 kB form,
# reply dropped unread) against a local server, through the client's HTTP
# layer, side by side with the curl program doing the same POSTs in the
# same run: once as one curl process for all rounds (connections reused)
# and once as one curl process per request.
#
#   bench/http_bench.sh [BUILD_DIR]      (N=200 by default; builds http_roundtrip)
#
# Measured, not asserted. The server is tests/servers/odd_server.py on
# 127.0.0.1, so its own cost is part of every number. The client opens a
# connection per exchange; curl in one process reuses one, which against
# this server can meet a Nagle and delayed-ACK stall of about 40 ms.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:-$top/build-bench}")
N=${N:-200}
command -v curl >/dev/null 2>&1 || { echo "http_bench: needs the curl program" >&2; exit 1; }
cmake -S "$top" -B "$build" -G Ninja -DZELVO_BENCH=ON -DZELVO_TESTS=OFF >/dev/null
ninja -C "$build" http_roundtrip >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/zelvo-http-bench.XXXXXX")
server=
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

python3 "$top/tests/servers/odd_server.py" --lifetime 600 >"$work/port" &
server=$!
port=
for _ in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20; do
  port=$(head -n 1 "$work/port")
  [ -n "$port" ] && break
  sleep 0.25
done
[ -n "$port" ] || { echo "http_bench: the server did not start" >&2; exit 1; }
base="http://127.0.0.1:$port"
action="$base/action?bytes=400"
report="$base/report"

echo "$N rounds against $base:"
"$build/http_roundtrip" "$action" "$report" "$N"

# The same report body the driver sends: message=success and 2000 "c".
form="debug.config=$(printf '%2000s' | tr ' ' c)&message=success"
printf '%s' "$form" >"$work/form"

# curl, one process: every request's time_total, in microseconds.
: >"$work/curl.cfg"
i=0
while [ $i -lt "$N" ]; do
  [ $i -gt 0 ] && echo next >>"$work/curl.cfg"
  printf 'url = "%s"\ndata = ""\noutput = "/dev/null"\nwrite-out = "A %%{time_total}\\n"\nnext\n' "$action" >>"$work/curl.cfg"
  printf 'url = "%s"\ndata = "@%s"\noutput = "/dev/null"\nwrite-out = "R %%{time_total}\\n"\n' "$report" "$work/form" >>"$work/curl.cfg"
  i=$((i + 1))
done
curl -s -K "$work/curl.cfg" >"$work/curl.out"
stats() {
  sort -n | awk -v label="$1" '{ v[NR] = $1 * 1000000; s += v[NR] }
    END { printf "%-34s median %7.0f us  p90 %7.0f us  mean %7.0f us\n", label, v[int(NR / 2) + 1], v[int(NR * 9 / 10) + 1], s / NR }'
}
grep '^A ' "$work/curl.out" | cut -d' ' -f2 | stats "curl, one process: action POST"
grep '^R ' "$work/curl.out" | cut -d' ' -f2 | stats "curl, one process: report POST"

# curl, a process per request (wall time, process start included).
ms() { echo $(( $(date +%s%N) / 1000 )); }
start=$(ms)
i=0
while [ $i -lt "$N" ]; do
  curl -s -o /dev/null -d '' "$action"
  curl -s -o /dev/null -d "@$work/form" "$report"
  i=$((i + 1))
done
end=$(ms)
printf '%-34s mean %7d us per request\n' "curl, a process per request" $(( (end - start) / (2 * N) ))
