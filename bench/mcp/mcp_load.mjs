// Large tool results and many calls in flight with the official TypeScript SDK client, against the
// test peers' SDK server (tests/peers/fixtures/sdk_server.mjs); vemo_mcp_bench runs it and compares.
// Prints one JSON line: per-trial milliseconds, per-trial CPU milliseconds and this process's own
// peak resident memory (KiB).
//
//   node mcp_load.mjs <peers dir> <trials> big <bytes> | inflight <calls> | sequence <calls>  http <url>
//   node mcp_load.mjs <peers dir> <trials> big <bytes> | inflight <calls> | sequence <calls>  stdio <command> [args...]
import { performance } from "node:perf_hooks";
import { pathToFileURL } from "node:url";

const [peers, trialsArg, what, amountArg, mode, ...target] = process.argv.slice(2);
if (!peers || !["big", "inflight", "sequence"].includes(what) || !["http", "stdio"].includes(mode) || target.length === 0) {
  console.error("usage: node mcp_load.mjs <peers dir> <trials> big <bytes> | inflight <calls> | sequence <calls> http <url> | stdio <command> [args...]");
  process.exit(2);
}
const esm = (sub) => pathToFileURL(`${peers}/node_modules/@modelcontextprotocol/sdk/dist/esm/${sub}`).href;
const { Client } = await import(esm("client/index.js"));
const { StreamableHTTPClientTransport } = await import(esm("client/streamableHttp.js"));
const { StdioClientTransport } = await import(esm("client/stdio.js"));

const amount = Number(amountArg);
const transport = mode === "http"
  ? new StreamableHTTPClientTransport(new URL(target[0]))
  // The SDK refuses stdio messages past 10 MiB unless told otherwise.
  : new StdioClientTransport({ command: target[0], args: target.slice(1), maxBufferSize: 512 * 1024 * 1024 });
const client = new Client({ name: "mcp-load-bench", version: "1.0.0" });
await client.connect(transport);

async function trial() {
  if (what === "big") {
    // The SDK's default limit of 60 s per request is too short for its stdio client at 64 MB.
    const res = await client.callTool({ name: "big", arguments: { bytes: amount } }, undefined, { timeout: 600000 });
    const text = res.content?.[0]?.text ?? "";
    if (Buffer.byteLength(text) < amount - 3) throw new Error(`short result: ${Buffer.byteLength(text)} bytes`);
  } else if (what === "sequence") {
    for (let i = 0; i < amount; i++) {
      const res = await client.callTool({ name: "t0", arguments: { text: String(i) } });
      if (res.content?.[0]?.text !== JSON.stringify({ text: String(i) })) throw new Error("unexpected answer");
    }
  } else {
    const all = await Promise.all(
      Array.from({ length: amount }, (_, i) => client.callTool({ name: "t0", arguments: { text: String(i) } })));
    all.forEach((res, i) => {
      if (res.content?.[0]?.text !== JSON.stringify({ text: String(i) })) throw new Error("unexpected answer");
    });
  }
}

await trial(); // warm-up
const times = [];
const cpu = [];
for (let i = 0; i < Number(trialsArg); i++) {
  const start = performance.now();
  const used = process.cpuUsage();
  await trial();
  times.push(performance.now() - start);
  const { user, system } = process.cpuUsage(used);
  cpu.push((user + system) / 1000);
}
if (mode === "http") await transport.terminateSession();
await client.close();
process.stdout.write(JSON.stringify({ times, cpu, peak_kb: process.resourceUsage().maxRSS }) + "\n");
