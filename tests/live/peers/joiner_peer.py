#!/usr/bin/python3
"""A joiner's side of the live protocol, written apart from the shell's code on python3-spake2,
python3-cryptography and python3-msgpack. Reads one JSON command per line on stdin and answers
one JSON line on stdout. Byte strings travel as hex.

Commands:
  {"op": "labels"}                                   -> the labels file as read
  {"op": "spake2_start", "side": "A"|"B", "pw", "id_a", "id_b"} -> {"msg"}
  {"op": "spake2_finish", "msg"}                     -> {"key"} or {"error"}
  {"op": "join", "code", "msg"?}                     -> pairs as a joiner: {"msg"} first, then
        with the host's SPAKE2 message {"mac_joiner", "mac_host", "aud", "ticket", "j2h", "h2j"}
  {"op": "seal", "key", "dir", "gen", "counter", "kind", "payload"} -> {"frame"}
  {"op": "open", "key", "dir", "frame"}              -> {"kind", "gen", "counter", "payload"} or {"error"}
  {"op": "describe", "data"}                         -> {"value": typed tree, "repacked"}
  {"op": "generate", "seed"}                         -> {"data": an envelope, "value": typed tree}
"""
import hashlib
import hmac
import json
import os
import random
import struct
import sys

import msgpack
import spake2
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

LABELS = json.load(open(sys.argv[1]))
ALPHABET = LABELS["invite_alphabet"]


def b(name):
    return LABELS[name].encode("ascii")


def hkdf_expand(key, label):
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=b("protocol"), info=label).derive(key)


def normalize(code):
    out = ""
    for ch in code:
        if ord(ch) > 127:
            return None
        ch = ch.upper()
        if ch in " -":
            continue
        ch = {"I": "1", "L": "1", "O": "0"}.get(ch, ch)
        if ch not in ALPHABET:
            return None
        out += ch
    return (out[:2], out[2:]) if len(out) == 7 else None


def describe(v):
    """A typed tree: integers by value, floats by value (float32 reads as float here), text
    apart from bytes, map entries as ordered pairs."""
    if v is None:
        return ["nil"]
    if isinstance(v, bool):
        return ["bool", v]
    if isinstance(v, int):
        return ["int", str(v)]
    if isinstance(v, float):
        return ["float", repr(v)]
    if isinstance(v, str):
        return ["text", v.encode("utf-8").hex()]
    if isinstance(v, bytes):
        return ["bytes", v.hex()]
    if isinstance(v, msgpack.ExtType):
        return ["ext", v.code, v.data.hex()]
    if isinstance(v, tuple) and len(v) == 2 and v[0] == "__map__":
        return ["map", [[describe(k), describe(x)] for k, x in v[1]]]
    if isinstance(v, list):
        return ["array", [describe(x) for x in v]]
    raise TypeError(type(v))


def unpack(data):
    return msgpack.unpackb(data, raw=False, strict_map_key=False, use_list=True,
                           object_pairs_hook=lambda pairs: ("__map__", pairs))


def plain(v):
    """The tree without the map markers, for packing again (pairs kept in order)."""
    if isinstance(v, tuple) and v and v[0] == "__map__":
        return OrderedPairs([(plain(k), plain(x)) for k, x in v[1]])
    if isinstance(v, list):
        return [plain(x) for x in v]
    return v


class OrderedPairs:
    def __init__(self, pairs):
        self.pairs = pairs


def pack(v, out):
    if isinstance(v, OrderedPairs):
        n = len(v.pairs)
        out += bytes([0x80 | n]) if n < 16 else (b"\xde" + struct.pack(">H", n) if n < 65536
                                                 else b"\xdf" + struct.pack(">I", n))
        for k, x in v.pairs:
            pack(k, out)
            pack(x, out)
    elif isinstance(v, list):
        n = len(v)
        out += bytes([0x90 | n]) if n < 16 else (b"\xdc" + struct.pack(">H", n) if n < 65536
                                                 else b"\xdd" + struct.pack(">I", n))
        for x in v:
            pack(x, out)
    else:
        out += msgpack.packb(v, use_bin_type=True)


def generate(rng, depth=0):
    kinds = ["nil", "bool", "uint", "neg", "float", "text", "bytes", "ext"]
    if depth < 4:
        kinds += ["array", "map"]
    k = rng.choice(kinds)
    if k == "nil":
        return None
    if k == "bool":
        return rng.random() < 0.5
    if k == "uint":
        return rng.choice([0, 1, 127, 128, 255, 256, 65535, 65536, 2**32 - 1, 2**32, 2**64 - 1,
                           rng.randrange(2**64)])
    if k == "neg":
        return rng.choice([-1, -32, -33, -128, -129, -32768, -32769, -2**31, -2**31 - 1, -2**63,
                           -rng.randrange(1, 2**63)])
    if k == "float":
        return rng.choice([0.0, -1.5, 1e300, float("inf"), rng.random()])
    if k == "text":
        return "".join(rng.choice("aé€😀z ") for _ in range(rng.choice([0, 1, 31, 32, 300])))
    if k == "bytes":
        return bytes(rng.randrange(256) for _ in range(rng.choice([0, 1, 255, 256])))
    if k == "ext":
        return msgpack.ExtType(rng.randrange(0, 128), bytes(rng.randrange(256) for _ in range(
            rng.choice([0, 1, 2, 3, 4, 8, 16, 17]))))
    if k == "array":
        return [generate(rng, depth + 1) for _ in range(rng.choice([0, 1, 3, 16]))]
    pairs = [(generate(rng, depth + 1) if rng.random() < 0.2 else "k%d" % i, generate(rng, depth + 1))
             for i in range(rng.choice([0, 1, 3, 17]))]
    pairs = [(k if not isinstance(k, (list, OrderedPairs)) else "x", v) for k, v in pairs]
    return OrderedPairs(pairs)


def tree(v):
    """describe() for a generated value (OrderedPairs in place of the unpack marker)."""
    if isinstance(v, OrderedPairs):
        return ["map", [[tree(k), tree(x)] for k, x in v.pairs]]
    if isinstance(v, list):
        return ["array", [tree(x) for x in v]]
    return describe(v)


state = {}


def handle(cmd):
    op = cmd["op"]
    if op == "labels":
        return LABELS
    if op == "spake2_start":
        cls = spake2.SPAKE2_A if cmd["side"] == "A" else spake2.SPAKE2_B
        s = cls(bytes.fromhex(cmd["pw"]), idA=bytes.fromhex(cmd["id_a"]), idB=bytes.fromhex(cmd["id_b"]))
        state["spake2"] = s
        return {"msg": s.start().hex()}
    if op == "spake2_finish":
        try:
            return {"key": state.pop("spake2").finish(bytes.fromhex(cmd["msg"])).hex()}
        except Exception as e:  # noqa: BLE001 - any refusal is an answer
            return {"error": type(e).__name__}
    if op == "join":
        if "msg" not in cmd:
            tag, secret = normalize(cmd["code"])
            ctx = ("lan:" + tag).encode("ascii")
            ida = b("protocol") + b("joiner_identity") + ctx
            idb = b("protocol") + b("host_identity") + ctx
            s = spake2.SPAKE2_A(secret.encode("ascii"), idA=ida, idB=idb)
            mine = s.start()
            state["join"] = (s, mine)
            return {"msg": mine.hex(), "kid": tag}
        s, mine = state.pop("join")
        theirs = bytes.fromhex(cmd["msg"])
        key = s.finish(theirs)
        kj = hkdf_expand(key, b("joiner_confirm"))
        kh = hkdf_expand(key, b("host_confirm"))
        mac_j = hmac.new(kj, b("joiner_mac") + mine + theirs, hashlib.sha256).digest()
        mac_h = hmac.new(kh, b("host_mac") + mine + theirs, hashlib.sha256).digest()
        resume = hkdf_expand(key, b("resume"))
        import base64
        aud = base64.urlsafe_b64encode(hkdf_expand(resume, b("audience"))).decode().rstrip("=")
        return {"mac_joiner": mac_j.hex(), "mac_host": mac_h.hex(), "aud": aud,
                "ticket": hkdf_expand(resume, b("ticket")).hex(),
                "j2h": hkdf_expand(key, b("frames_j2h")).hex(), "h2j": hkdf_expand(key, b("frames_h2j")).hex()}
    if op == "seal":
        header = struct.pack(">BBBQ", 1, cmd["kind"], cmd["gen"], cmd["counter"])
        nonce = struct.pack(">BBxxQ", cmd["dir"], cmd["gen"], cmd["counter"])
        ct = ChaCha20Poly1305(bytes.fromhex(cmd["key"])).encrypt(nonce, bytes.fromhex(cmd["payload"]), header)
        return {"frame": (header + ct).hex()}
    if op == "open":
        f = bytes.fromhex(cmd["frame"])
        version, kind, gen, counter = struct.unpack(">BBBQ", f[:11])
        nonce = struct.pack(">BBxxQ", cmd["dir"], gen, counter)
        try:
            pt = ChaCha20Poly1305(bytes.fromhex(cmd["key"])).decrypt(nonce, f[11:], f[:11])
        except Exception as e:  # noqa: BLE001
            return {"error": type(e).__name__}
        return {"version": version, "kind": kind, "gen": gen, "counter": counter, "payload": pt.hex()}
    if op == "describe":
        v = unpack(bytes.fromhex(cmd["data"]))
        out = bytearray()
        pack(plain(v), out)
        return {"value": describe(v), "repacked": out.hex()}
    if op == "generate":
        rng = random.Random(cmd["seed"])
        body = generate(rng)
        env = OrderedPairs([("t", "gen"), ("n", rng.randrange(2**64)), ("b", body)])
        out = bytearray()
        pack(env, out)
        return {"data": out.hex(), "value": tree(body), "n": str(env.pairs[1][1])}
    return {"error": "unknown op"}


for line in sys.stdin:
    if not line.strip():
        continue
    reply = handle(json.loads(line))
    sys.stdout.write(json.dumps(reply) + "\n")
    sys.stdout.flush()
