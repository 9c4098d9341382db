#!/bin/sh
# isolate.sh OUTDIR COMMAND [ARG...]
#
# Runs COMMAND as root in a private mount namespace in which /proc is a
# small tmpfs, so that a reboot request writes its bytes there and never
# reaches the kernel. Only /proc/self, /proc/thread-self and /proc/mounts
# lead to the real proc file system (the sanitizers read them). When the
# command has ended, whatever it wrote to /proc/sys/kernel/sysrq and
# /proc/sysrq-trigger is copied to OUTDIR/sysrq and OUTDIR/sysrq-trigger.
#
# With ZELVO_ISOLATE_NO_SYSRQ=1 the sysrq files cannot be created (their
# directory is missing), to exercise a failing reboot request.
#
# Exits with COMMAND's status, or 77 when the namespace cannot be set up
# (not root, no unshare): callers treat that as "skip".
set -eu
[ $# -ge 2 ] || { echo "usage: isolate.sh OUTDIR COMMAND [ARG...]" >&2; exit 2; }
out=$1
shift
[ "$(id -u)" = 0 ] || { echo "isolate.sh: needs root" >&2; exit 77; }
command -v unshare >/dev/null 2>&1 || { echo "isolate.sh: needs unshare" >&2; exit 77; }
mkdir -p "$out"
realproc=$(mktemp -d "${TMPDIR:-/tmp}/zelvo-realproc.XXXXXX")
status=0
unshare -m --propagation private sh -c '
  set -eu
  realproc=$1 out=$2
  shift 2
  mount --bind /proc "$realproc" || exit 77
  mount -t tmpfs -o size=1m,mode=755 zelvo-proc /proc || exit 77
  # Never run the command unless /proc really is the private tmpfs.
  [ "$(stat -f -c %T /proc)" = tmpfs ] || exit 77
  [ ! -e /proc/sysrq-trigger ] || exit 77
  ln -s "$realproc/self" /proc/self
  ln -s "$realproc/thread-self" /proc/thread-self
  ln -s "$realproc/mounts" /proc/mounts
  [ "${ZELVO_ISOLATE_NO_SYSRQ:-}" = 1 ] || mkdir -p /proc/sys/kernel
  status=0
  # The command keeps the pid of this little shell, whose /proc entry is
  # linked first: LeakSanitizer reads /proc/PID/task of the process.
  sh -c '"'"'ln -s "$0/$$" "/proc/$$" && exec "$@"'"'"' "$realproc" "$@" || status=$?
  for f in /proc/sys/kernel/sysrq /proc/sysrq-trigger; do
    [ ! -f "$f" ] || cp "$f" "$out/$(basename "$f")"
  done
  exit $status
' sh "$realproc" "$out" "$@" || status=$?
rmdir "$realproc" 2>/dev/null || true
exit $status
