// The floor of the MCP benchmark: the official MCP TypeScript SDK's own server, built like its
// JSON-response example (McpServer, StreamableHTTPServerTransport with JSON answers,
// createMcpExpressApp, the same `greet` tool), on 127.0.0.1. The example's console lines per
// request are left out, since neither server under test logs requests.
// Usage: node sdk_server.mjs   (run from tests/ai/peers, where the SDK is installed; prints
// "PORT <n>" once listening on an ephemeral port)
import { randomUUID } from "node:crypto";
import { createRequire } from "node:module";
import path from "node:path";

const peers = process.env.VT_MCP_PEERS || process.cwd();
const need = createRequire(path.join(peers, "package.json"));
const sdk = p => import(need.resolve("@modelcontextprotocol/sdk/" + p));
const { McpServer } = await sdk("server/mcp.js");
const { StreamableHTTPServerTransport } = await sdk("server/streamableHttp.js");
const { createMcpExpressApp } = await sdk("server/express.js");
const { isInitializeRequest } = await sdk("types.js");
const z = await import(need.resolve("zod/v4"));

function getServer() {
  const server = new McpServer({ name: "sdk-bench-server", version: "1.0.0" }, { capabilities: { logging: {} } });
  server.registerTool("greet", { description: "A simple greeting tool", inputSchema: { name: z.string().describe("Name to greet") } },
                      async ({ name }) => ({ content: [{ type: "text", text: `Hello, ${name}!` }] }));
  return server;
}

const app = createMcpExpressApp();
const sessions = new Map();
app.post("/mcp", async (req, res) => {
  try {
    const sessionId = req.headers["mcp-session-id"];
    const transport = sessionId ? sessions.get(sessionId) : undefined;
    if (transport) return await transport.handleRequest(req, res, req.body);
    if (!sessionId && isInitializeRequest(req.body)) {
      const t = new StreamableHTTPServerTransport({
        sessionIdGenerator: () => randomUUID(),
        enableJsonResponse: true,
        onsessioninitialized: id => sessions.set(id, t),
      });
      t.onclose = () => { if (t.sessionId) sessions.delete(t.sessionId); };
      await getServer().connect(t);
      return await t.handleRequest(req, res, req.body);
    }
    res.status(sessionId ? 404 : 400).json({ jsonrpc: "2.0", error: { code: -32000, message: "No valid session" }, id: null });
  } catch (e) {
    if (!res.headersSent) res.status(500).json({ jsonrpc: "2.0", error: { code: -32603, message: "Internal server error" }, id: null });
  }
});
const listener = app.listen(0, "127.0.0.1", () => console.log("PORT " + listener.address().port));
