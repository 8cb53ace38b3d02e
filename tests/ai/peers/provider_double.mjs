// An AI provider's double on loopback: plain HTTP, HTTPS (certificates from the test's CA) and
// a proxy that records request lines and forwards nothing. Each request is appended to
// log.jsonl in --dir before it is answered; the ports go to ports.json when all listen.
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import net from 'node:net';
import path from 'node:path';

const args = Object.fromEntries(process.argv.slice(2).reduce((acc, v, i, a) => (i % 2 ? acc : [...acc, [a[i].replace(/^--/, ''), a[i + 1]]]), []));
const dir = args.dir;
const log = (entry) => fs.appendFileSync(path.join(dir, 'log.jsonl'), JSON.stringify(entry) + '\n');

function answer(req, res, server) {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    log({ server, method: req.method, url: req.url, headers: req.rawHeaders, body: Buffer.concat(chunks).toString('utf8') });
    const json = (status, value, extra = {}) => {
      res.writeHead(status, { 'content-type': 'application/json', ...extra });
      res.end(JSON.stringify(value));
    };
    const p = req.url.replace(/^\/v1/, '');
    if (p === '/denied') return json(401, { error: { type: 'authentication_error', message: 'invalid x-api-key' } });
    if (p === '/moved') return json(302, { moved: true }, { location: '/echo' });
    if (p === '/big') {
      res.writeHead(200, { 'content-type': 'application/json' });
      return res.end('"' + 'a'.repeat(5_000_000) + '"');
    }
    if (p === '/text') {
      res.writeHead(200, { 'content-type': 'text/plain' });
      return res.end('not json at all');
    }
    if (p === '/deep') {
      res.writeHead(200, { 'content-type': 'application/json' });
      return res.end('['.repeat(100000) + ']'.repeat(100000));
    }
    if (p === '/hang') return;  // never answers
    return json(200, { ok: true, path: req.url });
  });
}

const servers = {
  http: http.createServer((q, r) => answer(q, r, 'http')),
  proxy: net.createServer((sock) => {
    let head = '';
    sock.on('data', (d) => {
      head += d.toString('latin1');
      const end = head.indexOf('\r\n');
      if (end >= 0) {
        log({ server: 'proxy', line: head.slice(0, end) });
        sock.destroy();
      }
    });
    sock.on('error', () => {});
  }),
};
// HTTPS only with certificates given: the second server's is for another name.
if (args.cert) {
  const tls = { cert: fs.readFileSync(args.cert), key: fs.readFileSync(args.key) };
  const other = { cert: fs.readFileSync(args['other-cert']), key: fs.readFileSync(args['other-key']) };
  servers.https = https.createServer(tls, (q, r) => answer(q, r, 'https'));
  servers.other = https.createServer(other, (q, r) => answer(q, r, 'other'));
}
const ports = {};
await Promise.all(Object.entries(servers).map(([name, s]) => new Promise((ok) => s.listen(0, '127.0.0.1', () => { ports[name] = s.address().port; ok(); }))));
fs.writeFileSync(path.join(dir, 'ports.json.tmp'), JSON.stringify(ports));
fs.renameSync(path.join(dir, 'ports.json.tmp'), path.join(dir, 'ports.json'));
