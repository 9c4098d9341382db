# The setup that the bench scripts share; sourced, with $top the source tree.
#
#   freeport                  prints a free TCP port on 127.0.0.1
#   nginx_start WORK PORT...  starts nginx in the background (its pid in
#                             $nginx_pid; the caller kills it) with what
#                             standard input holds as the body of its http
#                             block: server blocks on 127.0.0.1 and their
#                             settings. Files and logs go below WORK. Fails
#                             unless every PORT listens within five seconds.
#   isolated WORK COMMAND...  runs COMMAND inside tests/isolate.sh, so that
#                             no run of the client can reach the machine's
#                             reboot; fails when one asked for it (an attempt
#                             failed).

freeport() {
	python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

nginx_start() {
	_work=$1
	shift
	mkdir -p "$_work/logs"
	{
		cat <<CONF
daemon off;
master_process off;
worker_processes 1;
user root;
pid $_work/nginx.pid;
error_log $_work/logs/error.log;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $_work/body;
  proxy_temp_path $_work/proxy;
  fastcgi_temp_path $_work/fastcgi;
  uwsgi_temp_path $_work/uwsgi;
  scgi_temp_path $_work/scgi;
CONF
		cat
		echo "}"
	} >"$_work/nginx.conf"
	/usr/sbin/nginx -p "$_work" -e "$_work/logs/error.log" -c "$_work/nginx.conf" &
	nginx_pid=$!
	python3 - "$@" <<'PY' || { echo "bench: nginx did not start" >&2; return 1; }
import socket, sys, time
for port in sys.argv[1:]:
    for _ in range(100):
        try:
            socket.create_connection(("127.0.0.1", int(port)), 1).close()
            break
        except OSError:
            time.sleep(0.05)
    else:
        sys.exit(1)
PY
}

isolated() {
	_work=$1
	shift
	"$top/tests/isolate.sh" "$_work/out" "$@"
	if [ -e "$_work/out/sysrq-trigger" ]; then
		echo "bench: an attempt failed (reboot request caught)" >&2
		return 1
	fi
}
