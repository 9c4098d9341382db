#!/bin/sh
# Whole-process cost of one local attempt: the client loading a file://
# action that chains through three more documents (no commands), side by
# side with /bin/true and with cat of the same four files, N runs each.
#
#   bench/chain_bench.sh [build/zelvo_client]     (as root; N=200 by default)
#
# The runs happen inside tests/isolate.sh, so even a failed attempt could
# not reach the machine's reboot.
set -eu
client=$(realpath "${1:-build/zelvo_client}")
top=$(cd "$(dirname "$0")/.." && pwd)
N=${N:-200}
. "$top/bench/lib.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/zelvo-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

printf '{"kargs":{"k":"v"},"v1":{"chain":"file://%s/c1.json"}}' "$work" >"$work/action.json"
printf '{"v1":{"chain":"file://%s/c2.json","vars":{"a":"1"}}}' "$work" >"$work/c1.json"
printf '{"v1":{"chain":"file://%s/c3.json","env":{"E":"x"}}}' "$work" >"$work/c2.json"
printf '{"v1":{"vars":{"done":"yes"}}}' >"$work/c3.json"
printf 'quiet zelvo.stage2=file://%s/action.json\n' "$work" >"$work/cmdline"

cat >"$work/loop.sh" <<'LOOP'
set -eu
work=$1 client=$2 N=$3
ms() { echo $(( $(date +%s%N) / 1000 )); }
time_it() {
  label=$1; shift
  start=$(ms)
  i=0
  while [ $i -lt "$N" ]; do "$@" >/dev/null 2>&1 || { echo "$label failed" >&2; exit 1; }; i=$((i + 1)); done
  end=$(ms)
  printf '%-28s %8d us per run\n' "$label" $(( (end - start) / N ))
}
time_it "/bin/true" /bin/true
time_it "cat (4 documents)" cat "$work/action.json" "$work/c1.json" "$work/c2.json" "$work/c3.json"
time_it "zelvo_client (chain of 3)" "$client" -cmdline "$work/cmdline" -retry=false -report none
LOOP
echo "$N runs each:"
isolated "$work" sh "$work/loop.sh" "$work" "$client" "$N"
