#!/bin/sh
# Whole-process cost of running 1000 `true` commands through the client
# (a file:// action whose body lists them, each rendered, split and run as
# a child), side by side with a shell loop starting /bin/true 1000 times
# and with the client loading the same action in a dry run (no children).
#
#   bench/commands_bench.sh [build/zelvo_client]     (as root; R=3 rounds)
#
# The runs happen inside tests/isolate.sh, so even a failed attempt could
# not reach the machine's reboot.
set -eu
client=$(realpath "${1:-build/zelvo_client}")
top=$(cd "$(dirname "$0")/.." && pwd)
R=${R:-3}
N=1000
work=$(mktemp -d "${TMPDIR:-/tmp}/zelvo-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

{
  printf '{"v1":{"commands":['
  i=1
  while [ $i -lt $N ]; do printf '"true",'; i=$((i + 1)); done
  printf '"true"]}}'
} >"$work/action.json"
printf 'quiet zelvo.stage2=file://%s/action.json\n' "$work" >"$work/cmdline"

cat >"$work/loop.sh" <<'LOOP'
set -eu
work=$1 client=$2 R=$3 N=$4
us() { echo $(( $(date +%s%N) / 1000 )); }
time_it() {
  label=$1; shift
  best=
  r=0
  while [ $r -lt "$R" ]; do
    start=$(us)
    "$@" >/dev/null 2>&1 || { echo "$label failed" >&2; exit 1; }
    t=$(( $(us) - start ))
    if [ -z "$best" ] || [ "$t" -lt "$best" ]; then best=$t; fi
    r=$((r + 1))
  done
  printf '%-34s %8d us total, %6d us per command (best of %d)\n' "$label" "$best" $(( best / N )) "$R"
}
shell_loop() {
  i=0
  while [ $i -lt "$N" ]; do /bin/true; i=$((i + 1)); done
}
time_it "sh loop: /bin/true x $N" shell_loop
time_it "zelvo_client: $N commands" "$client" -cmdline "$work/cmdline" -retry=false -report none
time_it "zelvo_client -dryrun: $N commands" "$client" -cmdline "$work/cmdline" -retry=false -report none -dryrun
LOOP
"$top/tests/isolate.sh" "$work/out" sh "$work/loop.sh" "$work" "$client" "$R" "$N"
if [ -e "$work/out/sysrq-trigger" ]; then
  echo "bench: an attempt failed (reboot request caught)" >&2
  exit 1
fi
