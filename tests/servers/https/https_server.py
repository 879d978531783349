#!/usr/bin/python3
"""HTTPS server for the tests.

Listens on one loopback address with the given certificate, prints "READY <port>" once it
accepts connections, answers every GET with 200 and a short body, and appends one line to
<record>/requests.log for each request: the method, then tab-separated name=value fields with
percent-encoded values: path (as sent), version, and one "header" field per header line
("Name: value", in the order received).
"""
import argparse
import os
import signal
import ssl
import sys
import threading
from urllib.parse import quote
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Handler(BaseHTTPRequestHandler):
    def do_GET(self):
        fields = [self.command, "path=" + quote(self.path, safe="", encoding="latin-1"),
                  "version=" + quote(self.request_version, safe="", encoding="latin-1")]
        for name, value in self.headers.items():
            fields.append("header=" + quote("%s: %s" % (name, value), safe="", encoding="latin-1"))
        with self.server.lock:
            with open(self.server.record, "a", encoding="utf-8") as f:
                f.write("\t".join(fields) + "\n")
        body = b"ok\n"
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, format, *args):
        pass


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # Failed handshakes are part of the tests; keep stderr quiet about them.
        pass


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--host", required=True)
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--record", required=True)
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    args = p.parse_args()

    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    server = Server((args.host, args.port), Handler)
    server.socket = ctx.wrap_socket(server.socket, server_side=True,
                                    do_handshake_on_connect=False)
    server.record = os.path.join(args.record, "requests.log")
    server.lock = threading.Lock()
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    print("READY %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
