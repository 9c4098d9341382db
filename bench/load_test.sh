#!/bin/sh
# Load test: N clients (200 by default) started at once against one local
# boot server (bench/load_server.py on 127.0.0.1), each doing the whole job:
# the action POST, a chain of two documents by HEAD and GET, one staged file
# checked by its sha256, three commands and the report.
#
#   bench/load_test.sh [build/zelvo_client]     (as root)
#
# Environment: N (clients), TIMEOUT (hard limit for the whole run, seconds,
# default 120), PAYLOAD (staged file size in bytes, default 1 MiB).
#
# Every client gets its own kernel command line file (its own report path)
# and its own empty TMPDIR, runs with -retry=false under /usr/bin/time -v,
# and all of them run inside one tests/isolate.sh, so that a failed attempt's
# reboot request lands in a private tmpfs. Fails (status 1) unless every
# client exits 0 with "Result: success", every report arrives and checks
# out, every TMPDIR is empty afterwards and no reboot was requested.
# Prints the wall time, the clients' peak memory and the server's. A client
# built with the sanitizers works too (its leak check then runs in every
# client, and a finding fails that client).
# Exits 77 when it cannot run here (not root, no unshare).
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
client=$(realpath "${1:-$top/build/zelvo_client}")
N=${N:-200}
TIMEOUT=${TIMEOUT:-120}
PAYLOAD=${PAYLOAD:-1048576}

case $N in ''|*[!0-9]*|0) echo "load_test: N must be a positive number" >&2; exit 2 ;; esac
case $TIMEOUT in ''|*[!0-9]*) echo "load_test: TIMEOUT must be whole seconds" >&2; exit 2 ;; esac
[ "$TIMEOUT" -ge 10 ] || { echo "load_test: TIMEOUT must be at least 10 s" >&2; exit 2; }
[ -x "$client" ] || { echo "load_test: no client at $client" >&2; exit 2; }
[ "$(id -u)" = 0 ] || { echo "load_test: needs root (tests/isolate.sh)" >&2; exit 77; }
[ -x /usr/bin/time ] || { echo "load_test: needs /usr/bin/time (apt-get install time)" >&2; exit 77; }

work=$(mktemp -d "${TMPDIR:-/tmp}/zelvo-load.XXXXXX")
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# The server gives itself a little longer than the clients so that it is
# still there for the last report; it stops as soon as all have reported.
python3 "$top/bench/load_server.py" --clients "$N" --summary "$work/summary.json" \
  --lifetime $((TIMEOUT + 10)) --payload "$PAYLOAD" >"$work/server.out" 2>"$work/server.err" &
server_pid=$!
base=
i=0
while [ $i -lt 100 ]; do
  base=$(head -n 1 "$work/server.out" 2>/dev/null || true)
  [ -z "$base" ] || break
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.1
  i=$((i + 1))
done
case $base in
  http://127.0.0.1:*) ;;
  *) echo "load_test: the server did not start" >&2; cat "$work/server.err" >&2; exit 1 ;;
esac

i=1
while [ $i -le "$N" ]; do
  mkdir -p "$work/c/$i/tmp"
  printf 'quiet load.id=%d zelvo.stage2=%s/action/%d zelvo.report=%s/report/%d\n' \
    "$i" "$base" "$i" "$base" "$i" >"$work/c/$i/cmdline"
  i=$((i + 1))
done

# Runs inside the isolated namespace: starts every client, then waits for
# all of them. Each client is bounded by its own timeout as well.
cat >"$work/driver.sh" <<'DRIVER'
set -u
work=$1 client=$2 N=$3 limit=$4
# Only /proc/self leads to the real proc file system here. A client built
# with the leak checker also reads /proc/PID of itself, so each client links
# its own entry before it starts.
realproc=$(dirname "$(readlink /proc/self)")
date +%s%N >"$work/launch-start"
i=1
while [ "$i" -le "$N" ]; do
  d=$work/c/$i
  (
    env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin TMPDIR="$d/tmp" \
      timeout -k 2 "$limit" /usr/bin/time -v -o "$d/time" \
      sh -c 'ln -s "$0/$$" "/proc/$$" && exec "$@"' "$realproc" \
      "$client" -cmdline "$d/cmdline" -retry=false >"$d/out" 2>"$d/err"
    echo $? >"$d/rc"
  ) &
  i=$((i + 1))
done
date +%s%N >"$work/launch-end"
wait
DRIVER

ms() { echo $(( $(date +%s%N) / 1000000 )); }
start=$(ms)
status=0
timeout -k 5 "$TIMEOUT" "$top/tests/isolate.sh" "$work/out" \
  sh "$work/driver.sh" "$work" "$client" "$N" $((TIMEOUT - 5)) || status=$?
end=$(ms)
if [ $status = 77 ]; then echo "load_test: cannot isolate the clients here" >&2; exit 77; fi

# The server ends by itself after the last report; give it a few seconds.
i=0
while kill -0 "$server_pid" 2>/dev/null && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
kill "$server_pid" 2>/dev/null || true
wait "$server_pid" 2>/dev/null || true
server_pid=

python3 - "$work" "$N" $((end - start)) "$status" <<'CHECK'
import json, os, re, statistics, sys

work, n, wall_ms, driver_status = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
faults = []
rss, elapsed, cpu = [], [], []
for i in range(1, n + 1):
    d = os.path.join(work, "c", str(i))
    def read(name):
        try:
            with open(os.path.join(d, name), errors="replace") as f:
                return f.read()
        except OSError:
            return None
    rc = (read("rc") or "").strip()
    err = read("err") or ""
    if rc != "0":
        faults.append("client %d: exit status %r; last log line: %s" % (i, rc, err.strip().splitlines()[-1:]))
    elif "Result: success" not in err:
        faults.append("client %d: no \"Result: success\" in its log" % i)
    out = read("out") or ""
    lines = [l for l in out.splitlines() if re.search(r"load\.id:%d[ \]]" % i, l)]
    if len(lines) != 3:
        faults.append("client %d: %d kernel parameter lines of its own, want 3" % (i, len(lines)))
    left = os.listdir(os.path.join(d, "tmp"))
    if left:
        faults.append("client %d: TMPDIR not empty: %s" % (i, left))
    t = read("time") or ""
    m = re.search(r"Maximum resident set size \(kbytes\): (\d+)", t)
    if m:
        rss.append(int(m.group(1)))
    m = re.search(r"Elapsed \(wall clock\) time \(h:mm:ss or m:ss\): (?:(\d+):)?(\d+):([\d.]+)", t)
    if m:
        elapsed.append(int(m.group(1) or 0) * 3600 + int(m.group(2)) * 60 + float(m.group(3)))
    u = re.search(r"User time \(seconds\): ([\d.]+)", t)
    s = re.search(r"System time \(seconds\): ([\d.]+)", t)
    if u and s:
        cpu.append(float(u.group(1)) + float(s.group(1)))
if len(rss) != n:
    faults.append("%d of %d clients have no resource figures" % (n - len(rss), n))

for name in ("sysrq", "sysrq-trigger"):
    if os.path.exists(os.path.join(work, "out", name)):
        faults.append("a reboot was requested (%s written)" % name)
if driver_status != 0:
    faults.append("the isolated driver ended with status %d (124: overall timeout)" % driver_status)

try:
    with open(os.path.join(work, "summary.json")) as f:
        summary = json.load(f)
except (OSError, ValueError) as e:
    summary = None
    faults.append("no server summary: %s" % e)
if summary:
    if len(summary["good"]) != n:
        faults.append("%d of %d reports good" % (len(summary["good"]), n))
    missing = [str(i) for i in range(1, n + 1) if str(i) not in summary["good"] and str(i) not in summary["bad"]]
    if missing:
        faults.append("no report from clients %s" % " ".join(missing[:50]))
    for cid, problem in sorted(summary["bad"].items(), key=lambda kv: int(kv[0])):
        faults.append("report %s: %s" % (cid, problem))
    counts = summary["counts"]
    for key in ("action POST", "c1 GET", "c2 GET", "payload GET", "report POST"):
        if counts.get(key, 0) != n:
            faults.append("server saw %d %s requests, want %d" % (counts.get(key, 0), key, n))
    if counts.get("unknown"):
        faults.append("server saw %d unknown requests" % counts["unknown"])

print("clients:               %d (payload %d bytes each)" % (n, summary["payload_bytes"] if summary else 0))
print("wall time, all:        %.2f s" % (wall_ms / 1000))
try:
    with open(os.path.join(work, "launch-start")) as a, open(os.path.join(work, "launch-end")) as b:
        print("all started within:    %.3f s" % ((int(b.read()) - int(a.read())) / 1e9))
except (OSError, ValueError):
    pass
if elapsed:
    print("client wall time:      median %.2f s, max %.2f s" % (statistics.median(elapsed), max(elapsed)))
if cpu:
    print("client CPU (user+sys): median %.3f s, total %.2f s" % (statistics.median(cpu), sum(cpu)))
if rss:
    print("client max RSS:        median %d KiB, max %d KiB" % (statistics.median(rss), max(rss)))
if summary:
    print("server max RSS:        %d KiB" % summary["max_rss_kib"])
    print("server busy:           %.2f s from first request to last, %d connections open at most"
          % (summary["busy_seconds"], summary["peak_connections"]))
    print("requests:              " + ", ".join("%s %d" % kv for kv in sorted(summary["counts"].items())))
    print("server time per request (mean / max ms): " + ", ".join(
        "%s %.1f/%.1f" % (k, v[1] / v[0] * 1000, v[2] * 1000) for k, v in sorted(summary["timing"].items())))
if faults:
    for f in faults[:50]:
        print("FAIL: " + f, file=sys.stderr)
    if len(faults) > 50:
        print("FAIL: ... and %d more" % (len(faults) - 50), file=sys.stderr)
    sys.exit(1)
print("all %d clients succeeded, all %d reports arrived, every TMPDIR empty" % (n, n))
CHECK
