#!/usr/bin/env node
// A scripted run-python server for the faults the real one cannot show. RUN_PYTHON_FAKE names the
// fault; RUN_PYTHON_FAKE_LOG, when set, receives every line read, as it arrived. Without a fault
// it answers each run with the code it received as output. "hang-once" leaves the first run of
// all its processes unanswered, marked by the file RUN_PYTHON_FAKE_MARK. "flood-in-handshake"
// answers the handshake, and "flood-in-run" the handshake's notification (so that the flood is
// under way before any run), with lines that answer nothing, without end (half a minute at
// most); both create RUN_PYTHON_FAKE_MARK once they have begun.
import { appendFileSync, closeSync, existsSync, readSync, writeFileSync } from "node:fs";
import { createInterface } from "node:readline";

const fault = process.env.RUN_PYTHON_FAKE ?? "";
const log = process.env.RUN_PYTHON_FAKE_LOG;

if (fault === "exit-at-start") process.exit(3);
if (fault === "ignore-term") {
  process.on("SIGTERM", () => {});
} else {
  // What arrived just before the signal is still logged.
  process.on("SIGTERM", () => {
    try {
      const rest = Buffer.alloc(65536);
      const n = readSync(0, rest);
      if (log && n > 0) appendFileSync(log, rest.subarray(0, n).toString());
    } catch {}
    process.exit(0);
  });
}

const send = (message) => process.stdout.write(JSON.stringify(message) + "\n");
const tagged = (text) => ({ content: [{ type: "text", text }] });
const line = (message) => JSON.stringify(message);

// Writes `block` `times` times, or without end, yielding in between so that a signal is heard.
function repeat(block, times = Infinity) {
  const until = Date.now() + 30000;
  const more = () => {
    if (times-- <= 0) return;
    if (Date.now() >= until) process.exit(6);
    process.stdout.write(block, () => setImmediate(more));
  };
  more();
}

// Blank lines, server messages and answers to other ids, as fast as the pipe takes them.
function flood(id) {
  const stray = "\n".repeat(4096) + "   \r\n" + line({ jsonrpc: "2.0", method: "notifications/message", params: {} }) +
    "\n" + line({ jsonrpc: "2.0", id: id + 1000, result: tagged("<status>success</status>") }) + "\r";
  writeFileSync(process.env.RUN_PYTHON_FAKE_MARK, "");
  repeat(stray.repeat(256));
}

function answerRun(id, code) {
  switch (fault) {
    case "exit-in-run": process.exit(4);
    case "hang-in-run": return;
    case "hang-once":
      if (!existsSync(process.env.RUN_PYTHON_FAKE_MARK)) return writeFileSync(process.env.RUN_PYTHON_FAKE_MARK, "");
      break;
    case "not-json": process.stdout.write("this is not JSON\n"); return;
    case "flood-in-run": return;
    case "lone-cr":
      // Lines ended by a carriage return alone.
      return process.stdout.write(line({ jsonrpc: "2.0", method: "notifications/message", params: {} }) + "\r" +
        line({ jsonrpc: "2.0", id: id + 1000, result: tagged("<status>success</status><output>stale</output>") }) +
        "\r  \r" + line({ jsonrpc: "2.0", id, result: tagged("<status>success</status><output>fresh</output>") }) + "\r");
    case "long-answer":
      return process.stdout.write(line({ jsonrpc: "2.0", method: "notifications/message", params: {} }) + "\r\n" +
        line({ jsonrpc: "2.0", id, result: tagged(`<status>success</status><output>${"y".repeat(3 << 20)}</output>`) }) + "\n");
    case "endless-line": return repeat("x".repeat(1024 * 1024), 65);
    case "error-object": return send({ jsonrpc: "2.0", id, error: { code: -32000, message: "kaput" } });
    case "is-error": return send({ jsonrpc: "2.0", id, result: { isError: true, content: [{ type: "text", text: "boom" }] } });
    case "is-error-bare": return send({ jsonrpc: "2.0", id, result: { isError: true } });
    case "no-status": return send({ jsonrpc: "2.0", id, result: tagged("<output>partial</output>") });
    case "no-closing-tag": return send({ jsonrpc: "2.0", id, result: tagged("<status>success</status><output>cut") });
    case "repeated-tags":
      return send({ jsonrpc: "2.0", id, result: tagged("<status>success</status><status>error</status><output>first</output><output>second</output>") });
    case "blank": return send({ jsonrpc: "2.0", id, result: tagged(" \n\t") });
    case "mixed-content":
      return send({ jsonrpc: "2.0", id, result: { content: [{ type: "text", text: "<status>succ" },
        { type: "image", data: "AAAA", mimeType: "image/png" }, { type: "text", text: "ess</status><output>joined</output>" }] } });
    case "stray-lines":
      // A notification, a late answer to another request and a blank line come first.
      process.stdout.write(JSON.stringify({ jsonrpc: "2.0", method: "notifications/message", params: {} }) + "\n");
      send({ jsonrpc: "2.0", id: id + 1000, result: tagged("<status>success</status><output>stale</output>") });
      process.stdout.write("   \r\n");
      return send({ jsonrpc: "2.0", id, result: tagged("<status>success</status><output>fresh</output>") });
    case "close-input-after-run":
      // Answers once its input is closed, so the next request meets a pipe without a reader.
      process.stdin.on("close", () => {
        try { closeSync(0); } catch {}
        send({ jsonrpc: "2.0", id, result: tagged("<status>success</status><output>once</output>") });
      });
      lines.close();
      process.stdin.destroy();
      setInterval(() => {}, 1000);
      return;
  }
  switch (fault) {
    default:
      return send({ jsonrpc: "2.0", id, result: tagged(`<status>success</status><output>${code}</output>`) });
  }
}

const lines = createInterface({ input: process.stdin });
lines.on("line", (line) => {
  if (log) appendFileSync(log, line + "\n");
  if (!line.trim()) return;
  const message = JSON.parse(line);
  if (message.method === "initialize") {
    if (fault === "exit-in-handshake") process.exit(5);
    if (fault === "silent-handshake") return;
    if (fault === "flood-in-handshake") return flood(message.id);
    if (fault === "error-handshake")
      return send({ jsonrpc: "2.0", id: message.id, error: { code: -32600, message: "nope" } });
    return send({ jsonrpc: "2.0", id: message.id, result: { protocolVersion: "2024-11-05", capabilities: { tools: {} } } });
  }
  if (message.method === "notifications/initialized" && fault === "flood-in-run") return flood(1);
  if (message.method === "tools/call") answerRun(message.id, message.params.arguments.python_code);
});
lines.on("close", () => { if (fault !== "ignore-term" && fault !== "close-input-after-run") process.exit(0); });
