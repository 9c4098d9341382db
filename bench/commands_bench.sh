#!/bin/sh
# Whole-process cost of running 1000 `true` commands through the client
# (a file:// action whose body lists them, each rendered, split, looked up
# on PATH and run as a child), side by side in the same run with a shell
# loop starting /bin/true 1000 times, with the client given the absolute
# /bin/true (no PATH lookup), and with the client loading the same action
# in a dry run (no children).
#
#   bench/commands_bench.sh [build/zelvo_client] [MORE_CLIENTS...]   (as root; R=7 rounds)
#
# PATH is that of a boot environment, /usr/sbin:/usr/bin:/sbin:/bin, for
# every contender (the client looks `true` up on it before each start).
# Each round runs every contender once, in an order that rotates from
# round to round; each figure is the median of R rounds. Further client
# binaries (an older build, say) join the comparison. The runs happen
# inside tests/isolate.sh, so even a failed attempt could not reach the
# machine's reboot.
set -eu
client=$(realpath "${1:-build/zelvo_client}")
shift || true
others=
for c in "$@"; do others="$others $(realpath "$c")"; done
top=$(cd "$(dirname "$0")/.." && pwd)
R=${R:-7}
N=1000
. "$top/bench/lib.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/zelvo-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

for prog in true /bin/true; do
  name=$(basename "$prog")-$(echo "$prog" | tr -cd / | wc -c)
  {
    printf '{"v1":{"commands":['
    i=1
    while [ $i -lt $N ]; do printf '"%s",' "$prog"; i=$((i + 1)); done
    printf '"%s"]}}' "$prog"
  } >"$work/action-$name.json"
  printf 'quiet zelvo.stage2=file://%s/action-%s.json\n' "$work" "$name" >"$work/cmdline-$name"
done

cat >"$work/loop.sh" <<'LOOP'
set -eu
work=$1 client=$2 R=$3 N=$4
shift 4
others=$*
us() { echo $(( $(date +%s%N) / 1000 )); }
shell_loop() {
  i=0
  while [ $i -lt "$N" ]; do /bin/true; i=$((i + 1)); done
}
# contender K: runs the K-th contender once and appends its time to $work/K.t
contender() {
  case $1 in
  0) shell_loop ;;
  1) "$client" -cmdline "$work/cmdline-true-0" -retry=false -report none ;;
  2) "$client" -cmdline "$work/cmdline-true-2" -retry=false -report none ;;
  3) "$client" -cmdline "$work/cmdline-true-0" -retry=false -report none -dryrun ;;
  *)
    idx=$(($1 - 4))
    set -- $others
    shift $idx
    "$1" -cmdline "$work/cmdline-true-0" -retry=false -report none
    ;;
  esac
}
labels="sh loop: /bin/true x $N|zelvo_client: $N x true|zelvo_client: $N x /bin/true|zelvo_client -dryrun: $N x true"
count=4
for o in $others; do labels="$labels|$o: $N x true"; count=$((count + 1)); done
r=0
while [ $r -lt "$R" ]; do
  k=0
  while [ $k -lt $count ]; do
    c=$(( (k + r) % count ))
    start=$(us)
    contender $c >/dev/null 2>&1 || { echo "contender $c failed" >&2; exit 1; }
    echo $(( $(us) - start )) >>"$work/$c.t"
    k=$((k + 1))
  done
  r=$((r + 1))
done
c=0
echo "$labels" | tr '|' '\n' | while read -r label; do
  m=$(sort -n "$work/$c.t" | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
  printf '%-48s %8d us total, %4d us per command (median of %d)\n' "$label" "$m" $(( m / N )) "$R"
  c=$((c + 1))
done
LOOP
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) cores)"
isolated "$work" env PATH=/usr/sbin:/usr/bin:/sbin:/bin sh "$work/loop.sh" "$work" "$client" "$R" \
  "$N" $others
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
