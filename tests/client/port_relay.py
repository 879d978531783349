#!/usr/bin/python3
"""Relays each connection to a listening address and port byte for byte to another server: a
server reached on a port that is not its own. Prints "READY <port>" once it accepts.

With --stall-file, a server that stops answering once it has greeted: while that file exists,
the connections relayed until it appeared are cut, and on each later one the server's words
still come through (its greeting) while what the client sends is held back; once the file is
gone, what was held reaches the server, as with a server that goes on. --record names a file
that gets a line "stalled" for each such connection, "released" when what it held goes on, and
"ended" when its client gives it up while it stalls.

With --logins, each IMAP LOGIN a client sends is written to that file as a line "login USER
PASSWORD", the password as the client sent it unquoted: how often a server was offered each.

With --rate, a slow link: each direction of each connection moves at most that many bytes a
second, and the relay's own buffers are small, so a sender sees its data taken at that pace (as
over a slow line) rather than swallowed at once. --count names a file that holds the bytes
relayed so far, "up N" (client to server) and "down N" (server to client), over all connections.

With --delay LOW:HIGH, a server far away that answers each IMAP command only after LOW to HIGH
seconds (drawn anew for each): every command a client sends reaches the server that much later
than it came, in the order sent (commands sent together are held together, as a far server's are); the bytes of a literal go with their command, not as commands of their own.
--delay-file makes the delay hold only while that file exists, and --commands names a file that
gets the first line of each command so held, without its tag, as it goes on to the server.

Arguments: --host ADDRESS --to ADDRESS:PORT --port PORT (0 for a free one)
           [--stall-file PATH [--record PATH]] [--logins PATH] [--rate BYTES] [--count PATH]
           [--delay LOW:HIGH [--delay-file PATH] [--commands PATH]]."""
import argparse
import asyncio
import os
import random
import re
import socket
import time

LOGIN = re.compile(rb'^\S+ LOGIN ("(?:[^"\\]|\\.)*"|\S+) ("(?:[^"\\]|\\.)*"|\S+)\r?$', re.IGNORECASE)
RATE = 0          # bytes a second and direction; 0: as fast as it comes
BUFFER = 16384    # the relay's socket buffers and reader limit with a rate
moved = {"up": 0, "down": 0}
DELAY = None      # (low, high) seconds each command is held, or None
LITERAL = re.compile(rb'\{(\d+)\+?\}\r?\n$')


def unquoted(word):
    if word.startswith(b'"'):
        return re.sub(rb'\\(.)', rb'\1', word[1:-1])
    return word


class LoginLog:
    """Finds the LOGIN commands in what a client sends, line by line."""

    def __init__(self, path):
        self.path, self.pending = path, b""

    def feed(self, data):
        if not self.path:
            return
        self.pending += data
        *lines, self.pending = self.pending.split(b"\n")
        for line in lines:
            m = LOGIN.match(line)
            if m:
                with open(self.path, "ab") as f:
                    f.write(b"login " + unquoted(m.group(1)) + b" " + unquoted(m.group(2)) + b"\n")


async def pipe(reader, writer, direction="up", log=None):
    chunk = max(1, RATE // 10) if RATE else 65536
    began, sent = time.monotonic(), 0
    try:
        while True:
            data = await reader.read(chunk)
            if not data:
                break
            if log:
                log.feed(data)
            writer.write(data)
            await writer.drain()
            moved[direction] += len(data)
            if RATE:
                sent += len(data)
                ahead = began + sent / RATE - time.monotonic()
                if ahead > 0:
                    await asyncio.sleep(ahead)
                elif ahead < -1:  # idle a while: no burst to make up for it
                    began, sent = time.monotonic(), 0
    finally:
        writer.close()


async def delayed_pipe(reader, writer, log=None, holding=lambda: True, told=lambda line: None):
    """Client to server, each command held DELAY seconds from its arrival while holding(), as a
    far server's answers come: commands sent together are held together, and go in order."""
    pieces = asyncio.Queue()

    async def release():
        while True:
            at, piece = await pieces.get()
            if piece is None:
                return
            ahead = at - time.monotonic()
            if ahead > 0:
                await asyncio.sleep(ahead)
            writer.write(piece)
            await writer.drain()

    releaser = asyncio.ensure_future(release())
    literal = 0         # bytes of a literal still to pass with their command
    starts = True       # the next byte begins a command
    line = b""          # the line read so far (its start and end are what is looked at)
    held = False        # the command under way was held
    at = 0.0            # when the command under way goes on
    try:
        while True:
            data = await reader.read(65536)
            if not data:
                break
            if log:
                log.feed(data)
            moved["up"] += len(data)
            while data:
                if literal:
                    n = min(literal, len(data))
                    pieces.put_nowait((at, data[:n]))
                    data, literal = data[n:], literal - n
                    continue
                if starts:
                    held = holding()
                    if held:
                        at = max(at, time.monotonic() + random.uniform(*DELAY))
                    starts = False
                nl = data.find(b"\n")
                if nl < 0:
                    pieces.put_nowait((at, data))
                    line, data = line[:200] + data[-200:], b""
                    continue
                pieces.put_nowait((at, data[:nl + 1]))
                line, data = line[:200] + data[:nl + 1][-200:], data[nl + 1:]
                if held:
                    told(line.split(b"\r")[0].split(b"\n")[0].partition(b" ")[2][:120])
                    held = False
                m = LITERAL.search(line[-34:])
                if m:
                    literal = int(m.group(1))
                else:
                    starts = True
                line = b""
    finally:
        pieces.put_nowait((0.0, None))
        try:
            await releaser
        finally:
            writer.close()


def small(sock):
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, BUFFER)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, BUFFER)


async def held_pipe(reader, writer, stalling, record):
    """Passes on what the client sends only once the stall is over; True when it was."""
    held = b""
    try:
        while True:
            try:
                data = await asyncio.wait_for(reader.read(65536), 0.05)
            except asyncio.TimeoutError:
                data = None
            if data == b"":
                return False
            held += data or b""
            if not stalling():
                record("released")
                writer.write(held)
                await writer.drain()
                await pipe(reader, writer, "up")
                return True
    finally:
        writer.close()


async def main():
    p = argparse.ArgumentParser()
    p.add_argument("--host", required=True)
    p.add_argument("--to", required=True)
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--stall-file")
    p.add_argument("--record")
    p.add_argument("--logins")
    p.add_argument("--rate", type=int, default=0)
    p.add_argument("--count")
    p.add_argument("--delay")
    p.add_argument("--delay-file")
    p.add_argument("--commands")
    args = p.parse_args()
    global RATE, DELAY
    RATE = args.rate
    if args.delay:
        low, _, high = args.delay.partition(":")
        DELAY = (float(low), float(high or low))
    limit = BUFFER if RATE else 2 ** 16
    target_host, _, target_port = args.to.rpartition(":")
    relayed = set()  # the writers of connections relayed in full

    def stalling():
        return args.stall_file is not None and os.path.exists(args.stall_file)

    def delaying():
        return args.delay_file is None or os.path.exists(args.delay_file)

    def told_command(line):
        if args.commands:
            with open(args.commands, "ab") as f:
                f.write(line + b"\n")

    def record(line):
        if args.record:
            with open(args.record, "a", encoding="ascii") as f:
                f.write(line + "\n")

    async def serve(reader, writer):
        try:
            if RATE:
                sock = socket.socket(socket.AF_INET6 if ":" in target_host else socket.AF_INET)
                small(sock)
                sock.setblocking(False)
                await asyncio.get_running_loop().sock_connect(sock, (target_host, int(target_port)))
                to_reader, to_writer = await asyncio.open_connection(sock=sock, limit=limit)
            else:
                to_reader, to_writer = await asyncio.open_connection(target_host, int(target_port))
        except OSError:
            writer.close()
            return
        if stalling():
            record("stalled")
            released, _ = await asyncio.gather(held_pipe(reader, to_writer, stalling, record),
                                               pipe(to_reader, writer, "down"), return_exceptions=True)
            if released is not True:
                record("ended")
            return
        relayed.add(writer)
        up = (delayed_pipe(reader, to_writer, LoginLog(args.logins), delaying, told_command) if DELAY
              else pipe(reader, to_writer, "up", LoginLog(args.logins)))
        await asyncio.gather(up, pipe(to_reader, writer, "down"), return_exceptions=True)
        relayed.discard(writer)

    async def cut_when_stalling():
        while True:
            if stalling():
                for writer in list(relayed):
                    writer.close()
                relayed.clear()
            await asyncio.sleep(0.05)

    async def write_counts():
        told = None
        while args.count:
            now = (moved["up"], moved["down"])
            if now != told:
                with open(args.count + ".new", "w", encoding="ascii") as f:
                    f.write("up %d\ndown %d\n" % now)
                os.replace(args.count + ".new", args.count)
                told = now
            await asyncio.sleep(0.05)

    if RATE:
        # Accepted connections take the listening socket's buffer sizes.
        listener = socket.socket(socket.AF_INET6 if ":" in args.host else socket.AF_INET)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        small(listener)
        listener.bind((args.host, args.port))
        server = await asyncio.start_server(serve, sock=listener, limit=limit)
    else:
        server = await asyncio.start_server(serve, args.host, args.port)
    print("READY %d" % server.sockets[0].getsockname()[1], flush=True)
    watcher = asyncio.ensure_future(cut_when_stalling())
    counter = asyncio.ensure_future(write_counts())
    await server.serve_forever()
    watcher.cancel()
    counter.cancel()


asyncio.run(main())
