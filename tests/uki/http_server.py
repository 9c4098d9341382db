#!/usr/bin/env python3
"""http_server.py DIR PORTFILE [ADDRESS [PORT]]: serves DIR over HTTP/1.1 on
ADDRESS (default 127.0.0.1) and PORT (default: one the system chooses).

The firmware's HTTP boot asks for the image's size with HEAD and then
fetches it with GET on the same connection, so the connection is kept
open between requests. The port is written to PORTFILE once the
server listens.
"""
import functools
import http.server
import os
import sys


class Handler(http.server.SimpleHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):
        sys.stderr.write("http: " + (format % args) + "\n")


def main():
    directory, port_file = sys.argv[1], sys.argv[2]
    address = sys.argv[3] if len(sys.argv) > 3 else "127.0.0.1"
    port = int(sys.argv[4]) if len(sys.argv) > 4 else 0
    server = http.server.ThreadingHTTPServer(
        (address, port), functools.partial(Handler, directory=directory))
    tmp = port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(tmp, port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
