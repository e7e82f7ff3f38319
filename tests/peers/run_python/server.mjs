#!/usr/bin/env node
// A local run-python MCP server for the tests: real CPython in WebAssembly (the pyodide package),
// spoken to in JSON-RPC lines over stdio. It takes the command line of the real server and ignores
// it. Each run gets fresh globals; files stay in the in-memory file system for the server's life.
// The answer text carries <status>, <output>, <return_value> (when not None) and <error>.
import { createInterface } from "node:readline";
import { loadPyodide } from "pyodide";

const RUNNER = `
import sys, io, traceback
from pyodide.code import eval_code_async

async def _run(code):
    out = io.StringIO()
    saved = sys.stdout, sys.stderr
    sys.stdout = sys.stderr = out
    try:
        value = await eval_code_async(code, {"__name__": "__main__"})
        return ("success", out.getvalue(), None if value is None else repr(value), "")
    except BaseException as e:
        return ("error", out.getvalue(), None, "".join(traceback.format_exception_only(type(e), e)).strip())
    finally:
        sys.stdout, sys.stderr = saved
_run
`;

const pyodide = await loadPyodide();
const run = pyodide.runPython(RUNNER);

function send(message) {
  process.stdout.write(JSON.stringify(message) + "\n");
}

async function runCode(code) {
  const proxy = await run(code);
  const [status, output, value, error] = proxy.toJs();
  proxy.destroy();
  let text = `<status>${status}</status>\n<output>${output.replace(/\n$/, "")}</output>`;
  if (value !== undefined && value !== null) text += `\n<return_value>${value}</return_value>`;
  if (error) text += `\n<error>${error}</error>`;
  return { content: [{ type: "text", text }], isError: false };
}

// Requests are answered in arrival order, one at a time.
let queue = Promise.resolve();
const lines = createInterface({ input: process.stdin });
lines.on("line", (line) => {
  if (!line.trim()) return;
  const message = JSON.parse(line);
  if (message.id === undefined) return; // notifications
  queue = queue.then(async () => {
    try {
      if (message.method === "initialize") {
        send({ jsonrpc: "2.0", id: message.id, result: {
          protocolVersion: "2024-11-05", capabilities: { tools: {} },
          serverInfo: { name: "vemo-run-python-peer", version: "1.0.0" } } });
      } else if (message.method === "tools/list") {
        send({ jsonrpc: "2.0", id: message.id, result: { tools: [{ name: "run_python_code",
          inputSchema: { type: "object", properties: { python_code: { type: "string" } } } }] } });
      } else if (message.method === "tools/call" && message.params?.name === "run_python_code") {
        send({ jsonrpc: "2.0", id: message.id, result: await runCode(message.params.arguments.python_code) });
      } else {
        send({ jsonrpc: "2.0", id: message.id, error: { code: -32601, message: "Method not found" } });
      }
    } catch (e) {
      send({ jsonrpc: "2.0", id: message.id, result: { isError: true, content: [{ type: "text", text: String(e) }] } });
    }
  });
});
lines.on("close", () => process.exit(0));
