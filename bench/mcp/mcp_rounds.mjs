// Rounds of open -> initialize -> list tools -> call "echo" -> close with the official TypeScript
// SDK client; vemo_mcp_bench runs it and compares. Prints one JSON line: per-round milliseconds.
//
//   node mcp_rounds.mjs <peers dir> <rounds> <warmup> http <url>
//   node mcp_rounds.mjs <peers dir> <rounds> <warmup> stdio <server command> [server args...]
//
// The SDK is loaded from <peers dir>/node_modules (tests/peers), not resolved beside this file.
import { performance } from "node:perf_hooks";
import { pathToFileURL } from "node:url";

const [peers, roundsArg, warmupArg, mode, ...target] = process.argv.slice(2);
if (!peers || !mode || target.length === 0 || !["http", "stdio"].includes(mode)) {
  console.error("usage: node mcp_rounds.mjs <peers dir> <rounds> <warmup> http <url> | stdio <command> [args...]");
  process.exit(2);
}
const esm = (sub) => pathToFileURL(`${peers}/node_modules/@modelcontextprotocol/sdk/dist/esm/${sub}`).href;
const { Client } = await import(esm("client/index.js"));
const { StreamableHTTPClientTransport } = await import(esm("client/streamableHttp.js"));
const { StdioClientTransport } = await import(esm("client/stdio.js"));

function transport() {
  if (mode === "http") return new StreamableHTTPClientTransport(new URL(target[0]));
  return new StdioClientTransport({ command: target[0], args: target.slice(1) });
}

async function round() {
  const t = transport();
  const client = new Client({ name: "mcp-rounds-bench", version: "1.0.0" });
  await client.connect(t); // initialize + notifications/initialized
  const { tools } = await client.listTools();
  if (!tools.some((tool) => tool.name === "echo")) throw new Error("the server has no echo tool");
  const res = await client.callTool({ name: "echo", arguments: { message: "bench" } });
  if (res.content?.[0]?.text !== "Echo: bench") throw new Error(`unexpected echo: ${JSON.stringify(res)}`);
  // Our client sends DELETE on close; the SDK only does so when asked, so ask for the same work.
  if (mode === "http") await t.terminateSession();
  await client.close();
}

const times = [];
const rounds = Number(roundsArg), warmup = Number(warmupArg);
for (let i = 0; i < warmup + rounds; i++) {
  const start = performance.now();
  await round();
  if (i >= warmup) times.push(performance.now() - start);
}
process.stdout.write(JSON.stringify(times) + "\n");
