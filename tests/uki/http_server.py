#!/usr/bin/env python3
"""http_server.py DIR PORTFILE: serves DIR on 127.0.0.1 over HTTP/1.1.

The firmware's HTTP boot asks for the image's size with HEAD and then
fetches it with GET on the same connection, so the connection is kept
open between requests. The port (chosen by the system) is written to
PORTFILE once the server listens.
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
    server = http.server.ThreadingHTTPServer(
        ("127.0.0.1", 0), functools.partial(Handler, directory=directory))
    tmp = port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(tmp, port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
