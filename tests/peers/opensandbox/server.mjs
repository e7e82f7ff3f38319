// A local OpenSandbox: the lifecycle API (sandboxes, endpoints, snapshots) and, per sandbox, the
// execution daemon (commands through /bin/sh, files on disk, code in one persistent python3 per
// context), on 127.0.0.1. Sandbox paths ("/tmp/files/a.txt") live under the sandbox's own temporary
// directory, which is also the working directory and HOME of its commands.
//
// Fault switches: POST /__control/faults with a list of
//   {"match": "<substring of 'METHOD /path'>", "times": n (default unlimited),
//    "delay_ms": n,            wait before answering
//    "status": n,              answer with this status and a JSON error body
//    "raw": "text",            answer with this body as is (status default 200, "content_type")
//    "hang": true,             never answer
//    "refuse_ms": n,           stop listening for n ms (connections are refused)
//    "cut_after": n,           streams: destroy the connection after n events
//    "end_after": n,           streams: end the response cleanly after n events
//    "stall_after": n,         streams: stop sending after n events, keep the connection open
//    "drip_bytes": n,          downloads: send the body n bytes at a time, one piece every
//    "drip_ms": n,             n ms (default 10)
//    "stall_after_bytes": n}   downloads: send n bytes of the body, then nothing, keeping it open
// GET /__control/state (its counts, "connections": the TCP connections accepted), GET /__control/requests, GET /__control/images (the image and registry
// login of every sandbox creation), POST /__control/reset. POST /__control/snapshot_hold
// {"hold": true} keeps new snapshots "Creating" until {"hold": false} lets them finish.
// Run as `node server.mjs` (PORT from the environment; OPEN_SANDBOX_REQUIRE_KEY to require a key;
// OPEN_SANDBOX_START_MS, default 50, for how long a new sandbox stays Pending, 0 for not at all;
// OPEN_SANDBOX_EXIT_ON_EOF=1 to stop when stdin ends).

import { spawn } from "node:child_process";
import { randomBytes, randomUUID } from "node:crypto";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { writePaced } from "../fixtures/paced.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const KERNEL = path.join(here, "kernel.py");

export async function startServer({ port = 0, apiKey = null, pingMs = 3000, sandboxStartMs = 50, snapshotReadyMs = 150 } = {}) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), "local-opensandbox-"));
  const sandboxes = new Map();
  const snapshots = new Map();
  let snapshotSeq = 0;
  let faults = [];
  let requests = [];
  const stats = { openStreams: 0, closedByClient: 0, interrupts: 0, connections: 0 };
  let snapshotFail = false;
  let snapshotHold = false;
  let heldSnapshots = [];  // the finishing steps of snapshots made while held
  // What each sandbox creation asked to pull (image and registry login), for tests to compare.
  let images = [];
  const sockets = new Set();

  const now = () => new Date();
  const rid = () => randomUUID();

  function send(res, status, body, headers = {}) {
    const data = body === undefined ? Buffer.alloc(0) : Buffer.isBuffer(body) ? body : Buffer.from(typeof body === "string" ? body : JSON.stringify(body));
    const h = { "X-Request-ID": rid(), "Content-Length": data.length, ...headers };
    if (body !== undefined && !Buffer.isBuffer(body) && typeof body !== "string") h["Content-Type"] = "application/json";
    res.writeHead(status, h);
    res.end(data);
  }
  // A 200 answer that announces its whole length but sends it as a download fault says.
  function sendPaced(res, data, headers, fault) {
    res.writeHead(200, { "X-Request-ID": rid(), "Content-Length": data.length, ...headers });
    writePaced(res, data, { piece: fault.drip_bytes || data.length, end: fault.stall_after_bytes ?? data.length,
                            ms: fault.drip_ms ?? 10 });
  }
  const fail = (res, status, code, message) => send(res, status, { code, message });
  const empty = (res, status = 200) => send(res, status);

  function takeFault(key) {
    for (const f of faults) {
      if (f.match && !key.includes(f.match)) continue;
      if (f.times !== undefined) {
        if (f.times <= 0) continue;
        f.times -= 1;
      }
      return f;
    }
    return null;
  }

  function readBody(req) {
    return new Promise((resolve, reject) => {
      const parts = [];
      req.on("data", (c) => parts.push(c));
      req.on("end", () => resolve(Buffer.concat(parts)));
      req.on("error", reject);
    });
  }

  function jsonBody(buf) {
    if (buf.length === 0) return {};
    return JSON.parse(buf.toString("utf8"));
  }

  function sandboxPath(sb, p) {
    const full = path.resolve(sb.dir, "." + path.posix.normalize("/" + p));
    if (full !== sb.dir && !full.startsWith(sb.dir + path.sep)) throw new Error("path escapes the sandbox");
    return full;
  }

  function octal(mode, fallback) {
    const m = mode === undefined ? fallback : mode;
    return parseInt(String(m), 8);
  }

  function sandboxView(sb) {
    const v = {
      id: sb.id,
      status: { state: sb.state, reason: sb.reason, lastTransitionAt: sb.lastTransitionAt.toISOString() },
      metadata: sb.metadata,
      extensions: sb.extensions,
      entrypoint: sb.entrypoint,
      createdAt: sb.createdAt.toISOString(),
    };
    if (sb.image) v.image = { uri: sb.image };
    if (sb.snapshotId) v.snapshotId = sb.snapshotId;
    if (sb.expiresAt) v.expiresAt = sb.expiresAt.toISOString();
    return v;
  }

  function snapshotView(s) {
    const v = { id: s.id, sandboxId: s.sandboxId, status: { state: s.state, reason: s.reason, lastTransitionAt: s.lastTransitionAt.toISOString() }, createdAt: s.createdAt.toISOString() };
    if (s.name !== undefined) v.name = s.name;
    return v;
  }

  function setState(obj, state, reason) {
    obj.state = state;
    obj.reason = reason;
    obj.lastTransitionAt = now();
  }

  function destroySandbox(sb, reason) {
    setState(sb, "Terminated", reason);
    clearTimeout(sb.expiryTimer);
    for (const child of sb.commands.values()) killGroup(child.proc, "SIGKILL");
    for (const k of sb.contexts.values()) k.proc.kill("SIGKILL");
    sandboxes.delete(sb.id);
    fs.rmSync(sb.dir, { recursive: true, force: true });
  }

  function killGroup(proc, signal) {
    try {
      process.kill(-proc.pid, signal);
    } catch {
      try { proc.kill(signal); } catch { /* gone */ }
    }
  }

  function scheduleExpiry(sb) {
    clearTimeout(sb.expiryTimer);
    if (!sb.expiresAt) return;
    const ms = Math.max(0, sb.expiresAt.getTime() - Date.now());
    sb.expiryTimer = setTimeout(() => destroySandbox(sb, "ttl_expiry"), Math.min(ms, 2 ** 31 - 1));
    sb.expiryTimer.unref();
  }

  // ---- streams ------------------------------------------------------------------------------------

  function openStream(req, res, fault) {
    res.writeHead(200, { "Content-Type": "text/event-stream", "Cache-Control": "no-cache", "X-Request-ID": rid() });
    stats.openStreams += 1;
    const s = { sent: 0, closed: false, stalled: false, finished: false };
    res.on("close", () => {
      stats.openStreams -= 1;
      if (!s.finished) stats.closedByClient += 1;
      s.closed = true;
      clearInterval(s.ping);
    });
    s.event = (obj) => {
      if (s.closed || s.stalled) return;
      res.write(JSON.stringify({ timestamp: Date.now(), ...obj }) + "\n\n");
      s.sent += 1;
      if (fault?.cut_after !== undefined && s.sent >= fault.cut_after) {
        s.closed = true;
        res.socket?.destroy();
      } else if (fault?.end_after !== undefined && s.sent >= fault.end_after) {
        s.finished = true;
        s.closed = true;
        res.end();
      } else if (fault?.stall_after !== undefined && s.sent >= fault.stall_after) {
        s.stalled = true;
      }
    };
    s.end = () => {
      if (s.closed) return;
      s.finished = true;
      if (s.stalled) return;  // keep the connection open and silent
      // A slow client may still be reading: nothing more is written once the answer has ended.
      s.closed = true;
      clearInterval(s.ping);
      res.end();
    };
    // The closing event and the body's end leave in one write, as from a service that ends its
    // body at once (the client may count on its connection for the next call).
    s.finish = (obj) => {
      res.socket?.cork();
      s.event(obj);
      s.end();
      res.socket?.uncork();  // when a fault left the body open
    };
    s.ping = setInterval(() => s.event({ type: "ping", text: "pong" }), pingMs);
    return s;
  }

  // ---- code contexts ------------------------------------------------------------------------------

  class Kernel {
    constructor(sb, id, language) {
      this.id = id;
      this.language = language;
      this.busy = false;
      this.listener = null;
      this.proc = spawn("python3", ["-u", KERNEL], { cwd: sb.dir, env: { ...process.env, HOME: sb.dir, SANDBOX_ROOT: sb.dir }, stdio: ["pipe", "pipe", "inherit"] });
      // The pieces of a line are joined once its end arrives: each byte is looked at once.
      let pieces = [];
      this.proc.stdout.setEncoding("utf8");
      this.proc.stdout.on("data", (chunk) => {
        let start = 0;
        let nl;
        while ((nl = chunk.indexOf("\n", start)) >= 0) {
          pieces.push(chunk.slice(start, nl));
          const line = pieces.join("");
          pieces = [];
          start = nl + 1;
          if (line && this.listener) this.listener(JSON.parse(line));
        }
        if (start < chunk.length) pieces.push(chunk.slice(start));
      });
      this.proc.on("exit", () => {
        this.dead = true;
        if (this.listener) this.listener({ type: "error", ename: "KernelDied", evalue: "the interpreter exited", traceback: [] });
        if (this.listener) this.listener({ type: "done" });
      });
    }
    run(code, onMessage) {
      this.busy = true;
      return new Promise((resolve) => {
        this.listener = (m) => {
          if (m.type === "done") {
            this.listener = null;
            this.busy = false;
            resolve();
          } else {
            onMessage(m);
          }
        };
        this.proc.stdin.write(JSON.stringify({ code }) + "\n");
      });
    }
  }

  function contextFor(sb, id, language) {
    if (id) return sb.contexts.get(id) ?? null;
    const key = `default-${language}`;
    if (!sb.contexts.has(key)) sb.contexts.set(key, new Kernel(sb, key, language));
    return sb.contexts.get(key);
  }

  // ---- execd --------------------------------------------------------------------------------------

  async function execd(sb, req, res, route, url, fault) {
    if (req.headers["x-execd-access-token"] !== sb.token) {
      return send(res, 401, { error: "Unauthorized: invalid or missing header X-EXECD-ACCESS-TOKEN" });
    }
    const method = req.method;
    if (method === "GET" && route === "/ping") {
      if (sb.state !== "Running") return fail(res, 503, "UNAVAILABLE", "the daemon is starting");
      return empty(res);
    }
    if (sb.state !== "Running") return fail(res, 503, "UNAVAILABLE", "the sandbox is not running");
    const body = await readBody(req);

    if (method === "POST" && route === "/command") {
      let r;
      try { r = jsonBody(body); } catch { return fail(res, 400, "INVALID_REQUEST_BODY", "body is not JSON"); }
      if (typeof r.command !== "string" || !r.command.trim()) return fail(res, 400, "INVALID_REQUEST_BODY", "command is required");
      const s = openStream(req, res, fault);
      const id = "cmd-" + randomBytes(6).toString("hex");
      s.event({ type: "init", text: id });
      let cwd = sb.dir;
      try { if (r.cwd) cwd = sandboxPath(sb, r.cwd); } catch (e) { s.event({ type: "error", error: { ename: "CommandExecError", evalue: String(e.message), traceback: [] } }); return s.end(); }
      const proc = spawn("/bin/sh", ["-c", r.command], { cwd, env: { ...process.env, HOME: sb.dir, SANDBOX_ROOT: sb.dir, ...(r.envs ?? {}) }, detached: true, stdio: ["ignore", "pipe", "pipe"] });
      const child = { proc };
      sb.commands.set(id, child);
      let timer = null;
      if (r.timeout) timer = setTimeout(() => killGroup(proc, "SIGKILL"), r.timeout);
      if (r.background) s.event({ type: "execution_complete", execution_time: 0 });
      const started = Date.now();
      proc.stdout.setEncoding("utf8");
      proc.stderr.setEncoding("utf8");
      if (!r.background) {
        proc.stdout.on("data", (t) => s.event({ type: "stdout", text: t }));
        proc.stderr.on("data", (t) => s.event({ type: "stderr", text: t }));
      }
      proc.on("error", (e) => {
        if (!r.background) s.event({ type: "error", error: { ename: "CommandExecError", evalue: String(e.message), traceback: [] } });
      });
      proc.on("close", (code, signal) => {
        clearTimeout(timer);
        sb.commands.delete(id);
        if (r.background) return s.end();
        const exit = code ?? 128 + (os.constants.signals[signal] ?? 0);
        if (exit === 0) s.finish({ type: "execution_complete", execution_time: Date.now() - started });
        else s.finish({ type: "error", error: { ename: "CommandExecError", evalue: String(exit), traceback: [`exit status ${exit}`] } });
      });
      return;
    }
    if (method === "DELETE" && route === "/command") {
      const id = url.searchParams.get("id");
      if (!id) return fail(res, 400, "MISSING_QUERY", "missing id");
      const child = sb.commands.get(id);
      if (!child) return fail(res, 500, "RUNTIME_ERROR", `no running command ${id}`);
      killGroup(child.proc, "SIGTERM");
      stats.interrupts += 1;
      return empty(res);
    }
    if (method === "POST" && route === "/directories") {
      let r;
      try { r = jsonBody(body); } catch { return fail(res, 400, "INVALID_REQUEST_BODY", "body is not JSON"); }
      try {
        for (const [p, perm] of Object.entries(r)) {
          const full = sandboxPath(sb, p);
          fs.mkdirSync(full, { recursive: true });
          fs.chmodSync(full, octal(perm?.mode, 755));
        }
      } catch (e) { return fail(res, 500, "RUNTIME_ERROR", e.message); }
      return empty(res);
    }
    if (method === "POST" && route === "/files/upload") {
      const type = req.headers["content-type"] ?? "";
      const m = /boundary=("?)([^";]+)\1/.exec(type);
      if (!m) return fail(res, 400, "INVALID_FILE", "not multipart");
      let parts;
      try { parts = parseMultipart(body, m[2]); } catch (e) { return fail(res, 400, "INVALID_FILE", e.message); }
      const metas = parts.filter((p) => p.name === "metadata");
      const files = parts.filter((p) => p.name === "file");
      if (metas.length === 0 || metas.length !== files.length) return fail(res, 400, "INVALID_FILE", "metadata and file parts do not pair");
      try {
        for (let i = 0; i < metas.length; i++) {
          const meta = JSON.parse(metas[i].data.toString("utf8"));
          if (typeof meta.path !== "string" || !meta.path) return fail(res, 400, "INVALID_FILE_METADATA", "path is required");
          const full = sandboxPath(sb, meta.path);
          fs.mkdirSync(path.dirname(full), { recursive: true });
          fs.writeFileSync(full, files[i].data);
          if (meta.mode !== undefined) fs.chmodSync(full, octal(meta.mode, 644));
        }
      } catch (e) { return fail(res, 500, "RUNTIME_ERROR", e.message); }
      return empty(res);
    }
    if (method === "GET" && route === "/files/download") {
      const p = url.searchParams.get("path");
      if (!p) return fail(res, 400, "MISSING_QUERY", "missing path");
      let data;
      try { data = fs.readFileSync(sandboxPath(sb, p)); } catch { return fail(res, 404, "FILE_NOT_FOUND", `file not found: ${p}`); }
      const range = /^bytes=(\d*)-(\d*)$/.exec(req.headers.range ?? "");
      const headers = { "Content-Type": "application/octet-stream", "Content-Disposition": `attachment; filename="${path.basename(p)}"` };
      if (range) {
        const start = range[1] === "" ? Math.max(0, data.length - Number(range[2])) : Number(range[1]);
        const end = range[1] === "" || range[2] === "" ? data.length - 1 : Math.min(Number(range[2]), data.length - 1);
        if (start > end || start >= data.length) return fail(res, 416, "INVALID_RANGE", "unsatisfiable range");
        return send(res, 206, data.subarray(start, end + 1), { ...headers, "Content-Range": `bytes ${start}-${end}/${data.length}` });
      }
      if (fault?.drip_bytes || fault?.stall_after_bytes !== undefined) return sendPaced(res, data, headers, fault);
      return send(res, 200, data, headers);
    }
    if (method === "POST" && route === "/code/context") {
      let r;
      try { r = jsonBody(body); } catch { return fail(res, 400, "INVALID_REQUEST_BODY", "body is not JSON"); }
      const language = r.language ?? "python";
      if (language !== "python") return fail(res, 400, "INVALID_REQUEST_BODY", `unsupported language ${language}`);
      const id = "ctx-" + randomBytes(6).toString("hex");
      sb.contexts.set(id, new Kernel(sb, id, language));
      return send(res, 200, { id, language });
    }
    if (method === "GET" && route === "/code/contexts") {
      const language = url.searchParams.get("language");
      return send(res, 200, [...sb.contexts.values()].filter((k) => !language || k.language === language).map((k) => ({ id: k.id, language: k.language })));
    }
    if (route.startsWith("/code/contexts/")) {
      const id = decodeURIComponent(route.slice("/code/contexts/".length));
      const k = sb.contexts.get(id);
      if (!k) return fail(res, 404, "CONTEXT_NOT_FOUND", `no context ${id}`);
      if (method === "GET") return send(res, 200, { id: k.id, language: k.language });
      if (method === "DELETE") { k.proc.kill("SIGKILL"); sb.contexts.delete(id); return empty(res); }
    }
    if (method === "POST" && route === "/code") {
      let r;
      try { r = jsonBody(body); } catch { return fail(res, 400, "INVALID_REQUEST_BODY", "body is not JSON"); }
      if (typeof r.code !== "string") return fail(res, 400, "INVALID_REQUEST_BODY", "code is required");
      const language = r.context?.language ?? "python";
      if (language !== "python") return fail(res, 400, "INVALID_REQUEST_BODY", `unsupported language ${language}`);
      const k = contextFor(sb, r.context?.id, language);
      if (!k || k.dead) return fail(res, 500, "RUNTIME_ERROR", `unknown context ${r.context?.id}`);
      if (k.busy) return fail(res, 500, "RUNTIME_ERROR", "session is busy");
      const s = openStream(req, res, fault);
      s.event({ type: "init", text: k.id });
      const started = Date.now();
      let failed = null;
      await k.run(r.code, (m) => {
        if (m.type === "stdout" || m.type === "stderr") s.event({ type: m.type, text: m.text });
        else if (m.type === "execution_count") s.event({ type: "execution_count", execution_count: m.execution_count });
        else if (m.type === "result") s.event({ type: "result", results: { text: m.text } });
        else if (m.type === "error") failed = m;
      });
      // The closing event leaves only once the kernel is free again: a client that ends the run at
      // this event may send the next one at once.
      if (failed) return s.finish({ type: "error", error: { ename: failed.ename, evalue: failed.evalue, traceback: failed.traceback } });
      return s.finish({ type: "execution_complete", execution_time: Date.now() - started });
    }
    if (method === "DELETE" && route === "/code") {
      const id = url.searchParams.get("id");
      if (!id) return fail(res, 400, "MISSING_QUERY", "missing id");
      const k = sb.contexts.get(id);
      if (!k) return fail(res, 500, "RUNTIME_ERROR", `no execution ${id}`);
      if (k.busy) k.proc.kill("SIGINT");
      stats.interrupts += 1;
      return empty(res);
    }
    return fail(res, 404, "NOT_FOUND", `no route ${method} ${route}`);
  }

  function parseMultipart(buf, boundary) {
    const delim = Buffer.from("--" + boundary);
    const parts = [];
    let pos = buf.indexOf(delim);
    if (pos < 0) throw new Error("no boundary");
    for (;;) {
      pos += delim.length;
      if (buf.subarray(pos, pos + 2).toString() === "--") break;
      pos += 2;  // CRLF
      const headEnd = buf.indexOf("\r\n\r\n", pos);
      if (headEnd < 0) throw new Error("truncated part head");
      const head = buf.subarray(pos, headEnd).toString("utf8");
      const next = buf.indexOf(Buffer.concat([Buffer.from("\r\n"), delim]), headEnd + 4);
      if (next < 0) throw new Error("truncated part");
      const name = /name="([^"]*)"/.exec(head)?.[1];
      parts.push({ name, head, data: buf.subarray(headEnd + 4, next) });
      pos = next + 2;
    }
    return parts;
  }

  // ---- lifecycle ----------------------------------------------------------------------------------

  async function lifecycle(req, res, route, url, port) {
    if (apiKey !== null && req.headers["open-sandbox-api-key"] !== apiKey) {
      return req.headers["open-sandbox-api-key"] ? fail(res, 401, "INVALID_API_KEY", "invalid API key") : fail(res, 401, "MISSING_API_KEY", "missing API key");
    }
    const method = req.method;
    const body = await readBody(req);
    let m;
    if (method === "POST" && route === "/metrics/events") return empty(res, 204);
    if (method === "POST" && route === "/sandboxes") {
      let r;
      try { r = jsonBody(body); } catch { return fail(res, 400, "SANDBOX::INVALID_PARAMETER", "body is not JSON"); }
      if ((r.image === undefined) === (r.snapshotId === undefined)) return fail(res, 400, "SANDBOX::INVALID_PARAMETER", "exactly one of image and snapshotId is required");
      if (r.image && (typeof r.image.uri !== "string" || !r.image.uri)) return fail(res, 400, "SANDBOX::INVALID_PARAMETER", "image.uri is required");
      for (const k of Object.keys(r.metadata ?? {})) if (k.startsWith("opensandbox.io/")) return fail(res, 400, "SANDBOX::INVALID_METADATA_LABEL", `reserved metadata key ${k}`);
      if (r.extensions?.poolRef) return fail(res, 400, "SANDBOX::UNSUPPORTED_POOL_REF", "pools are not supported here");
      let snap = null;
      if (r.snapshotId) {
        snap = snapshots.get(r.snapshotId);
        if (!snap) return fail(res, 404, "SNAPSHOT::NOT_FOUND", `snapshot ${r.snapshotId} not found`);
        if (snap.state !== "Ready") return fail(res, 409, "SNAPSHOT::NOT_READY", `snapshot ${r.snapshotId} is not ready`);
      }
      if (r.image) images.push({ uri: r.image.uri, auth: r.image.auth ?? null });
      const id = "sbx-" + randomBytes(8).toString("hex");
      const dir = fs.mkdtempSync(path.join(root, "sandbox-"));
      if (snap) fs.cpSync(snap.dir, dir, { recursive: true });
      const sb = {
        id, dir, image: r.image?.uri, snapshotId: r.snapshotId, metadata: r.metadata ?? {}, extensions: r.extensions ?? {},
        entrypoint: r.entrypoint ?? [], env: r.env ?? {}, createdAt: now(), expiresAt: r.timeout ? new Date(Date.now() + r.timeout * 1000) : null,
        token: randomBytes(16).toString("hex"), commands: new Map(), contexts: new Map(), request: r,
      };
      setState(sb, "Pending", "provisioning");
      sandboxes.set(id, sb);
      scheduleExpiry(sb);
      if (sandboxStartMs <= 0) setState(sb, "Running", "started");
      else setTimeout(() => { if (sb.state === "Pending") setState(sb, "Running", "started"); }, sandboxStartMs).unref();
      return send(res, 202, { id, status: { state: sb.state, reason: sb.reason }, metadata: sb.metadata, expiresAt: sb.expiresAt?.toISOString(), createdAt: sb.createdAt.toISOString(), entrypoint: sb.entrypoint }, { Location: `/v1/sandboxes/${id}` });
    }
    if ((m = /^\/sandboxes\/([^/]+)(\/.*)?$/.exec(route))) {
      const id = decodeURIComponent(m[1]);
      const sb = sandboxes.get(id);
      if (!sb) return fail(res, 404, "DOCKER::SANDBOX_NOT_FOUND", `sandbox ${id} not found`);
      const sub = m[2] ?? "";
      if (sub === "" && method === "GET") return send(res, 200, sandboxView(sb));
      if (sub === "" && method === "DELETE") { destroySandbox(sb, "user_delete"); return empty(res, 204); }
      if (sub === "/renew-expiration" && method === "POST") {
        let r;
        try { r = jsonBody(body); } catch { return fail(res, 400, "SANDBOX::INVALID_PARAMETER", "body is not JSON"); }
        const at = new Date(r.expiresAt);
        if (isNaN(at.getTime()) || at.getTime() <= Date.now()) return fail(res, 400, "DOCKER::INVALID_EXPIRATION", "expiresAt must be in the future");
        sb.expiresAt = at;
        scheduleExpiry(sb);
        return send(res, 200, { expiresAt: at.toISOString() });
      }
      let e;
      if ((e = /^\/endpoints\/(\d+)$/.exec(sub)) && method === "GET") {
        const proxy = url.searchParams.get("use_server_proxy") === "true";
        const endpoint = proxy ? `127.0.0.1:${port()}/sandboxes/${id}/proxy/${e[1]}` : `127.0.0.1:${port()}/execd/${id}`;
        return send(res, 200, { endpoint, headers: { "X-EXECD-ACCESS-TOKEN": sb.token } });
      }
      if (sub === "/snapshots" && method === "POST") {
        let r;
        try { r = jsonBody(body); } catch { return fail(res, 400, "SANDBOX::INVALID_PARAMETER", "body is not JSON"); }
        if (sb.state !== "Running") return fail(res, 409, "SNAPSHOT::INVALID_SOURCE_STATE", `sandbox ${id} is ${sb.state}`);
        snapshotSeq += 1;
        const sid = `snap-${String(snapshotSeq).padStart(4, "0")}-${randomBytes(3).toString("hex")}`;
        const sdir = fs.mkdtempSync(path.join(root, "snapshot-"));
        fs.cpSync(sb.dir, sdir, { recursive: true });
        const s = { id: sid, sandboxId: id, name: r.name, dir: sdir, createdAt: now() };
        setState(s, "Creating", "snapshot_accepted");
        snapshots.set(sid, s);
        const failIt = snapshotFail;
        const finish = () => { if (s.state === "Creating") setState(s, failIt ? "Failed" : "Ready", failIt ? "snapshot_capture_failed" : "snapshot_ready"); };
        if (snapshotHold) heldSnapshots.push(finish);
        else setTimeout(finish, snapshotReadyMs).unref();
        return send(res, 202, snapshotView(s), { Location: `/v1/snapshots/${sid}` });
      }
      return fail(res, 404, "NOT_FOUND", `no route ${method} ${route}`);
    }
    if (route === "/snapshots" && method === "GET") {
      const states = url.searchParams.getAll("state");
      const name = url.searchParams.get("name");
      const sandboxId = url.searchParams.get("sandboxId");
      const page = Number(url.searchParams.get("page") ?? 1);
      const pageSize = Number(url.searchParams.get("pageSize") ?? 20);
      if (!Number.isInteger(page) || page < 1 || !Number.isInteger(pageSize) || pageSize < 1 || pageSize > 200) return send(res, 422, { detail: [{ msg: "invalid paging" }] });
      const all = [...snapshots.values()]
        .filter((s) => (states.length === 0 || states.includes(s.state)) && (name === null || s.name === name) && (!sandboxId || s.sandboxId === sandboxId))
        .sort((a, b) => a.createdAt - b.createdAt || a.id.localeCompare(b.id));
      const totalPages = Math.ceil(all.length / pageSize);
      const items = all.slice((page - 1) * pageSize, page * pageSize).map(snapshotView);
      return send(res, 200, { items, pagination: { page, pageSize, totalItems: all.length, totalPages, hasNextPage: page < totalPages } });
    }
    if ((m = /^\/snapshots\/([^/]+)$/.exec(route))) {
      const sid = decodeURIComponent(m[1]);
      const s = snapshots.get(sid);
      if (!s) return fail(res, 404, "SNAPSHOT::NOT_FOUND", `snapshot ${sid} not found`);
      if (method === "GET") return send(res, 200, snapshotView(s));
      if (method === "DELETE") {
        if (s.state === "Creating") return fail(res, 409, "SNAPSHOT::DELETE_CONFLICT", `snapshot ${sid} is still being created`);
        snapshots.delete(sid);
        fs.rmSync(s.dir, { recursive: true, force: true });
        return empty(res, 204);
      }
    }
    return fail(res, 404, "NOT_FOUND", `no route ${method} ${route}`);
  }

  // ---- dispatch -----------------------------------------------------------------------------------

  let server = null;
  let listenPort = port;

  function releaseSnapshots() {
    const held = heldSnapshots;
    heldSnapshots = [];
    for (const finish of held) finish();
  }

  async function control(req, res, route) {
    const body = await readBody(req);
    if (route === "/__control/faults" && req.method === "POST") {
      faults = jsonBody(body);
      const refuse = faults.find((f) => f.refuse_ms);
      if (refuse) {
        faults = faults.filter((f) => f !== refuse);
        server.close();  // stop listening before answering, so the next connect is refused
        for (const s of sockets) if (s !== req.socket) s.destroy();
        res.setHeader("Connection", "close");
        empty(res);
        setTimeout(() => listen(listenPort), refuse.refuse_ms);
        return;
      }
      return empty(res);
    }
    if (route === "/__control/snapshot_fail" && req.method === "POST") { snapshotFail = jsonBody(body).fail === true; return empty(res); }
    if (route === "/__control/snapshot_hold" && req.method === "POST") {
      snapshotHold = jsonBody(body).hold === true;
      if (!snapshotHold) releaseSnapshots();
      return empty(res);
    }
    if (route === "/__control/reset" && req.method === "POST") { faults = []; requests = []; images = []; snapshotFail = false; snapshotHold = false; releaseSnapshots(); return empty(res); }
    if (route === "/__control/requests") return send(res, 200, requests);
    if (route === "/__control/images") return send(res, 200, images);
    if (route === "/__control/state") {
      let kernels = 0;
      let running = 0;
      for (const sb of sandboxes.values()) {
        for (const k of sb.contexts.values()) { if (!k.dead) kernels += 1; if (k.busy) running += 1; }
        running += sb.commands.size;
      }
      return send(res, 200, { ...stats, sandboxes: sandboxes.size, snapshots: snapshots.size, kernels, running });
    }
    return fail(res, 404, "NOT_FOUND", route);
  }

  async function handle(req, res) {
    const url = new URL(req.url, "http://local");
    const route = url.pathname;
    if (route.startsWith("/__control/")) return control(req, res, route);
    const key = `${req.method} ${route}`;
    requests.push({ method: req.method, url: req.url, headers: req.headers });
    const fault = takeFault(key);
    if (fault?.hang) return;  // never answer
    if (fault?.delay_ms) await new Promise((r) => setTimeout(r, fault.delay_ms));
    if (fault?.raw !== undefined) return send(res, fault.status ?? 200, String(fault.raw), { "Content-Type": fault.content_type ?? "application/json" });
    if (fault?.status) return fail(res, fault.status, fault.code ?? "GENERAL::UNKNOWN_ERROR", fault.message ?? "injected failure");
    let m;
    if ((m = /^\/(?:v1\/)?sandboxes\/([^/]+)\/proxy\/\d+(\/.*)$/.exec(route)) || (m = /^\/execd\/([^/]+)(\/.*)$/.exec(route))) {
      const sb = sandboxes.get(decodeURIComponent(m[1]));
      if (!sb) return fail(res, 404, "DOCKER::SANDBOX_NOT_FOUND", "sandbox not found");
      return execd(sb, req, res, m[2], url, fault);
    }
    if (route === "/v1" || route.startsWith("/v1/")) return lifecycle(req, res, route.slice(3), url, () => listenPort);
    return fail(res, 404, "NOT_FOUND", `no route ${key}`);
  }

  function listen(p) {
    return new Promise((resolve, reject) => {
      server = http.createServer((req, res) => {
        handle(req, res).catch((e) => {
          if (!res.headersSent) fail(res, 500, "RUNTIME_ERROR", String(e?.message ?? e));
          else res.destroy();
        });
      });
      server.keepAliveTimeout = 30000;
      server.on("connection", (s) => {
        stats.connections += 1;
        sockets.add(s);
        s.on("close", () => sockets.delete(s));
      });
      server.once("error", reject);
      server.listen(p, "127.0.0.1", () => {
        listenPort = server.address().port;
        resolve(listenPort);
      });
    });
  }

  await listen(port);
  return {
    port: () => listenPort,
    url: () => `http://127.0.0.1:${listenPort}`,
    async close() {
      for (const sb of [...sandboxes.values()]) destroySandbox(sb, "shutdown");
      server.close();
      for (const s of sockets) s.destroy();
      fs.rmSync(root, { recursive: true, force: true });
    },
  };
}

if (process.argv[1] && fileURLToPath(import.meta.url) === path.resolve(process.argv[1])) {
  const s = await startServer({
    port: Number(process.env.PORT ?? 0),
    apiKey: process.env.OPEN_SANDBOX_REQUIRE_KEY ?? null,
    pingMs: Number(process.env.OPEN_SANDBOX_PING_MS ?? 3000),
    sandboxStartMs: Number(process.env.OPEN_SANDBOX_START_MS ?? 50),
  });
  process.stdout.write(`listening ${s.port()}\n`);
  const stop = async () => { await s.close(); process.exit(0); };
  process.on("SIGTERM", stop);
  process.on("SIGINT", stop);
  // Started with a pipe as stdin: the end of it means the test process is gone.
  if (process.env.OPEN_SANDBOX_EXIT_ON_EOF === "1") {
    process.stdin.on("end", stop);
    process.stdin.resume();
  }
}
