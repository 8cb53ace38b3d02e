#!/usr/bin/python3
"""The far end of a join socket, on python3-websockets: one behaviour per run, on 127.0.0.1 at a
port the system picks. Prints "port N" first, then one line per thing it saw:
  "path P"               a client upgraded on path P
  "binary HEX"           a binary message came
  "text T"               a text message came
  "closed CODE REASON"   the client's close frame (1005 when it carried no code)
  "gone"                 the connection ended

Usage: ws_far_end.py BEHAVIOUR [CERT KEY]
       ws_far_end.py flood COUNT SIZE [WARM]
  echo     sends each binary message back
  text     sends a text message, then the binary message "after-text", then echoes
  close    sends close 1000 with the reason "bye now"
  nocode   sends a close frame without a code
  drop     ends the TCP connection without a closing handshake
  mute     upgrades, then reads nothing more (pings go unanswered)
  big      sends one binary message of 2,048 bytes, then echoes
  silent   accepts TCP and never answers the upgrade
  flood    sends COUNT binary messages of SIZE bytes as fast as the socket takes them, each
           beginning with its index (8 bytes, big-endian), prints "sent", then echoes. With WARM,
           first sends WARM such messages (indexes 0 to WARM-1) and waits for one message from
           the client before the COUNT that follow.
With CERT and KEY it speaks TLS (wss).
"""
import asyncio
import signal
import ssl
import sys

import websockets
from websockets.frames import Close

signal.alarm(120)
BEHAVIOUR = sys.argv[1]
TLS = None
if len(sys.argv) >= 4 and BEHAVIOUR != "flood":
    TLS = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    TLS.load_cert_chain(sys.argv[2], sys.argv[3])


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


async def report_close(ws):
    await ws.wait_closed()
    if ws.close_rcvd is not None:
        say("closed %d %s" % (ws.close_rcvd.code, ws.close_rcvd.reason))
    say("gone")


async def serve(ws, path):
    say("path " + path)
    if BEHAVIOUR == "close":
        await ws.close(1000, "bye now")
        return await report_close(ws)
    if BEHAVIOUR == "nocode":
        await ws.write_close_frame(Close(1005, ""), b"")
        return await report_close(ws)
    if BEHAVIOUR == "drop":
        ws.transport.close()
        return await report_close(ws)
    if BEHAVIOUR == "mute":
        ws.transport.pause_reading()
        return await report_close(ws)
    if BEHAVIOUR == "big":
        await ws.send(bytes(2048))
    if BEHAVIOUR == "flood":
        count, size = int(sys.argv[2]), int(sys.argv[3])
        warm = int(sys.argv[4]) if len(sys.argv) > 4 else 0
        filler = bytes(size - 8)
        for i in range(warm):
            await ws.send(i.to_bytes(8, "big") + filler)
        if warm:
            await ws.recv()
            say("go")
        for i in range(warm, warm + count):
            await ws.send(i.to_bytes(8, "big") + filler)
        say("sent")
    if BEHAVIOUR == "text":
        await ws.send("a text message")
        await ws.send(b"after-text")
    try:
        async for m in ws:
            if isinstance(m, bytes):
                say("binary " + m.hex())
                await ws.send(m)
            else:
                say("text " + m)
    except websockets.ConnectionClosed:
        pass
    await report_close(ws)


async def silent(reader, writer):
    say("accepted")
    await reader.read()  # until the client goes; the upgrade is never answered
    writer.close()
    say("gone")


async def main():
    if BEHAVIOUR == "silent":
        server = await asyncio.start_server(silent, "127.0.0.1", 0, ssl=TLS)
    else:
        server = await websockets.serve(serve, "127.0.0.1", 0, ssl=TLS, max_size=None, ping_interval=None)
    say("port %d" % server.sockets[0].getsockname()[1])
    await asyncio.Event().wait()


asyncio.run(main())
