// A joiner's side of the live protocol for fixture pages and node, written apart from the shell's
// code on @noble/curves, @noble/ciphers, @noble/hashes and @msgpack/msgpack: the message record,
// SPAKE2 pairing by join code or relay room key (side A of python-spake2's Ed25519
// construction), the confirmation MACs, the frame keys and sealed frames with the host's rekeys.
// The labels come from the file the build writes (live/labels.json); pass its parsed object in.
//
// In a page, map the bare package names with an import map to the packages' files.
import { ed25519 } from '@noble/curves/ed25519.js';
import { chacha20poly1305 } from '@noble/ciphers/chacha.js';
import { hkdf } from '@noble/hashes/hkdf.js';
import { hmac } from '@noble/hashes/hmac.js';
import { sha256 } from '@noble/hashes/sha2.js';
import { encode, decodeMulti } from '@msgpack/msgpack';

const Point = ed25519.Point;
const L = Point.Fn.ORDER;
const P = Point.Fp.ORDER;
const D = Point.CURVE().d;

const ascii = (s) => new TextEncoder().encode(s);
const concat = (...parts) => {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
};
const beNumber = (bytes) => bytes.reduce((n, b) => (n << 8n) | BigInt(b), 0n);
const mod = (a, m) => ((a % m) + m) % m;
const powMod = (b, e, m) => {
  let r = 1n;
  b = mod(b, m);
  while (e > 0n) {
    if (e & 1n) r = (r * b) % m;
    b = (b * b) % m;
    e >>= 1n;
  }
  return r;
};
const equalBytes = (a, b) => {
  if (a.length !== b.length) return false;
  let diff = 0;
  for (let i = 0; i < a.length; i++) diff |= a[i] ^ b[i];
  return diff === 0;
};

// --- SPAKE2 over Ed25519, as python-spake2 0.7 and later build it ---------------------------

const hkdfNoSalt = (ikm, info, n) => hkdf(sha256, ikm, new Uint8Array(0), ascii(info), n);

// x from y, the even root (python-spake2's xrecover); null when y is on the twist.
function xFromY(y) {
  const xx = mod((y * y - 1n) * powMod(D * y * y + 1n, P - 2n, P), P);
  let x = powMod(xx, (P + 3n) / 8n, P);
  if (mod(x * x - xx, P) !== 0n) x = (x * powMod(2n, (P - 1n) / 4n, P)) % P;
  if (x % 2n !== 0n) x = P - x;
  return mod(x * x - xx, P) === 0n ? x : null;
}

// An element nobody knows the discrete log of: hash, walk y upwards to a curve point, times 8.
function arbitraryElement(seed) {
  const y0 = beNumber(hkdfNoSalt(ascii(seed), 'SPAKE2 arbitrary element', 48)) % P;
  for (let plus = 0n; ; plus++) {
    const y = (y0 + plus) % P;
    const x = xFromY(y);
    if (x === null) continue;
    const p8 = Point.fromAffine({ x, y }).multiplyUnsafe(8n);
    if (p8.is0()) continue;
    return p8;
  }
}

let blinding = null;
// M and N, side A's and side B's blinding elements.
export function blindingElements() {
  if (!blinding) blinding = { M: arbitraryElement('M'), N: arbitraryElement('N') };
  return blinding;
}

export function passwordScalar(pw) {
  return beNumber(hkdf(sha256, pw, new Uint8Array(0), ascii('SPAKE2 pw'), 48)) % L;
}

function randomScalar(random) {
  for (;;) {
    const s = beNumber(random(64)) % L;
    if (s !== 0n) return s;
  }
}

// Side A: start() gives the 33-byte message (0x41, then the element); finish() takes side B's
// and gives the 32-byte shared key, or throws.
export class Spake2A {
  constructor(password, idA, idB, random = randomBytes) {
    this.pw = password;
    this.idA = idA;
    this.idB = idB;
    this.random = random;
  }
  start() {
    const { M } = blindingElements();
    this.pwScalar = passwordScalar(this.pw);
    this.xScalar = randomScalar(this.random);
    const X = Point.BASE.multiply(this.xScalar).add(M.multiplyUnsafe(this.pwScalar));
    this.outbound = X.toBytes();
    return concat(Uint8Array.of(0x41), this.outbound);
  }
  finish(message) {
    if (message.length !== 33 || message[0] !== 0x42) throw new Error('not side B');
    const inbound = message.subarray(1);
    const Y = Point.fromBytes(inbound);
    if (Y.is0() || !Y.isTorsionFree()) throw new Error('not in the group');
    if (equalBytes(Y.toBytes(), this.outbound)) throw new Error('reflected');
    const { N } = blindingElements();
    const K = Y.subtract(N.multiplyUnsafe(this.pwScalar)).multiply(this.xScalar);
    return sha256(
      concat(sha256(this.pw), sha256(this.idA), sha256(this.idB), this.outbound, inbound, K.toBytes()),
    );
  }
}

export function randomBytes(n) {
  const out = new Uint8Array(n);
  globalThis.crypto.getRandomValues(out);
  return out;
}

// --- The message record ---------------------------------------------------------------------

const FIELDS = ['t', 's', 'c', 'n', 'q', 'b'];

// Encodes an envelope {t, s, c, n, q, b}: the fields in that order, defaults left out.
export function encodeEnvelope(e) {
  const m = { t: e.t };
  if (e.s) m.s = e.s;
  if (e.c) m.c = e.c;
  if (e.n) m.n = e.n;
  if (e.q) m.q = e.q;
  if (e.b !== undefined && e.b !== null) m.b = e.b;
  return encode(m, { useBigInt64: true });
}

const textOf = (v) => {
  if (typeof v === 'string') return v;
  if (v instanceof Uint8Array) return new TextDecoder('utf-8', { fatal: true }).decode(v);
  throw new Error('not text');
};
const countOf = (v, max) => {
  const n = typeof v === 'bigint' ? v : Number.isInteger(v) ? BigInt(v) : null;
  if (n === null || n < 0n || n > max) throw new Error('not a count');
  return max > 0xffffffffn && n > BigInt(Number.MAX_SAFE_INTEGER) ? n : Number(n);
};

// The top-level header of a record: its form and entry count, and where the entries begin.
function topHeader(bytes) {
  if (bytes.length === 0) throw new Error('empty');
  const b = bytes[0];
  const dv = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const need = (n) => {
    if (bytes.length < n) throw new Error('truncated');
  };
  if (b >= 0x80 && b <= 0x8f) return { map: true, count: b & 0x0f, at: 1 };
  if (b >= 0x90 && b <= 0x9f) return { map: false, count: b & 0x0f, at: 1 };
  if (b === 0xde || b === 0xdc) return need(3), { map: b === 0xde, count: dv.getUint16(1), at: 3 };
  if (b === 0xdf || b === 0xdd) return need(5), { map: b === 0xdf, count: dv.getUint32(1), at: 5 };
  throw new Error('not a map or an array');
}

// Decodes a message record, by name or position, in map or array form; throws on a bad one,
// on a field named twice and on bytes left over.
export function decodeEnvelope(bytes) {
  const { map, count, at } = topHeader(bytes);
  const values = [...decodeMulti(bytes.subarray(at), { useBigInt64: true })];
  if (values.length !== (map ? 2 * count : count)) throw new Error('truncated or trailing bytes');
  const e = { t: undefined, s: '', c: 0, n: 0, q: 0, b: null };
  const seen = new Set();
  const put = (i, value) => {
    const f = FIELDS[i];
    if (seen.has(f)) throw new Error('field named twice');
    seen.add(f);
    if (f === 't' || f === 's') e[f] = textOf(value);
    else if (f === 'c') e.c = countOf(value, 0xffffffffn);
    else if (f === 'n' || f === 'q') e[f] = countOf(value, 0xffffffffffffffffn);
    else e.b = value;
  };
  if (!map) {
    if (count < 1 || count > 6) throw new Error('bad array length');
    values.forEach((x, i) => put(i, x));
  } else {
    for (let k = 0; k < values.length; k += 2) {
      const key = values[k];
      let i;
      if (typeof key === 'string') i = FIELDS.indexOf(key);
      else if (key instanceof Uint8Array) i = FIELDS.indexOf(new TextDecoder().decode(key));
      else if ((typeof key === 'number' && Number.isInteger(key)) || typeof key === 'bigint') {
        if (key < 0) throw new Error('negative key');
        i = key < 6 ? Number(key) : -1;
      } else throw new Error('bad key');
      if (i >= 0) put(i, values[k + 1]);
    }
  }
  if (e.t === undefined) throw new Error('missing t');
  return e;
}

// --- Frames ---------------------------------------------------------------------------------

const HOST_DIR = 0x48;
const JOINER_DIR = 0x4a;

export class FrameError extends Error {}

// The key state of the joiner's end: seals with J, opens H, follows the host's rekeys.
export class FrameKeys {
  constructor(labels, sendKey, recvKey) {
    this.labels = labels;
    this.send = { key: sendKey, counter: 0n, dir: JOINER_DIR, generation: 0 };
    this.recv = { key: recvKey, counter: 0n, dir: HOST_DIR, generation: 0 };
    this.recvLimit = 0;
  }
  ratchet(d) {
    if (d.generation === 255) throw new FrameError('exhausted');
    d.key = hkdfExpand(this.labels, d.key, this.labels.ratchet);
    d.generation += 1;
    d.counter = 0n;
  }
  static header(kind, generation, counter) {
    const h = new Uint8Array(11);
    h[0] = 1;
    h[1] = kind;
    h[2] = generation;
    new DataView(h.buffer).setBigUint64(3, counter);
    return h;
  }
  static nonce(dir, generation, counterBytes) {
    return concat(Uint8Array.of(dir, generation, 0, 0), counterBytes);
  }
  seal(payload) {
    const s = this.send;
    if (s.counter >= 1n << 63n) throw new FrameError('exhausted');
    const header = FrameKeys.header(0, s.generation, s.counter);
    const nonce = FrameKeys.nonce(s.dir, s.generation, header.subarray(3));
    const sealed = chacha20poly1305(s.key, nonce, header).encrypt(payload);
    s.counter += 1n;
    return concat(header, sealed);
  }
  // The payload of a data frame, or null for a rekey; throws FrameError.
  open(frame) {
    if (frame.length < 27 || frame[0] !== 1 || frame[1] > 1) throw new FrameError('bad_frame');
    const g = frame[2];
    const c = new DataView(frame.buffer, frame.byteOffset + 3, 8).getBigUint64(0);
    const copy = { ...this.recv };
    if (g > copy.generation && g <= this.recvLimit) while (copy.generation < g) this.ratchet(copy);
    if (g !== copy.generation || c !== copy.counter) throw new FrameError('order');
    const header = frame.subarray(0, 11);
    let plain;
    try {
      plain = chacha20poly1305(copy.key, FrameKeys.nonce(copy.dir, g, frame.subarray(3, 11)), header).decrypt(
        frame.subarray(11),
      );
    } catch {
      throw new FrameError('bad_frame');
    }
    copy.counter = c + 1n;
    this.recv = copy;
    if (frame[1] === 0) return plain;
    if (plain.length !== 0) throw new FrameError('bad_frame');
    this.ratchet(this.recv);
    this.ratchet(this.send);
    this.recvLimit = this.recv.generation;
    return null;
  }
}

// HKDF-SHA256 with the protocol label as salt, 32 bytes.
export function hkdfExpand(labels, key, label) {
  return hkdf(sha256, key, ascii(labels.protocol), ascii(label), 32);
}

// --- Join codes and pairing -----------------------------------------------------------------

// A typed code as {tag, secret}, or null: case and spaces and hyphens do not count; I and L
// read as 1, O as 0; exactly 7 characters of the alphabet must remain.
export function normalizeJoinCode(labels, text) {
  let out = '';
  for (const raw of text) {
    if (raw.codePointAt(0) > 127) return null;
    let ch = raw.toUpperCase();
    if (ch === ' ' || ch === '-') continue;
    ch = { I: '1', L: '1', O: '0' }[ch] ?? ch;
    if (!labels.invite_alphabet.includes(ch)) return null;
    out += ch;
  }
  return out.length === 7 ? { tag: out.slice(0, 2), secret: out.slice(2) } : null;
}

// A relay room key the host registered, written key:KID:SECRET_HEX:CONTEXT (the context may hold
// colons, the kid may not), as {kid, secret, context}; null when it is not one.
export function parseRoomKey(text) {
  const m = /^key:([^:]+):((?:[0-9a-fA-F]{2})+):(.+)$/.exec(text);
  if (!m) return null;
  const secret = new Uint8Array(m[2].length / 2);
  for (let i = 0; i < secret.length; i++) secret[i] = parseInt(m[2].slice(2 * i, 2 * i + 2), 16);
  return { kid: m[1], secret, context: m[3] };
}

const base64url = (bytes) => {
  let s = '';
  for (const b of bytes) s += String.fromCharCode(b);
  return btoa(s).replaceAll('+', '-').replaceAll('/', '_').replace(/=+$/, '');
};

// One joiner's pairing and keyed traffic. start() gives the first frame; each frame from the
// host goes to receive(), which answers {send: frames to send, messages: envelopes that came};
// once `keys` is set, send() seals envelopes. `code` is a join code or a room key in its text
// form (parseRoomKey); otherwise kid, secret and context are given as they are.
export class Joiner {
  constructor(labels, { code, kid, secret, context, random = randomBytes }) {
    this.labels = labels;
    const roomKey = code === undefined ? null : parseRoomKey(code);
    if (roomKey) {
      ({ kid, secret, context } = roomKey);
    } else if (code !== undefined) {
      const n = normalizeJoinCode(labels, code);
      if (!n) throw new Error('not a join code or a room key');
      kid = n.tag;
      secret = n.secret;
      context ??= 'lan:' + n.tag;
    }
    this.kid = kid;
    this.password = typeof secret === 'string' ? ascii(secret) : secret;
    this.context = ascii(context);
    this.random = random;
    this.state = 'new';
    this.keys = null;
  }
  idA() {
    return concat(ascii(this.labels.protocol), ascii(this.labels.joiner_identity), this.context);
  }
  idB() {
    return concat(ascii(this.labels.protocol), ascii(this.labels.host_identity), this.context);
  }
  start() {
    this.spake = new Spake2A(this.password, this.idA(), this.idB(), this.random);
    this.mine = this.spake.start();
    this.state = 'answer';
    return encodeEnvelope({ t: 'pake', b: { kid: this.kid, m: this.mine } });
  }
  mac(key, word) {
    return hmac(sha256, key, concat(ascii(word), this.mine, this.theirs));
  }
  // A wrong confirmation, for tests of the host's counting.
  wrongConfirmation() {
    return encodeEnvelope({ t: 'pake', b: { m: new Uint8Array(32) } });
  }
  receive(frame) {
    const L_ = this.labels;
    if (this.state === 'answer') {
      const e = decodeEnvelope(frame);
      if (e.t !== 'pake' || !(e.b?.m instanceof Uint8Array)) throw new Error('wanted the host pake');
      this.theirs = e.b.m;
      this.shared = this.spake.finish(this.theirs);
      const kj = hkdfExpand(L_, this.shared, L_.joiner_confirm);
      this.state = 'confirm';
      return { send: [encodeEnvelope({ t: 'pake', b: { m: this.mac(kj, L_.joiner_mac) } })], messages: [] };
    }
    if (this.state === 'confirm') {
      const e = decodeEnvelope(frame);
      const kh = hkdfExpand(L_, this.shared, L_.host_confirm);
      if (e.t !== 'pake' || !(e.b?.m instanceof Uint8Array) || !equalBytes(e.b.m, this.mac(kh, L_.host_mac)))
        throw new Error("the host's confirmation does not check");
      this.keys = new FrameKeys(
        L_,
        hkdfExpand(L_, this.shared, L_.frames_j2h),
        hkdfExpand(L_, this.shared, L_.frames_h2j),
      );
      const resume = hkdfExpand(L_, this.shared, L_.resume);
      this.aud = base64url(hkdfExpand(L_, resume, L_.audience));
      this.ticket = hkdfExpand(L_, resume, L_.ticket);
      this.state = 'keyed';
      return { send: [], messages: [], paired: true };
    }
    if (this.state === 'keyed') {
      const plain = this.keys.open(frame);
      return { send: [], messages: plain === null ? [] : [decodeEnvelope(plain)] };
    }
    throw new Error('start() first');
  }
  send(envelope) {
    if (!this.keys) throw new Error('not paired');
    return this.keys.seal(encodeEnvelope(envelope));
  }
}
