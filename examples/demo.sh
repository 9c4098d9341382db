#!/bin/sh
# Runs the client's whole job on the bundled example, twice, with the
# example boot server (examples/boot_server.py, on 127.0.0.1) serving the
# staged file and taking the reports:
#   1. a file:// action document that chains to two more local documents;
#   2. the same documents fetched from the boot server: the action by POST,
#      the chain by HEAD and GET.
# The last document stages examples/motd.txt with its SHA-256, and its
# commands print a few lines, one of them from the staged file.
#
# Usage: examples/demo.sh PATH/TO/zelvo_client
#
# The client reboots the machine when it gives up, so it runs here with
# -retry=false and inside a private mount namespace whose /proc is a tmpfs
# (tests/isolate.sh): a reboot request would only write into that tmpfs.
set -eu
client=${1:-build/zelvo_client}
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
work=$(mktemp -d "${TMPDIR:-/tmp}/zelvo-demo.XXXXXX")
server=
trap '[ -z "$server" ] || kill "$server" 2>/dev/null; rm -rf "$work"' EXIT

if [ "$(id -u)" != 0 ]; then
  echo "demo: needs root (it runs the client in a private mount namespace so that no reboot can reach the machine)" >&2
  exit 1
fi

python3 examples/boot_server.py --reports 2 --lifetime 120 >"$work/server.out" &
server=$!
base=
for _ in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20; do
  base=$(head -n 1 "$work/server.out")
  [ -n "$base" ] && break
  sleep 0.25
done
[ -n "$base" ] || { echo "demo: the boot server did not start" >&2; exit 1; }

# run NAME ACTION_URL: one attempt of the client, isolated.
run() {
  printf 'BOOT_IMAGE=/vmlinuz quiet zelvo.server=%s zelvo.stage2=%s zelvo.report=%s/report\n' \
    "$base" "$2" "$base" >"$work/cmdline-$1"
  status=0
  TMPDIR=$work tests/isolate.sh "$work/out-$1" "$client" -cmdline "$work/cmdline-$1" -add-kargs -retry=false || status=$?
  if [ -e "$work/out-$1/sysrq-trigger" ]; then
    echo "demo: the attempt failed and the client requested a reboot (caught in the namespace)" >&2
    exit 1
  fi
  [ "$status" = 0 ] || { echo "demo: client exited with status $status" >&2; exit 1; }
}

echo "== 1. Local documents: examples/action.json -> chain-1.json -> chain-2.json"
run local "file://$top/examples/action.json"
echo "== 2. The same job from the boot server at $base"
run server "$base/action"
wait "$server" || true
server=
echo "== What the boot server saw (requests, then each report's decoded form fields):"
cat "$work/server.out"
left=$(find "$work" -maxdepth 1 -name 'motd-*' -o -maxdepth 1 -name 'getdownload-*' | wc -l)
[ "$left" = 0 ] || { echo "demo: temporary files were left behind" >&2; exit 1; }
echo "== Done: above are the client's log (standard error), the kernel parameters it printed"
echo "   after each load and the output of the example's commands (standard output), then the"
echo "   boot server's view: the action POST, the HEAD and GET of each chain document and of"
echo "   the staged file, and the two reports with \"message\" and \"debug.config\"."
echo "   No temporary file was left behind."
