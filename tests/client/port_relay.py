#!/usr/bin/python3
"""Relays each connection to a listening address and port byte for byte to another server: a
server reached on a port that is not its own. Prints "READY <port>" once it accepts.

Arguments: --host ADDRESS --to ADDRESS:PORT --port PORT (0 for a free one)."""
import argparse
import asyncio


async def pipe(reader, writer):
    try:
        while True:
            data = await reader.read(65536)
            if not data:
                break
            writer.write(data)
            await writer.drain()
    finally:
        writer.close()


async def main():
    p = argparse.ArgumentParser()
    p.add_argument("--host", required=True)
    p.add_argument("--to", required=True)
    p.add_argument("--port", type=int, default=0)
    args = p.parse_args()
    target_host, _, target_port = args.to.rpartition(":")

    async def serve(reader, writer):
        try:
            to_reader, to_writer = await asyncio.open_connection(target_host, int(target_port))
        except OSError:
            writer.close()
            return
        await asyncio.gather(pipe(reader, to_writer), pipe(to_reader, writer), return_exceptions=True)

    server = await asyncio.start_server(serve, args.host, args.port)
    print("READY %d" % server.sockets[0].getsockname()[1], flush=True)
    await server.serve_forever()


asyncio.run(main())
