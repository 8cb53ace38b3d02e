// Drives the shell's local MCP server with the official MCP TypeScript SDK client and prints
// what it saw as one JSON object. Usage: node mcp_client.mjs <connect.json>
// The token is read from the file and is never printed.
import { readFileSync } from "node:fs";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const connectPath = process.argv[2];
const readConnect = () => JSON.parse(readFileSync(connectPath, "utf8"));
const sleep = ms => new Promise(r => setTimeout(r, ms));
const until = async (cond, ms) => {
  for (let t = 0; t < ms && !cond(); t += 20) await sleep(20);
  return cond();
};
const failure = e => String((e && e.message) || e);

// Every exchange the SDK makes: method, JSON-RPC method, status.
const exchanges = [];
function recordingFetch(url, init = {}) {
  let rpc = null;
  try { rpc = JSON.parse(init.body).method ?? "answer"; } catch { /* no body */ }
  return fetch(url, init).then(res => {
    exchanges.push({ http: init.method || "GET", rpc, status: res.status });
    return res;
  });
}

async function connect(token, name) {
  const { url } = readConnect();
  const client = new Client({ name, version: "1.0.0" });
  const transport = new StreamableHTTPClientTransport(new URL(url), {
    requestInit: { headers: { Authorization: `Bearer ${token}` } },
    fetch: recordingFetch
  });
  await client.connect(transport);
  return { client, transport };
}

// A raw request outside the SDK; answers the status.
async function rawStatus(token, body, sessionId) {
  const { url } = readConnect();
  const headers = { Authorization: `Bearer ${token}`, "Content-Type": "application/json",
                    Accept: "application/json, text/event-stream" };
  if (sessionId) headers["Mcp-Session-Id"] = sessionId;
  const res = await fetch(url, { method: "POST", headers, body: JSON.stringify(body) });
  await res.arrayBuffer();
  return res.status;
}

const plainText = r => r.content[0].text;
const toolText = r => JSON.parse(plainText(r));
const out = {};
const oldToken = readConnect().token;

// One client through its whole life.
{
  const { client, transport } = await connect(oldToken, "first");
  out.serverName = client.getServerVersion()?.name;
  await until(() => exchanges.some(e => e.http === "GET"), 10000);
  out.tools = (await client.listTools()).tools.map(t => t.name);
  const echoed = toolText(await client.callTool({ name: "echo", arguments: { text: "hello" } }));
  out.echo = { text: echoed.text, ownSession: echoed.session === transport.sessionId };
  out.ping = await client.ping();
  const session = transport.sessionId;
  await transport.terminateSession();
  out.exchanges = exchanges.map(e => `${e.http} ${e.rpc} ${e.status}`);
  out.reuse = await rawStatus(oldToken, { jsonrpc: "2.0", id: 7, method: "tools/list" }, session);
  await client.close();
}

// Many clients at once; the hub answers them only when all are waiting, the last first.
{
  const n = 32;
  const clients = await Promise.all(Array.from({ length: n }, (_, i) => connect(oldToken, `c${i}`)));
  const order = [];
  const answers = await Promise.all(clients.map(({ client }, i) =>
    client.callTool({ name: "held", arguments: { text: `c${i}`, of: n } })
      .then(r => { order.push(i); return toolText(r); }, e => ({ error: failure(e) }))));
  out.concurrent = answers.map((a, i) => a.error ?? (a.text === `c${i}` && a.session === clients[i].transport.sessionId));
  out.sessionsDistinct = new Set(clients.map(c => c.transport.sessionId)).size;
  out.answeredOutOfOrder = order.some((v, i) => i > 0 && v < order[i - 1]);
  for (const { transport, client } of clients) {
    await transport.terminateSession();
    await client.close();
  }
}

// A new token: the old one is refused, the new one works.
let newToken;
{
  const { client } = await connect(oldToken, "rotator");
  out.newTokenCall = plainText(await client.callTool({ name: "new_token", arguments: {} }));
  out.tokenChanged = await until(() => readConnect().token !== oldToken, 10000);
  newToken = readConnect().token;
  out.oldTokenStatus = await rawStatus(oldToken, initializeBody());
  await client.close();
}
function initializeBody() {
  return { jsonrpc: "2.0", id: 1, method: "initialize",
           params: { protocolVersion: "2025-06-18", capabilities: {}, clientInfo: { name: "raw", version: "1" } } };
}

// No listener: a call fails at once with the hub's own message.
{
  const { client } = await connect(newToken, "last");
  out.quiet = plainText(await client.callTool({ name: "go_quiet", arguments: {} }));
  try {
    await client.callTool({ name: "echo", arguments: { text: "anyone?" } });
    out.noListener = "answered";
  } catch (e) {
    out.noListener = failure(e);
  }
  await client.close();
}

process.stdout.write(JSON.stringify(out) + "\n");
