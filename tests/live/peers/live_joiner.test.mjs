// The script joiner's pieces against python-spake2, python3-cryptography and python3-msgpack
// (Debian's, the reference peers): the blinding elements, a whole SPAKE2 exchange with side B,
// frames both ways through a rekey, and the message record. The pairing with the shell's own
// session host runs in live_core_tests (IndependentJoiner).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync, existsSync } from 'node:fs';
import {
  blindingElements,
  decodeEnvelope,
  encodeEnvelope,
  FrameKeys,
  hkdfExpand,
  Joiner,
  normalizeJoinCode,
  parseRoomKey,
  Spake2A,
} from './live_joiner.mjs';

const PY = '/usr/bin/python3';
const hex = (b) => Buffer.from(b).toString('hex');
const unhex = (s) => new Uint8Array(Buffer.from(s, 'hex'));
const ascii = (s) => new TextEncoder().encode(s);
const py = (code, input = '') => execFileSync(PY, ['-c', code], { input, encoding: 'utf8' }).trim();

// The labels as the build writes them (ctest names the file); tests that need them skip without.
const labelsPath = process.env.VT_LIVE_LABELS_FILE ?? '';
const labels = labelsPath && existsSync(labelsPath) ? JSON.parse(readFileSync(labelsPath, 'utf8')) : null;

test('the blinding elements are python-spake2 M and N', () => {
  const want = py(`
from spake2.parameters.ed25519 import ParamsEd25519 as p
print(p.M.to_bytes().hex(), p.N.to_bytes().hex())`).split(' ');
  const { M, N } = blindingElements();
  assert.deepEqual([hex(M.toBytes()), hex(N.toBytes())], want);
});

test('side A agrees with python-spake2 side B on the key, and a wrong password does not', () => {
  for (const [mine, theirs, agree] of [
    ['K7QPD', 'K7QPD', true],
    ['K7QPD', 'K7QPE', false],
  ]) {
    const a = new Spake2A(ascii(mine), ascii('idA:x'), ascii('idB:y'));
    const msgA = a.start();
    assert.equal(msgA.length, 33);
    assert.equal(msgA[0], 0x41);
    const [msgB, keyB] = py(
      `
import sys, spake2
b = spake2.SPAKE2_B(b"${theirs}", idA=b"idA:x", idB=b"idB:y")
m = b.start()
print(m.hex(), b.finish(bytes.fromhex(sys.stdin.read().strip())).hex())`,
      hex(msgA),
    ).split(' ');
    assert.equal(hex(a.finish(unhex(msgB))) === keyB, agree);
  }
});

test('a message of side A, a short one and a low-order point are refused', () => {
  const a = new Spake2A(ascii('K7QPD'), ascii('a'), ascii('b'));
  const mine = a.start();
  assert.throws(() => a.finish(mine));
  assert.throws(() => a.finish(new Uint8Array(32)));
  const lowOrder = new Uint8Array(33);
  lowOrder[0] = 0x42;
  lowOrder[1] = 1; // the neutral point
  assert.throws(() => a.finish(lowOrder));
});

const HOST_SIDE = `
import json, struct, sys
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
L = json.load(open(sys.argv[1]))
def ratchet(k):
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=L["protocol"].encode(), info=L["ratchet"].encode()).derive(k)
def seal(key, d, kind, gen, ctr, pt):
    h = struct.pack(">BBBQ", 1, kind, gen, ctr)
    return h + ChaCha20Poly1305(key).encrypt(struct.pack(">BBxxQ", d, gen, ctr), pt, h)
def open_(key, d, f):
    v, kind, gen, ctr = struct.unpack(">BBBQ", f[:11])
    return ChaCha20Poly1305(key).decrypt(struct.pack(">BBxxQ", d, gen, ctr), f[11:], f[:11])
j2h, h2j = b"\\x11" * 32, b"\\x22" * 32
if sys.argv[2] == "send":
    print(seal(h2j, 0x48, 1, 0, 0, b"").hex(), seal(ratchet(h2j), 0x48, 0, 1, 0, b"second").hex())
else:
    f0, f1 = (bytes.fromhex(x) for x in sys.stdin.read().split())
    print(open_(j2h, 0x4A, f0).decode(), open_(ratchet(j2h), 0x4A, f1).decode())
`;

test('frames cross to the python host side both ways, through its rekey', { skip: !labels }, () => {
  const keys = new FrameKeys(labels, unhex('11'.repeat(32)), unhex('22'.repeat(32)));
  const host = (mode, input = '') =>
    execFileSync(PY, ['-c', HOST_SIDE, labelsPath, mode], { input, encoding: 'utf8' }).trim().split(' ');
  const f0 = keys.seal(ascii('first'));
  const [rekey, second] = host('send');
  assert.equal(keys.open(unhex(rekey)), null);
  assert.equal(new TextDecoder().decode(keys.open(unhex(second))), 'second');
  const f1 = keys.seal(ascii('after'));
  assert.equal(f1[2], 1); // the joiner's own generation moved with the rekey
  assert.deepEqual(host('open', hex(f0) + ' ' + hex(f1)), ['first', 'after']);
  // A replayed frame is refused.
  assert.throws(() => keys.open(unhex(second)), { message: 'order' });
});

test('join codes normalise as the hosts do', { skip: !labels }, () => {
  assert.equal(normalizeJoinCode(labels, 'k7-qp d1'), null);
  assert.deepEqual(normalizeJoinCode(labels, 'k7-qpdi l'), { tag: 'K7', secret: 'QPD11' });
  assert.deepEqual(normalizeJoinCode(labels, 'AB-CDEO0'), { tag: 'AB', secret: 'CDE00' });
  for (const bad of ['AB-CDEFGH', 'AB-CDEU1', 'AB-CDÉ12', 'AB-CD'])
    assert.equal(normalizeJoinCode(labels, bad), null, bad);
});

test('room keys read as the python joiner reads them: kid, secret bytes from hex, the rest as context', () => {
  assert.deepEqual(parseRoomKey('key:rk:00fF10:relay:ABCDEFGH'), {
    kid: 'rk',
    secret: unhex('00ff10'),
    context: 'relay:ABCDEFGH',
  });
  for (const bad of ['key:rk:00f:relay:A', 'key:rk:00zz:relay:A', 'key::00:relay:A', 'key:rk::relay:A', 'key:rk:00:', 'K7-QPD1Z'])
    assert.equal(parseRoomKey(bad), null, bad);
});

test('a joiner given a room key pairs with python-spake2 side B on its secret and context', { skip: !labels }, () => {
  const j = new Joiner(labels, { code: 'key:rk:00ff10e2a9b8c7d6e5f4030201fedcba:relay:ABCDEFGH' });
  const first = decodeEnvelope(j.start());
  assert.equal(first.b.kid, 'rk');
  const sideB = `
import json, sys, spake2
L = json.load(open(sys.argv[1]))
ids = lambda who: (L["protocol"] + L[who]).encode() + b"relay:ABCDEFGH"
b = spake2.SPAKE2_B(bytes.fromhex("00ff10e2a9b8c7d6e5f4030201fedcba"), idA=ids("joiner_identity"), idB=ids("host_identity"))
m = b.start()
print(m.hex(), b.finish(bytes.fromhex(sys.stdin.read().strip())).hex())`;
  const [msgB, key] = execFileSync(PY, ['-c', sideB, labelsPath], { input: hex(first.b.m), encoding: 'utf8' })
    .trim()
    .split(' ');
  j.receive(encodeEnvelope({ t: 'pake', b: { m: unhex(msgB) } }));
  assert.equal(hex(j.shared), key);
});

test('the message record: defaults left out, by position and by name, bad ones refused', () => {
  assert.equal(hex(encodeEnvelope({ t: 'ping', n: 1234 })), '82a174a470696e67a16ecd04d2');
  assert.equal(hex(encodeEnvelope({ t: 'hello', c: 3, b: {} })), '83a174a568656c6c6fa16303a16280');
  assert.deepEqual(decodeEnvelope(unhex('82a174a470696e67a16ecd04d2')), { t: 'ping', s: '', c: 0, n: 1234, q: 0, b: null });
  assert.equal(decodeEnvelope(unhex('82' + '00a470696e67' + '03cd04d2')).n, 1234); // integer keys 0 and 3
  assert.equal(decodeEnvelope(unhex('91a470696e67')).t, 'ping'); // the array form
  for (const bad of ['80', '90', '97' + 'c0'.repeat(7), '82a174a170a174a171', '81a173a178', 'c1'])
    assert.throws(() => decodeEnvelope(unhex(bad)), bad);
});

test('a joiner refuses a host confirmation that does not check', { skip: !labels }, () => {
  const j = new Joiner(labels, { code: 'K7-QPD1Z' });
  j.start();
  // The host's answer from python-spake2 side B with the right password, then a wrong MAC.
  const msgB = py(`
import spake2
b = spake2.SPAKE2_B(b"QPD1Z", idA=b"x", idB=b"y")
print(b.start().hex())`);
  j.receive(encodeEnvelope({ t: 'pake', b: { m: unhex(msgB) } }));
  assert.throws(() => j.receive(encodeEnvelope({ t: 'pake', b: { m: new Uint8Array(32) } })));
  assert.equal(j.keys, null);
});
