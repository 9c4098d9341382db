"""What the test servers of this folder share.

  Handler          a request handler that speaks HTTP/1.1, sends headers and
                   body as they are written, logs nothing, and numbers its
                   connections: conn_number (from 1, in the order accepted)
                   and tls ("new" or "resumed" for the TLS session of an
                   HTTPS connection, None over plain HTTP)
  Server           a threaded server for it that keeps quiet about clients
                   that hang up or refuse a handshake (the tests cause both)
  arguments(...)   an option parser with --lifetime and, with tls=True,
                   --tls-cert and --tls-key
  serve(...)       listens on 127.0.0.1 (or another 127.x.y.z), speaks HTTPS
                   when given a certificate, prints the port as the first line
                   of output (the test waits for it) and ends the process
                   after the lifetime, or serves until killed
"""
import argparse
import http.server
import os
import ssl
import threading
import time

LOCK = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # Headers and body go out as they are written: with connections kept
    # between requests, Nagle's algorithm would hold the body back for the
    # client's delayed acknowledgement.
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass

    def setup(self):
        super().setup()
        with LOCK:
            self.server.connections += 1
            self.conn_number = self.server.connections
        self.tls = None
        if isinstance(self.connection, ssl.SSLSocket):
            self.tls = "resumed" if self.connection.session_reused else "new"


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    connections = 0

    def handle_error(self, request, client_address):
        pass


def arguments(lifetime, tls=False):
    parser = argparse.ArgumentParser()
    parser.add_argument("--lifetime", type=float, default=lifetime)
    if tls:
        parser.add_argument("--tls-cert")
        parser.add_argument("--tls-key")
    return parser


def wrap_tls(server, cert, key):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)


def serve(server, lifetime=None, cert=None, key=None):
    """Runs `server` (bound to a loopback address) as the process's one job."""
    if not server.server_address[0].startswith("127."):
        raise SystemExit("a test server listens on a loopback address 127.x.y.z only")
    if cert:
        wrap_tls(server, cert, key)
    print(server.server_address[1], flush=True)
    if lifetime is None:
        server.serve_forever()
        return
    threading.Thread(target=server.serve_forever, daemon=True).start()
    time.sleep(lifetime)
    os._exit(0)
