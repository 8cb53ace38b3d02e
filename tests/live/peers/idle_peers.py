#!/usr/bin/python3
"""WebSocket peers of a hosted session that never pair, on python3-websockets: each upgrades
/live with a valid key, reads whatever comes (the library answers pings and the close
handshake), and once it is closed or refused connects again at once.

Usage: idle_peers.py URL SECONDS COUNT FROM[,FROM...]
  COUNT peers, spread in turn over the local addresses FROM, for SECONDS; then every open one
  is closed and one JSON line {"opened", "refused", "closed"} is printed: upgrades that
  succeeded, attempts that did not, and upgraded connections the host ended.
"""
import asyncio
import json
import sys
import time

import websockets
import websockets.exceptions

URL = sys.argv[1]
SECONDS = float(sys.argv[2])
COUNT = int(sys.argv[3])
SOURCES = sys.argv[4].split(",")
STATS = {"opened": 0, "refused": 0, "closed": 0}
FAILED = (OSError, EOFError, asyncio.TimeoutError, websockets.exceptions.WebSocketException)


async def read_all(ws):
    try:
        async for _ in ws:
            pass
    except websockets.exceptions.ConnectionClosed:
        pass


async def peer(source, end):
    while time.monotonic() < end:
        try:
            ws = await websockets.connect(URL, local_addr=(source, 0), compression=None, ping_interval=None,
                                          open_timeout=10, close_timeout=2, max_size=None)
        except FAILED:
            STATS["refused"] += 1
            # Only a turn for the others: "at once" as a peer in a loop would.
            await asyncio.sleep(0)
            continue
        STATS["opened"] += 1
        try:
            await asyncio.wait_for(read_all(ws), max(end - time.monotonic(), 0.001))
            STATS["closed"] += 1
        except asyncio.TimeoutError:
            try:
                await ws.close()
            except FAILED:
                pass


async def main():
    end = time.monotonic() + SECONDS
    await asyncio.gather(*(peer(SOURCES[i % len(SOURCES)], end) for i in range(COUNT)))
    sys.stdout.write(json.dumps(STATS) + "\n")
    sys.stdout.flush()


asyncio.run(main())
