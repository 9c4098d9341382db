#!/bin/sh
# Runs the client's whole job on the bundled example: a file:// action
# document that chains to two more local documents, whose commands print a
# few lines. Usage: examples/demo.sh PATH/TO/zelvo_client
#
# The client reboots the machine when it gives up, so it runs here with
# -retry=false and inside a private mount namespace whose /proc is a tmpfs
# (tests/isolate.sh): a reboot request would only write into that tmpfs.
set -eu
client=${1:-build/zelvo_client}
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
work=$(mktemp -d "${TMPDIR:-/tmp}/zelvo-demo.XXXXXX")
trap 'rm -rf "$work"' EXIT

if [ "$(id -u)" != 0 ]; then
  echo "demo: needs root (it runs the client in a private mount namespace so that no reboot can reach the machine)" >&2
  exit 1
fi

echo "== Local documents: examples/action.json -> chain-1.json -> chain-2.json"
printf 'BOOT_IMAGE=/vmlinuz quiet zelvo.stage2=file://%s/examples/action.json zelvo.report=file:///nowhere\n' "$top" >"$work/cmdline"
status=0
tests/isolate.sh "$work/out" "$client" -cmdline "$work/cmdline" -add-kargs -retry=false || status=$?
if [ -e "$work/out/sysrq-trigger" ]; then
  echo "demo: the attempt failed and the client requested a reboot (caught in the namespace)" >&2
  exit 1
fi
[ "$status" = 0 ] || { echo "demo: client exited with status $status" >&2; exit 1; }

echo "== The same job from a boot server: examples/boot_server.py on 127.0.0.1"
python3 examples/boot_server.py --reports 1 --lifetime 60 >"$work/server.out" &
server=$!
base=
for _ in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20; do
  base=$(head -n 1 "$work/server.out")
  [ -n "$base" ] && break
  sleep 0.25
done
[ -n "$base" ] || { echo "demo: the boot server did not start" >&2; kill "$server"; exit 1; }
printf 'BOOT_IMAGE=/vmlinuz quiet zelvo.stage2=%s/action zelvo.report=%s/report\n' "$base" "$base" >"$work/cmdline"
status=0
tests/isolate.sh "$work/out2" "$client" -cmdline "$work/cmdline" -add-kargs -retry=false || status=$?
wait "$server" || true
echo "== What the boot server saw (requests, then the report's decoded form fields):"
cat "$work/server.out"
if [ -e "$work/out2/sysrq-trigger" ]; then
  echo "demo: the attempt failed and the client requested a reboot (caught in the namespace)" >&2
  exit 1
fi
[ "$status" = 0 ] || { echo "demo: client exited with status $status" >&2; exit 1; }
echo "== Done: the lines above are the client's log (standard error), the kernel parameters it"
echo "   printed after each load and the output of the example's commands (standard output),"
echo "   and, for the second run, the boot server's view: the action POST, the chain GETs and"
echo "   the report with \"message\" and \"debug.config\"."
