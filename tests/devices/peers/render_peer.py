#!/usr/bin/python3
"""A render-node peer on python3-websockets, written from the protocol alone: it connects to a
node (or serves a connecting shell) on loopback and reports what it sees, one line at a time.

  render_peer.py echo PORT                   echo every binary message back until the close
  render_peer.py send PORT N                 at "go", send one message of N bytes, then await the close
  render_peer.py flood PORT COUNT SIZE       send COUNT numbered messages of SIZE bytes, await the close
  render_peer.py expect PORT COUNT SIZE      receive COUNT numbered messages and check them
  render_peer.py close-nocode PORT           at "go", send a close frame without a status code
  render_peer.py second PORT                 try to open a connection; say whether it opened
  render_peer.py raw-path PORT PATH          an upgrade request for PATH on a plain socket
  render_peer.py silent PORT                 open TCP, send nothing, report when dropped
  render_peer.py noread PORT                 open the WebSocket by hand and never read again
  render_peer.py serve-echo                  a node of our own: echo what a shell sends
"""
import asyncio
import base64
import os
import socket
import sys
import time

import websockets
from websockets.frames import Close


def say(*words):
    print(*words, flush=True)


def pattern(index, size):
    head = index.to_bytes(4, "big")
    body = bytes((index + i) % 251 for i in range(min(size, 1024)))
    whole = (head + body * (size // max(len(body), 1) + 1))[:size]
    return whole


def closed_line(exc):
    rcvd = exc.rcvd
    say("closed", "rcvd=%s" % ("none" if rcvd is None else rcvd.code), "reason=%s" % ("" if rcvd is None else rcvd.reason))


async def until_closed(ws):
    """Drops whatever comes until the connection closes, then says how it closed."""
    try:
        while True:
            await ws.recv()
    except websockets.ConnectionClosed as e:
        closed_line(e)


async def wait_for_go():
    """The test says "go" on standard input once the page waits for what comes next."""
    await asyncio.get_running_loop().run_in_executor(None, sys.stdin.readline)


def url(port, path="/render"):
    return "ws://127.0.0.1:%d%s" % (port, path)


def connect(port):
    return websockets.connect(url(port), max_size=None, compression=None, ping_interval=None, max_queue=None)


async def echo(port):
    async with connect(port) as ws:
        say("open")
        try:
            while True:
                msg = await ws.recv()
                if isinstance(msg, bytes):
                    await ws.send(msg)
        except websockets.ConnectionClosed as e:
            closed_line(e)


async def send(port, n):
    async with connect(port) as ws:
        say("open")
        await wait_for_go()
        await ws.send(pattern(0, n))
        say("sent")
        await until_closed(ws)


async def flood(port, count, size):
    async with connect(port) as ws:
        say("open")
        for i in range(count):
            await ws.send(pattern(i, size))
        say("sent")
        await until_closed(ws)


async def expect(port, count, size):
    async with connect(port) as ws:
        say("open")
        for i in range(count):
            msg = await ws.recv()
            if msg != pattern(i, size):
                say("mismatch", i, len(msg))
                return
        say("received", count)
        await until_closed(ws)


async def close_nocode(port):
    async with connect(port) as ws:
        say("open")
        await wait_for_go()
        await ws.write_close_frame(Close(1005, ""), b"")
        await ws.wait_closed()
        say("done")


async def send_close(port, count, size):
    """Sends its messages and closes at once (code 1000, "done"), while the page is between polls."""
    async with connect(port) as ws:
        say("open")
        await wait_for_go()
        for i in range(count):
            await ws.send(pattern(i, size))
        await ws.close(1000, "done")
        say("done")


async def second(port):
    try:
        async with connect(port) as ws:
            say("open")
            await ws.wait_closed()
    except (websockets.InvalidHandshake, websockets.ConnectionClosed, OSError, EOFError) as e:
        say("refused", type(e).__name__)


def upgrade_request(path):
    key = base64.b64encode(os.urandom(16)).decode()
    return ("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % (path, key)).encode()


def read_all(s):
    data = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            return data
        data += chunk


def raw_path(port, path):
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.sendall(upgrade_request(path))
        data = read_all(s)
    head, _, body = data.partition(b"\r\n\r\n")
    status = head.split(b"\r\n")[0].split(b" ")
    say("status", status[1].decode() if len(status) > 1 else "none")
    say("body", body.decode(errors="replace"))


def silent(port):
    with socket.create_connection(("127.0.0.1", port)) as s:
        say("connected")
        start = time.monotonic()
        read_all(s)
        say("dropped", "%.1f" % (time.monotonic() - start))


def noread(port):
    s = socket.create_connection(("127.0.0.1", port))
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.sendall(upgrade_request("/render"))
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = s.recv(1)
        if not chunk:
            say("refused")
            return
        head += chunk
    say("open" if b" 101 " in head.split(b"\r\n")[0] + b" " else "refused")
    sys.stdin.read()  # until the test lets go


async def serve_echo():
    async def handler(ws, path):
        say("path", path)
        try:
            async for msg in ws:
                if isinstance(msg, bytes):
                    await ws.send(msg)
        except websockets.ConnectionClosed:
            pass
        say("peer closed")

    async with websockets.serve(handler, "127.0.0.1", 0, max_size=None, compression=None, ping_interval=None) as server:
        say("port", server.sockets[0].getsockname()[1])
        await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)


def main():
    mode = sys.argv[1]
    args = [int(a) if a.isdigit() else a for a in sys.argv[2:]]
    if mode == "echo":
        asyncio.run(echo(*args))
    elif mode == "send":
        asyncio.run(send(*args))
    elif mode == "flood":
        asyncio.run(flood(*args))
    elif mode == "expect":
        asyncio.run(expect(*args))
    elif mode == "close-nocode":
        asyncio.run(close_nocode(*args))
    elif mode == "send-close":
        asyncio.run(send_close(*args))
    elif mode == "second":
        asyncio.run(second(*args))
    elif mode == "raw-path":
        raw_path(*args)
    elif mode == "silent":
        silent(*args)
    elif mode == "noread":
        noread(*args)
    elif mode == "serve-echo":
        asyncio.run(serve_echo())
    else:
        sys.exit("unknown mode " + mode)


if __name__ == "__main__":
    main()
