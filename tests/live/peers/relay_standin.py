#!/usr/bin/python3
"""A stand-in for the website's live-session relay, on python3-websockets.

Hosts connect to /live/relay/host/<room> and introduce themselves with the text message
{"t":"host","ticket":...}; the relay answers {"t":"ready","room":...}. Joiners connect to
/live/relay/join/<room>; each joiner socket is carried over the host's link as a channel:
binary [1][channel] when it arrives, [0][channel]+bytes for its messages both ways, and
[2][channel] when either side ends it.

Control: one JSON object a line on stdin; everything the relay sees goes out as one JSON
object a line on stdout ("ev" names it, "at" is the monotonic clock). Binary and text payloads travel as hex.
Ops: refuse (n host connects answered 503), drop (the host link's TCP cut), text, binary,
close (code, reason), open/data/gone (channel messages to the host), auto (ready, drop,
drop_after_ready: what happens after each hello), expect_ticket, pause/resume (stop and start
reading the host link), brief (binary messages past 64 bytes reported by their first 5 bytes
as "hex" and their size as "len").
"""
import argparse
import asyncio
import http
import json
import re
import ssl
import sys
import time

import websockets

ROOM = r"[0-9A-HJKMNP-TV-Z]{8}"


def emit(**ev):
    ev["at"] = time.monotonic()  # the test's own steady clock on Linux
    sys.stdout.write(json.dumps(ev) + "\n")
    sys.stdout.flush()


class Relay:
    def __init__(self):
        self.refuse_left = 0
        self.auto_ready = True
        self.auto_drop = False
        self.drop_after_ready = 0
        self.expect_ticket = None
        self.host = None
        self.room = None
        self.joiners = {}
        self.next_channel = 1
        self.brief = False

    async def process_request(self, path, headers):
        if re.fullmatch(r"/live/relay/host/" + ROOM, path):
            if self.refuse_left > 0:
                self.refuse_left -= 1
                emit(ev="refused", path=path)
                return http.HTTPStatus.SERVICE_UNAVAILABLE, [], b"busy\n"
            emit(ev="upgrade", path=path, headers=sorted(k.lower() for k in headers.keys()))
            return None
        if re.fullmatch(r"/live/relay/join/" + ROOM, path):
            return None
        emit(ev="not_found", path=path)
        return http.HTTPStatus.NOT_FOUND, [], b"no such relay\n"

    async def handler(self, ws, path=None):
        path = ws.path
        kind, room = path.split("/")[3:5]
        if kind == "host":
            await self.host_link(ws, room)
        else:
            await self.joiner(ws, room)

    async def host_link(self, ws, room):
        emit(ev="host_connected", room=room)
        try:
            first = await ws.recv()
        except websockets.ConnectionClosed:
            emit(ev="host_closed", code=ws.close_code, reason=ws.close_reason)
            return
        if isinstance(first, bytes):
            emit(ev="bad_hello", hex=first.hex())
            await ws.close(4401, "bad hello")
            return
        raw = first.encode("utf-8")
        ticket = None
        try:
            obj = json.loads(first)
            if isinstance(obj, dict) and list(obj.keys()) == ["t", "ticket"] and obj["t"] == "host":
                ticket = obj["ticket"] if isinstance(obj["ticket"], str) else None
        except ValueError:
            pass
        emit(ev="hello", hex=raw.hex(), ticket=ticket)
        if ticket is None or (self.expect_ticket is not None and ticket != self.expect_ticket):
            await ws.close(4401, "bad ticket")
            emit(ev="host_closed", code=ws.close_code, reason=ws.close_reason)
            return
        if self.auto_drop:
            ws.transport.abort()
            emit(ev="dropped")
            return
        self.host, self.room = ws, room
        if self.auto_ready:
            await ws.send(json.dumps({"t": "ready", "room": room}))
            if self.drop_after_ready > 0:
                # The stream ends without a close message, once "ready" is out.
                self.drop_after_ready -= 1
                self.host = None
                ws.transport.close()
                emit(ev="dropped")
                return
        try:
            while True:
                msg = await ws.recv()
                if isinstance(msg, str):
                    emit(ev="text", hex=msg.encode("utf-8").hex())
                    continue
                if self.brief and len(msg) > 64:
                    emit(ev="binary", hex=msg[:5].hex(), len=len(msg))
                else:
                    emit(ev="binary", hex=msg.hex())
                if len(msg) >= 5:
                    await self.from_host(msg[0], int.from_bytes(msg[1:5], "big"), msg[5:])
        except websockets.ConnectionClosed:
            pass
        emit(ev="host_closed", code=ws.close_code, reason=ws.close_reason)
        if self.host is ws:
            self.host = None
            for j in list(self.joiners.values()):
                await j.close(1001, "host gone")
            self.joiners.clear()

    async def from_host(self, kind, channel, payload):
        j = self.joiners.get(channel)
        if j is None:
            return
        if kind == 0:
            await j.send(payload)
        elif kind == 2:
            del self.joiners[channel]
            await j.close(1000, "host ended the channel")

    async def joiner(self, ws, room):
        host = self.host
        if host is None or room != self.room:
            await ws.close(4404, "no host")
            return
        channel = self.next_channel
        self.next_channel += 1
        self.joiners[channel] = ws
        emit(ev="joiner_open", channel=channel)
        await host.send(bytes([1]) + channel.to_bytes(4, "big"))
        try:
            async for msg in ws:
                if isinstance(msg, bytes) and self.host is host:
                    await host.send(bytes([0]) + channel.to_bytes(4, "big") + msg)
        except websockets.ConnectionClosed:
            pass
        if self.joiners.get(channel) is ws:
            del self.joiners[channel]
            if self.host is host:
                await host.send(bytes([2]) + channel.to_bytes(4, "big"))
        emit(ev="joiner_closed", channel=channel)

    async def control(self, op):
        name = op.get("op")
        if name == "refuse":
            self.refuse_left = int(op["n"])
        elif name == "auto":
            self.auto_ready = bool(op.get("ready", self.auto_ready))
            self.auto_drop = bool(op.get("drop", self.auto_drop))
            self.drop_after_ready = int(op.get("drop_after_ready", self.drop_after_ready))
        elif name == "expect_ticket":
            self.expect_ticket = op.get("ticket")
        elif name == "brief":
            self.brief = True
        elif self.host is None:
            emit(ev="error", op=name, why="no host link")
            return
        elif name == "drop":
            host, self.host = self.host, None
            host.transport.abort()
        elif name == "pause":
            self.host.transport.pause_reading()
        elif name == "resume":
            self.host.transport.resume_reading()
        elif name == "text":
            await self.host.send(op["data"])
        elif name == "binary":
            await self.host.send(bytes.fromhex(op["hex"]))
        elif name == "close":
            await self.host.close(int(op["code"]), op.get("reason", ""))
        elif name in ("open", "data", "gone"):
            kind = {"open": 1, "data": 0, "gone": 2}[name]
            payload = bytes.fromhex(op.get("hex", ""))
            await self.host.send(bytes([kind]) + int(op["channel"]).to_bytes(4, "big") + payload)
        else:
            emit(ev="error", op=name, why="unknown op")
            return
        emit(ev="ok", op=name)


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--cert")
    ap.add_argument("--key")
    args = ap.parse_args()
    tls = None
    if args.cert:
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(args.cert, args.key)
    relay = Relay()
    server = await websockets.serve(relay.handler, args.host, args.port, ssl=tls,
                                    process_request=relay.process_request, ping_interval=None)
    port = server.sockets[0].getsockname()[1]
    emit(ev="listening", port=port)
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    while True:
        line = await reader.readline()
        if not line:
            break
        line = line.strip()
        if line:
            await relay.control(json.loads(line))
    server.close()


if __name__ == "__main__":
    asyncio.run(main())
