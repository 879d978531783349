#!/usr/bin/python3
"""An SMTP server that answers late, for the faults aiosmtpd will not produce on cue.

It greets, takes EHLO, MAIL, RCPT and DATA, and answers the end of each message with the next
--data answer ("CODE TEXT@SECONDS": the reply, sent that many seconds after the end came; the
last one stays), and QUIT after a message --quit-delay seconds late. A recipient named by --rcpt
("ADDRESS=CODE TEXT") gets that reply to its RCPT, the first time it is named (later ones take
it). Prints "READY <port>" once it listens and appends to --record one line per event: "end N"
when the N-th message's end came, "answered N CODE" when its answer went, "rcpt ADDRESS CODE"
for each RCPT.
"""
import argparse
import socket
import sys
import threading
import time


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--host", required=True)
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--record", required=True)
    p.add_argument("--data", action="append", default=[])
    p.add_argument("--quit-delay", type=float, default=0)
    p.add_argument("--rcpt", action="append", default=[])
    args = p.parse_args()
    refusals = dict(r.split("=", 1) for r in args.rcpt)
    answers = [(a.rsplit("@", 1)[0], float(a.rsplit("@", 1)[1])) for a in args.data] or [("250 2.0.0 ok", 0)]
    lock = threading.Lock()
    count = [0]

    def record(line):
        with lock, open(args.record, "a") as f:
            f.write(line + "\n")

    def serve(conn):
        f = conn.makefile("rb")
        sent = False
        try:
            conn.sendall(b"220 late.test ESMTP\r\n")
            for line in f:
                word = line.strip().split(b" ")[0].upper()
                if word in (b"EHLO", b"HELO"):
                    conn.sendall(b"250 late.test\r\n")
                elif word == b"DATA":
                    conn.sendall(b"354 go on\r\n")
                    for text in f:
                        if text in (b".\r\n", b".\n"):
                            break
                    with lock:
                        count[0] += 1
                        n = count[0]
                    record("end %d" % n)
                    sent = True
                    reply, delay = answers[min(n, len(answers)) - 1]
                    time.sleep(delay)
                    conn.sendall(reply.encode() + b"\r\n")
                    record("answered %d %s" % (n, reply.split(" ")[0]))
                elif word == b"RCPT":
                    address = line.strip()[len(b"RCPT TO:"):].strip(b"<>").decode()
                    with lock:
                        reply = refusals.pop(address, "250 ok")
                    conn.sendall(reply.encode() + b"\r\n")
                    record("rcpt %s %s" % (address, reply.split(" ")[0]))
                elif word == b"QUIT":
                    time.sleep(args.quit_delay if sent else 0)
                    conn.sendall(b"221 bye\r\n")
                    break
                else:
                    conn.sendall(b"250 ok\r\n")
        except OSError:
            pass
        finally:
            conn.close()

    server = socket.create_server((args.host, args.port))
    print("READY %d" % server.getsockname()[1], flush=True)
    while True:
        conn, _ = server.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
