// The script joiner (live_joiner.mjs) on pipes, for tests that run a session host in process:
// frames travel on stdin and stdout, each as 4 bytes of big-endian length and the bytes; end of
// file on stdin is the host closing.
//
// Usage: node session_joiner.mjs LABELS_FILE CODE SCENARIO
//   CODE is an invite code, or a relay room key as key:KID:SECRET_HEX:CONTEXT.
//   join:   pairs, says hello, waits for the welcome, pings, says bye; exit 0 when all checked.
//   wrong:  pairs with a wrong confirmation and expects to be closed.
// Any mismatch exits with a status above 0 and a line on stderr.
import { readFileSync } from 'node:fs';
import { Joiner, decodeEnvelope } from './live_joiner.mjs';

const [labelsFile, code, scenario] = process.argv.slice(2);
const labels = JSON.parse(readFileSync(labelsFile, 'utf8'));
setTimeout(() => fail(3, 'timed out'), 30000).unref();

function fail(status, why) {
  process.stderr.write(`joiner: ${why}\n`);
  process.exit(status);
}

// Frames from stdin, one promise per frame; null at the end.
let buffered = Buffer.alloc(0);
let ended = false;
let waiter = null;
process.stdin.on('data', (chunk) => {
  buffered = Buffer.concat([buffered, chunk]);
  if (waiter) waiter();
});
process.stdin.on('end', () => {
  ended = true;
  if (waiter) waiter();
});
async function readFrame() {
  for (;;) {
    if (buffered.length >= 4) {
      const n = buffered.readUInt32BE(0);
      if (buffered.length >= 4 + n) {
        const frame = new Uint8Array(buffered.subarray(4, 4 + n));
        buffered = buffered.subarray(4 + n);
        return frame;
      }
    }
    if (ended) return null;
    await new Promise((resolve) => (waiter = resolve));
    waiter = null;
  }
}
function writeFrame(bytes) {
  const head = Buffer.alloc(4);
  head.writeUInt32BE(bytes.length);
  process.stdout.write(Buffer.concat([head, Buffer.from(bytes)]));
}

const joiner = new Joiner(labels, { code });
writeFrame(joiner.start());
const answer = await readFrame();
if (answer === null) fail(4, 'closed while waiting for pake');
const host = decodeEnvelope(answer);
if (host.t !== 'pake' || host.b?.m?.length !== 33 || host.b.m[0] !== 0x42) fail(7, 'host message');

if (scenario === 'wrong') {
  joiner.receive(answer);
  writeFrame(joiner.wrongConfirmation());
  if ((await readFrame()) !== null) fail(8, 'the host answered a wrong confirmation');
  process.exit(0);
}

for (const f of joiner.receive(answer).send) writeFrame(f);
const confirm = await readFrame();
if (confirm === null) fail(4, 'closed while waiting for the confirmation');
try {
  joiner.receive(confirm);
} catch (e) {
  fail(9, e.message);
}

async function expect(t) {
  for (;;) {
    const frame = await readFrame();
    if (frame === null) fail(4, `closed while waiting for ${t}`);
    const { messages } = joiner.receive(frame);
    if (messages.length === 0) continue; // a rekey
    if (messages[0].t !== t) fail(6, `wanted ${t}, got ${JSON.stringify(messages[0].t)}`);
    return messages[0];
  }
}

writeFrame(joiner.send({ t: 'hello', b: { v: 1, schema: 1, name: 'Js', device: 'pipe' } }));
await expect('waiting');
const welcome = await expect('welcome');
const body = welcome.b;
if (body.role !== 'editor' || body.c !== 2 || body.token?.length !== 32 || welcome.s !== body.session)
  fail(10, 'welcome');
writeFrame(joiner.send({ t: 'ping', n: 77 }));
const pong = await expect('pong');
if (pong.n !== 77) fail(11, `pong ${pong.n}`);
writeFrame(joiner.send({ t: 'bye' }));
if ((await readFrame()) !== null) fail(12, 'the host answered bye');
process.exit(0);
