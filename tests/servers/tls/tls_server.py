#!/usr/bin/python3
"""Loopback TLS test server for the socket tests.

Listens on --address (a free port), prints "READY <port>" and serves until it is killed.
Certificates come from make_certs.sh: --cert names the certificate file, --key the key.

Modes:
  tls       TLS from the start; greets with "* OK tls\\r\\n", then answers every line with
            "echo: <line>"; "BIG n" answers n bytes of "x" and CRLF.
  starttls  plain "* OK plain\\r\\n"; "a STARTTLS" is answered "a OK begin TLS\\r\\n" and TLS
            starts; then as tls without the greeting.
  plain     no TLS at all: greets, then answers everything with "* BAD not TLS\\r\\n".
  close     reads the first bytes the client sends and closes the connection.
  tls10     TLS capped at version 1.1 (a server from before TLS 1.2).
"""
import argparse
import socket
import ssl
import threading
import warnings

warnings.simplefilter("ignore", DeprecationWarning)


def context(cert, key, old=False):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    if old:
        ctx.minimum_version = ssl.TLSVersion.TLSv1
        ctx.maximum_version = ssl.TLSVersion.TLSv1_1
        ctx.set_ciphers("DEFAULT:@SECLEVEL=0")
    return ctx


def read_line(conn):
    data = bytearray()
    while not data.endswith(b"\n"):
        chunk = conn.recv(1)
        if not chunk:
            return None
        data += chunk
    return bytes(data)


def echo(conn):
    while True:
        line = read_line(conn)
        if line is None:
            return
        if line.startswith(b"BIG "):
            count = int(line.split()[1])
            conn.sendall(b"x" * count + b"\r\n")
        else:
            conn.sendall(b"echo: " + line)


def serve(conn, mode, ctx):
    try:
        if mode == "plain":
            conn.sendall(b"* OK plain\r\n")
            while conn.recv(4096):
                conn.sendall(b"* BAD not TLS\r\n")
        elif mode == "close":
            conn.recv(4096)
        elif mode in ("tls", "tls10"):
            with ctx.wrap_socket(conn, server_side=True) as tls:
                tls.sendall(b"* OK tls\r\n")
                echo(tls)
        elif mode == "starttls":
            conn.sendall(b"* OK plain\r\n")
            line = read_line(conn)
            if line is None or line.strip().upper() != b"A STARTTLS":
                conn.sendall(b"a BAD expected STARTTLS\r\n")
                return
            conn.sendall(b"a OK begin TLS\r\n")
            with ctx.wrap_socket(conn, server_side=True) as tls:
                echo(tls)
    except (OSError, ssl.SSLError):
        pass
    finally:
        try:
            conn.close()
        except OSError:
            pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--address", default="127.0.0.1")
    parser.add_argument("--mode", required=True,
                        choices=["tls", "starttls", "plain", "close", "tls10"])
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()
    ctx = None
    if args.mode in ("tls", "starttls", "tls10"):
        ctx = context(args.cert, args.key, old=(args.mode == "tls10"))
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((args.address, 0))
    listener.listen(16)
    print(f"READY {listener.getsockname()[1]}", flush=True)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn, args.mode, ctx), daemon=True).start()


if __name__ == "__main__":
    main()
