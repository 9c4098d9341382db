"""The start of an HTTPS boot server for one test run, on 127.0.0.1 only.

  serve(directory, handler)  serves HTTPS with DIRECTORY/server.crt and
                             DIRECTORY/server.key on a free port, writes the
                             port to DIRECTORY/port once it listens, and ends
                             by itself after 120 seconds
  Handler                    a request handler that speaks HTTP/1.1, logs
                             nothing and reads a request's body
"""
import http.server
import os
import threading

import serverlib


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def body(self):
        return self.rfile.read(int(self.headers.get("Content-Length", "0")))


def serve(directory, handler):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    serverlib.wrap_tls(server, os.path.join(directory, "server.crt"),
                       os.path.join(directory, "server.key"))
    threading.Timer(120, server.shutdown).start()
    # The port file appears whole: the test waits for it.
    with open(os.path.join(directory, "port.tmp"), "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(os.path.join(directory, "port.tmp"), os.path.join(directory, "port"))
    server.serve_forever()
