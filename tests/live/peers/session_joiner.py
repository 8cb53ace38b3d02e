#!/usr/bin/python3
"""A joiner that pairs with a session host and talks to it, written apart from the shell's code
on python3-spake2, python3-cryptography and python3-msgpack. Frames travel on stdin and stdout,
each as 4 bytes of big-endian length and the bytes; end of file on stdin is the host closing.
Given a URL, they travel instead as binary messages of a WebSocket (python3-websockets), and a
close or a dropped socket is the host closing.

Usage: session_joiner.py LABELS_FILE CODE SCENARIO [ws://HOST:PORT/live [APP [SECONDS]]]
  CODE is an invite code, or a relay room key as key:KID:SECRET_HEX:CONTEXT.
  join:     pairs, says hello, waits for the welcome, pings, says bye; exit 0 when all checked.
  stay:     as join, printing "admitted MS" once welcomed (MS from before it connected), then
            holds the connection for SECONDS answering the host's pings before its own ping;
            a connection that fails or ends before then exits 3 ("no connection") or 16.
  edit:     as join, then three edits, each committed; prints "commits Q1 Q2 Q3" on stdout.
  wrong:    pairs with a wrong confirmation and expects to be closed.
  crowd:    one of three people: once the other two are in, two edits; prints
            {"c", "commits": [[q, c, n], ...]} once six commits came.
  handover: as join, two edits, then waits for "moved", pairs at the new host with its own
            ticket, resumes and edits once more; prints {"c", "moved", "before", "after", ...}.
  stay:     as join up to the pong, prints "joined", then stays until the host closes it.
Any mismatch exits with a status above 0 and a line on stderr.
"""
import hashlib
import hmac
import json
import os
import signal
import struct
import sys
import time

import msgpack
import spake2
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

LABELS = json.load(open(sys.argv[1]))
CODE = sys.argv[2]
SCENARIO = sys.argv[3]
URL = sys.argv[4] if len(sys.argv) > 4 else None
APP = sys.argv[5] if len(sys.argv) > 5 else None
STAY = float(sys.argv[6]) if len(sys.argv) > 6 else 0.0
# The scenarios with other parties wait on them too.
signal.alarm(90 if SCENARIO in ("crowd", "handover") else 30 + int(STAY))


def b(name):
    return LABELS[name].encode("ascii")


def fail(status, why):
    sys.stderr.write("joiner: %s\n" % why)
    sys.exit(status)


def hkdf_expand(key, label):
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=b("protocol"), info=label).derive(key)


class Socket:
    """A WebSocket on an event loop of its own, used as blocking calls."""

    def __init__(self, url):
        import asyncio
        import threading

        import websockets
        import websockets.exceptions

        self.asyncio = asyncio
        self.closed_errors = (websockets.exceptions.ConnectionClosed, OSError, EOFError)
        self.loop = asyncio.new_event_loop()
        threading.Thread(target=self.loop.run_forever, daemon=True).start()
        async def connect():
            return await websockets.connect(url, max_size=None, compression=None, ping_interval=None)

        self.ws = self.call(connect())

    def close(self):
        try:
            self.call(self.ws.close())
        except self.closed_errors:
            pass

    def call(self, coroutine):
        return self.asyncio.run_coroutine_threadsafe(coroutine, self.loop).result()

    def send(self, data):
        try:
            self.call(self.ws.send(data))
        except self.closed_errors:
            pass

    def recv_for(self, seconds):
        """The next binary message within `seconds`: b"" when none came, None once closed."""
        async def one():
            while True:
                data = await self.ws.recv()
                if isinstance(data, bytes):
                    return data

        try:
            return self.call(self.asyncio.wait_for(one(), seconds))
        except self.asyncio.TimeoutError:
            return b""
        except self.closed_errors:
            return None

    def recv(self):
        while True:
            try:
                data = self.call(self.ws.recv())
            except self.closed_errors:
                return None
            if isinstance(data, bytes):
                return data


STARTED = time.monotonic()
try:
    SOCKET = Socket(URL) if URL else None
except Exception as e:  # the upgrade refused, reset or never answered
    fail(3, "no connection: %r" % e)


def write_frame(data):
    if SOCKET:
        SOCKET.send(data)
        return
    sys.stdout.buffer.write(struct.pack(">I", len(data)) + data)
    sys.stdout.buffer.flush()


def read_frame():
    if SOCKET:
        return SOCKET.recv()
    head = sys.stdin.buffer.read(4)
    if len(head) < 4:
        return None
    (n,) = struct.unpack(">I", head)
    data = sys.stdin.buffer.read(n)
    if len(data) < n:
        return None
    return data


def envelope(t, body=None, n=0):
    e = {"t": t}
    if n:
        e["n"] = n
    if body is not None:
        e["b"] = body
    return msgpack.packb(e, use_bin_type=True)


def decode(data):
    return msgpack.unpackb(data, raw=False, strict_map_key=False)


class Keys:
    def __init__(self, send_key, recv_key):
        self.send = ChaCha20Poly1305(send_key)
        self.recv = ChaCha20Poly1305(recv_key)
        self.sent = 0
        self.received = 0

    def seal(self, payload):
        header = struct.pack(">BBBQ", 1, 0, 0, self.sent)
        nonce = struct.pack(">BBxxQ", 0x4A, 0, self.sent)
        self.sent += 1
        return header + self.send.encrypt(nonce, payload, header)

    def open(self, frame):
        version, kind, gen, counter = struct.unpack(">BBBQ", frame[:11])
        if version != 1 or kind != 0 or gen != 0 or counter != self.received:
            fail(5, "unexpected frame header %r" % ((version, kind, gen, counter),))
        nonce = struct.pack(">BBxxQ", 0x48, gen, counter)
        self.received += 1
        return self.recv.decrypt(nonce, frame[11:], frame[:11])


def expect_plain(t):
    data = read_frame()
    if data is None:
        fail(4, "closed while waiting for %s" % t)
    m = decode(data)
    if m.get("t") != t:
        fail(6, "wanted %s, got %r" % (t, m))
    return m


class Paired:
    """One pairing on the current socket: the frame keys and what the joiner derives besides."""

    def __init__(self, kid, secret, context, wrong=False):
        s = spake2.SPAKE2_A(secret, idA=b("protocol") + b("joiner_identity") + context,
                            idB=b("protocol") + b("host_identity") + context)
        mine = s.start()
        write_frame(envelope("pake", {"kid": kid, "m": mine}))
        answer = expect_plain("pake")
        theirs = answer["b"]["m"]
        if len(theirs) != 33 or theirs[0] != 0x42:
            fail(7, "host message %r" % theirs)
        key = s.finish(theirs)
        mac_j = hmac.new(hkdf_expand(key, b("joiner_confirm")), b("joiner_mac") + mine + theirs,
                         hashlib.sha256).digest()
        mac_h = hmac.new(hkdf_expand(key, b("host_confirm")), b("host_mac") + mine + theirs,
                         hashlib.sha256).digest()
        if wrong:
            write_frame(envelope("pake", {"m": bytes(32)}))
            return
        write_frame(envelope("pake", {"m": mac_j}))
        confirm = expect_plain("pake")
        if not hmac.compare_digest(confirm["b"]["m"], mac_h):
            fail(9, "the host's confirmation does not check")
        self.keys = Keys(hkdf_expand(key, b("frames_j2h")), hkdf_expand(key, b("frames_h2j")))
        # The ticket a rejoin pairs with: the host never sends it to an encrypted joiner.
        self.ticket = hkdf_expand(hkdf_expand(key, b("resume")), b("ticket"))


if CODE.startswith("key:"):
    # A relay room key the host page registered: key:KID:SECRET_HEX:CONTEXT.
    tag, secret_hex, context = CODE[4:].split(":", 2)
    secret = bytes.fromhex(secret_hex)
    ctx = context.encode("utf-8")
else:
    code = CODE.replace("-", "").upper()
    tag, secret = code[:2], code[2:].encode("ascii")
    ctx = ("lan:" + tag).encode("ascii")

if SCENARIO == "wrong":
    Paired(tag, secret, ctx, wrong=True)
    if read_frame() is not None:
        fail(8, "the host answered a wrong confirmation")
    sys.exit(0)

paired = Paired(tag, secret, ctx)


def send(t, body=None, n=0):
    write_frame(paired.keys.seal(envelope(t, body, n)))


def next_message(waiting_for):
    """The next message; the host's pings are answered on the way, as a joiner that waits
    longer than the silence limit would otherwise be dropped."""
    data = read_frame()
    if data is None:
        fail(4, "closed while waiting for %s" % waiting_for)
    m = decode(paired.keys.open(data))
    if m.get("t") == "ping" and waiting_for != "ping":
        send("pong", None, m.get("n", 0))
    return m


def expect(t, passing=()):
    """The next message, which must be of type t; types in `passing` may come before it."""
    while True:
        m = next_message(t)
        if m.get("t") in passing and m.get("t") != t:
            continue
        if m.get("t") != t:
            fail(6, "wanted %s, got %r" % (t, m))
        return m


# What a host may send a joiner at any time; skipped while an answer is awaited.
NOTICES = ("peer", "presence", "ping", "holds", "locks", "revs")
# Besides those, what a joiner that came in later than others sees while it waits.
CATCHUP = NOTICES + ("snap", "commit", "saved")

hello = {"v": 1, "schema": 1, "name": "Py", "device": "ws" if SOCKET else "pipe"}
if APP:
    hello["app"] = APP
send("hello", hello)
# The host pings waiting joiners too: a slow approval lets a ping come first.
expect("waiting", ("ping",))
welcome = expect("welcome", ("ping",))
body = welcome["b"]
if body["role"] != "editor" or len(body["token"]) != 32 or welcome["s"] != body["session"]:
    fail(10, "welcome %r" % body)
if SCENARIO in ("join", "edit") and body["c"] != 2:
    fail(10, "welcome %r" % body)
me = body["c"]

if SCENARIO == "stay":
    sys.stdout.write("admitted %d\n" % round((time.monotonic() - STARTED) * 1000))
    sys.stdout.flush()
    end = time.monotonic() + STAY
    while time.monotonic() < end:
        data = SOCKET.recv_for(min(1.0, max(end - time.monotonic(), 0.01)))
        if data is None:
            fail(16, "closed while staying")
        if data:
            m = decode(paired.keys.open(data))
            if m.get("t") == "ping":
                send("pong", None, m.get("n", 0))

if SCENARIO == "crowd":
    # Three people in one session: once the other two are in, two edits; then every commit
    # of all three, in the order they came, is printed as JSON [[q, c, n], ...].
    others = {p["c"] for p in body["peers"]}
    commits = []
    edited = False
    while len(commits) < 6:
        if len(others) >= 2 and not edited:
            edited = True
            for n in (1, 2):
                send("edit", {"label": "py%d" % n, "ops": [n], "touched": [{"k": "py%d" % n, "m": "c"}]}, n)
        m = next_message("commits")
        if m["t"] == "commit":
            commits.append([m["q"], m["c"], m.get("n", 0)])
        elif m["t"] == "peer" and m["b"].get("state") == "in":
            others.add(m["b"]["c"])
    sys.stdout.write(json.dumps({"c": me, "commits": commits}) + "\n")
    sys.stdout.flush()
    send("bye")
    sys.exit(0)

# A host that answers the snapshot request sends its pieces at any time now.
PASSING = CATCHUP if SCENARIO == "handover" else NOTICES
send("ping", None, 77)
pong = expect("pong", PASSING)
if pong.get("n") != 77:
    fail(11, "pong %r" % pong)
if SCENARIO in ("edit", "handover"):
    commits = []
    for n in (1, 2) if SCENARIO == "handover" else (1, 2, 3):
        ops = [n]
        if SCENARIO == "handover":
            # Edits big enough that the handed-over state takes more than one chunk.
            ops.append(os.urandom(150000))
        send("edit", {"label": "e%d" % n, "ops": ops, "touched": [{"k": "key%d" % n, "m": "c"}]}, n)
        while True:
            commit = expect("commit", PASSING)
            # Beside the page, others' commits are not this joiner's.
            if commit.get("c") == me or SCENARIO == "edit":
                break
        if commit.get("n") != n or commit.get("c") != me:
            fail(13, "commit %r" % commit)
        commits.append(commit["q"])
    if SCENARIO == "edit":
        sys.stdout.write("commits %s\n" % " ".join(str(q) for q in commits))
        sys.stdout.flush()

if SCENARIO == "handover":
    # The host hands the session over: "moved" names the new host's address. The connection
    # was encrypted, so no ticket comes with it; the joiner pairs there with the one it derived.
    while True:
        m = expect("moved", CATCHUP + ("handover-off",))
        if m["t"] == "moved":
            break
    moved = m["b"]
    if "ticket" in moved:
        fail(14, "a ticket was sent to an encrypted joiner")
    SOCKET.close()
    SOCKET = Socket("ws://%s:%d/live" % (moved["addrs"][0], moved["port"]))
    paired = Paired("h:%d" % me, paired.ticket, ("rejoin:" + body["session"]).encode("ascii"))
    send("hello", {"v": 1, "schema": 1, "app": APP or "", "resume": {"c": me, "token": body["token"],
                                                                     "q": commits[-1]}})
    again = expect("welcome", CATCHUP)
    if again["b"]["c"] != me or again["b"]["session"] != body["session"]:
        fail(15, "welcome at the new host %r" % again["b"])
    send("edit", {"label": "e3", "ops": [3], "touched": [{"k": "key3", "m": "c"}]}, 3)
    while True:
        commit = expect("commit", CATCHUP)
        if commit.get("c") == me and commit.get("n") == 3:
            break
    sys.stdout.write(json.dumps({"c": me, "moved": {k: v for k, v in moved.items()},
                                 "before": commits, "after": commit["q"],
                                 "role": again["b"]["role"], "host": moved.get("host")}) + "\n")
    sys.stdout.flush()

if SCENARIO == "stay":
    # Paired and in: it stays until the host's end closes the connection.
    sys.stdout.write("joined\n")
    sys.stdout.flush()
    while read_frame() is not None:
        pass
    sys.exit(0)

send("bye")
while True:
    data = read_frame()
    if data is None:
        break
    # A ping the host sent before it read the bye is no answer; nor, beside other joiners that
    # come and go, is a notice.
    t = decode(paired.keys.open(data)).get("t")
    if t != "ping" and not (SCENARIO == "stay" and t in NOTICES):
        fail(12, "the host answered bye with %s" % t)
sys.exit(0)
