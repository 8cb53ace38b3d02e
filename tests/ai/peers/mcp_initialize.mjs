// Opens MCP sessions with the official MCP TypeScript SDK client one after the other, each over
// connections of its own, and prints how long each initialize took to be answered, as one JSON
// object: {"initializeMs": [...], "errors": [...]}.
// Usage: node mcp_initialize.mjs <connect.json> <rounds> <gap ms>
// The token is read from the file and is never printed.
import { readFileSync } from "node:fs";
import http from "node:http";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const [connectPath, roundsText, gapText] = process.argv.slice(2);
const rounds = Number(roundsText || 10);
const gap = Number(gapText || 300);
const sleep = ms => new Promise(r => setTimeout(r, ms));

// fetch over a new connection for every request (the global fetch would reuse one, and a new
// client's first connection is what is measured).
function freshFetch(url, init = {}) {
  return new Promise((resolve, reject) => {
    const u = new URL(url);
    const headers = Object.fromEntries(new Headers(init.headers).entries());
    const req = http.request({ host: u.hostname, port: u.port, path: u.pathname + u.search,
                               method: init.method || "GET", headers, agent: false }, res => {
      const chunks = [];
      res.on("data", c => chunks.push(c));
      res.on("error", reject);
      res.on("end", () => {
        const status = res.statusCode;
        const body = status === 204 || status === 304 ? null : Buffer.concat(chunks);
        const out = new Headers();
        for (const [k, v] of Object.entries(res.headers)) out.set(k, Array.isArray(v) ? v.join(", ") : v);
        resolve(new Response(body, { status, headers: out }));
      });
    });
    req.on("error", reject);
    if (init.signal) {
      if (init.signal.aborted) req.destroy(new Error("aborted"));
      else init.signal.addEventListener("abort", () => req.destroy(new Error("aborted")), { once: true });
    }
    req.end(init.body === undefined ? undefined : init.body);
  });
}

const { url, token } = JSON.parse(readFileSync(connectPath, "utf8"));
const out = { initializeMs: [], errors: [] };
for (let i = 0; i < rounds; i++) {
  let took = null;
  const timed = (u, init = {}) => {
    let method = null;
    try { method = JSON.parse(init.body).method; } catch { /* no body */ }
    const t0 = performance.now();
    return freshFetch(u, init).then(res => {
      if (method === "initialize") took = Math.round(performance.now() - t0);
      return res;
    });
  };
  const client = new Client({ name: `round${i}`, version: "1.0.0" });
  const transport = new StreamableHTTPClientTransport(new URL(url), {
    requestInit: { headers: { Authorization: `Bearer ${token}` } },
    fetch: timed
  });
  try {
    await client.connect(transport);
    await client.ping();
    out.initializeMs.push(took);
  } catch (e) {
    out.errors.push(String((e && e.message) || e));
    out.initializeMs.push(took);
  }
  await client.close().catch(() => {});
  await sleep(gap);
}
console.log(JSON.stringify(out));
