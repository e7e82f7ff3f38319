// A local E2B service on loopback: the control plane, the in-sandbox daemon and the code
// interpreter on one port (as E2B_API_URL and E2B_SANDBOX_URL point both at it). It does real work:
// each sandbox is a temporary directory, commands run through /bin/sh, code runs in one persistent
// python3 per sandbox, files live on disk, template builds go through "building" to "ready".
//
//   node server.mjs [--tls-cert cert.pem --tls-key key.pem]    (PORT from the environment, else free)
//
// Prints "listening <port>" once ready. Test hooks: POST /_faults {route, kind, ...} arms a fault
// (or a list of them), DELETE /_faults clears them, GET /_stats answers {connections, requests, signed_reads,
// sandboxes} (sandboxes: how many are alive).
// A fault applies to the next `count` (default 1; -1: every) requests of its route:
//   routes: create kill timeout info execute start files_read files_write template_request
//           template_start template_status template_exists template_tags build_fail
//   kinds:  delay {ms}; hang (never answers); reset (drops the connection); badjson (2xx, not JSON);
//           status {status, message | body, headers, echo (repeat the request's credentials),
//           echo_form (written in that form, see fixtures/secret_forms.mjs)};
//           cut (streams: drop the connection mid-stream); halfline, badline (execute: a cut or
//           non-JSON line); longline {bytes} (execute: a line of that many bytes that never ends);
//           end_error {code, message, echo, echo_form} (start: end-of-stream with an error); linger {bytes}
//           (start: the body never ends after the end-of-stream envelope; with `bytes`, that many
//           bytes follow it every 10 ms); rawurl (start: output
//           in unpadded URL-safe base64); id {id, domain} (create: the new sandbox's id, and the
//           domain its reply names); token {token} (create: the new sandbox's access token); envd {version}
//           (create: the sandbox's daemon version; before 0.4.0 it needs the user named on every
//           call, as "Authorization: Basic <user:>" or "username="); build_fail {message};
//           expect_steps {steps, fromImage} (template_start: refuse a definition whose steps,
//           types and args, differ); drip {bytes, ms} (files_read, files_write: the answer, its
//           whole length announced, `bytes` at a time, default 1, one piece every `ms`, default
//           10); stall {after} (files_read, files_write: `after` bytes of the answer, default 0,
//           then nothing, the connection kept open).
import { spawn } from 'node:child_process';
import { createHash, randomBytes, randomUUID } from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { writePaced } from '../fixtures/paced.mjs';

import { writeForm } from '../fixtures/secret_forms.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const runner = path.join(here, 'runner.py');
const args = process.argv.slice(2);
const option = (name) => {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : undefined;
};
const requiredKey = process.env.E2B_LOCAL_API_KEY;

const sandboxes = new Map();
const templates = new Map(); // name -> {templateID, name, tags: [{tag, buildID, createdAt}], builds: Map}
let faults = [];
const stats = { connections: 0, requests: 0, signed_reads: 0 };
const hanging = new Set();

// ---- helpers ----------------------------------------------------------------------------------

function send(res, status, body, headers = {}) {
  const data = body === undefined ? '' : typeof body === 'string' ? body : JSON.stringify(body);
  const type = typeof body === 'string' ? 'text/plain' : 'application/json';
  res.writeHead(status, { 'Content-Type': type, 'Content-Length': Buffer.byteLength(data), ...headers });
  res.end(data);
}

const apiError = (res, status, message) => send(res, status, { code: status, message });

// A 200 answer (bytes, or JSON) as a drip or stall fault paces it, else at once.
function sendPaced(res, body, type, fault) {
  const data = Buffer.isBuffer(body) ? body : Buffer.from(JSON.stringify(body));
  res.writeHead(200, { 'Content-Type': type, 'Content-Length': data.length });
  if (fault?.kind === 'drip') return writePaced(res, data, { piece: fault.bytes ?? 1, ms: fault.ms ?? 10 });
  if (fault?.kind === 'stall') return writePaced(res, data, { end: fault.after ?? 0 });
  res.end(data);
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks)));
    req.on('error', reject);
  });
}

function parseJson(buffer) {
  try {
    return JSON.parse(buffer.toString('utf8'));
  } catch {
    return undefined;
  }
}

function takeFault(route) {
  const i = faults.findIndex((f) => f.route === route);
  if (i < 0) return undefined;
  const fault = faults[i];
  if (fault.count !== -1) {
    fault.count = (fault.count ?? 1) - 1;
    if (fault.count <= 0) faults.splice(i, 1);
  }
  return fault;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// `message`, followed by the credentials the request carried when the fault echoes them, as a
// careless service might.
function echoing(fault, req, message) {
  if (!fault.echo) return message;
  const echoed = (name) => writeForm(fault.echo_form, req.headers[name] ?? '');
  return `${message} key=${echoed('x-api-key')} token=${echoed('x-access-token')}`;
}

// Applies the common faults; true when the request was answered (or left hanging) by the fault.
async function common(fault, req, res) {
  if (!fault) return false;
  if (fault.kind === 'delay') {
    await sleep(fault.ms ?? 100);
    return false;
  }
  if (fault.kind === 'hang') {
    hanging.add(res);
    res.on('close', () => hanging.delete(res));
    return true;
  }
  if (fault.kind === 'status') {
    const message = echoing(fault, req, fault.message ?? 'fault');
    send(res, fault.status, fault.body ?? { code: fault.status, message }, fault.headers ?? {});
    return true;
  }
  if (fault.kind === 'badjson') {
    send(res, fault.status ?? 200, 'this is not json');
    return true;
  }
  if (fault.kind === 'reset') {
    req.socket.destroy();
    return true;
  }
  return false;
}

function envelope(flags, object) {
  const payload = Buffer.from(JSON.stringify(object));
  const head = Buffer.alloc(5);
  head[0] = flags;
  head.writeUInt32BE(payload.length, 1);
  return Buffer.concat([head, payload]);
}

// Whether version a is older than b ("major.minor.patch[-pre]").
function olderThan(a, b) {
  const parse = (v) => {
    const text = String(v).replace(/^v/i, '');
    const n = text.split(/[-+]/)[0].split('.').map(Number);
    return [n[0] || 0, n[1] || 0, n[2] || 0, /^[^+]*-/.test(text)];
  };
  const [x, y] = [parse(a), parse(b)];
  for (let i = 0; i < 3; i++) if (x[i] !== y[i]) return x[i] < y[i];
  return x[3] && !y[3];
}

// The user a call names: "username=" or "Authorization: Basic base64(user:)".
function namedUser(req, url) {
  const fromQuery = url?.searchParams.get('username');
  if (fromQuery) return fromQuery;
  const auth = /^Basic (.+)$/.exec(req.headers.authorization ?? '');
  if (!auth) return undefined;
  const decoded = Buffer.from(auth[1], 'base64').toString('utf8');
  return decoded.endsWith(':') && decoded.length > 1 ? decoded.slice(0, -1) : undefined;
}

// A daemon older than 0.4.0 has no default user: each call names one.
const missingUser = (sandbox, req, url) => sandbox.needsUser && !namedUser(req, url);

function signature(p, operation, user, token, expiration) {
  let input = `${p}:${operation}:${user}:${token}`;
  if (expiration !== undefined) input += `:${expiration}`;
  return 'v1_' + createHash('sha256').update(input, 'utf8').digest('base64').replace(/=+$/, '');
}

// ---- sandboxes --------------------------------------------------------------------------------

function createSandbox(body, givenId, envdVersion = '0.5.7', token = randomBytes(16).toString('hex')) {
  const id = givenId ?? 'sbx' + randomBytes(6).toString('hex');
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'e2b-local-'));
  const home = path.join(root, 'home', 'user');
  fs.mkdirSync(home, { recursive: true });
  const sandbox = {
    id,
    root,
    home,
    token,
    templateID: body.templateID,
    envs: body.envVars ?? {},
    metadata: body.metadata ?? {},
    timeout: body.timeout ?? 300,
    envdVersion,
    needsUser: olderThan(envdVersion, '0.4.0'),
    startedAt: new Date(),
    python: undefined,
    queue: Promise.resolve(),
    children: new Set(),
  };
  sandboxes.set(id, sandbox);
  return sandbox;
}

function destroySandbox(sandbox) {
  sandboxes.delete(sandbox.id);
  if (sandbox.python) sandbox.python.proc.kill('SIGKILL');
  for (const child of sandbox.children) killGroup(child);
  fs.rmSync(sandbox.root, { recursive: true, force: true });
}

function killGroup(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  try {
    process.kill(-child.pid, 'SIGKILL');
  } catch {
    child.kill('SIGKILL');
  }
}

// A path of the sandbox's file system, inside its directory.
function localPath(sandbox, p) {
  const full = p.startsWith('/') ? path.join(sandbox.root, p) : path.join(sandbox.home, p);
  const resolved = path.resolve(full);
  if (resolved !== sandbox.root && !resolved.startsWith(sandbox.root + path.sep)) return undefined;
  return resolved;
}

function sandboxView(sandbox, p) {
  return p.startsWith('/') ? path.posix.normalize(p) : path.posix.join('/home/user', p);
}

function envdSandbox(req, res) {
  const id = req.headers['e2b-sandbox-id'];
  const sandbox = sandboxes.get(id);
  if (!sandbox) {
    send(res, 502, 'The sandbox was not found');
    return undefined;
  }
  if (req.headers['x-access-token'] !== sandbox.token) {
    apiError(res, 401, 'invalid access token');
    return undefined;
  }
  return sandbox;
}

// ---- control plane ----------------------------------------------------------------------------

async function controlPlane(req, res, url, body) {
  const key = req.headers['x-api-key'];
  if (!key || (requiredKey && key !== requiredKey)) return apiError(res, 401, 'Invalid API key');
  const parts = url.pathname.split('/').filter(Boolean).map(decodeURIComponent);
  const method = req.method;

  if (method === 'POST' && url.pathname === '/v2/sandboxes') {
    const fault = takeFault('create');
    if (!['id', 'envd', 'token'].includes(fault?.kind) && (await common(fault, req, res))) return;
    const request = parseJson(body);
    if (!request || typeof request.templateID !== 'string') return apiError(res, 400, 'templateID is required');
    const sandbox = createSandbox(request, fault?.id, fault?.version, fault?.token);
    return send(res, 201, {
      sandboxID: sandbox.id,
      templateID: request.templateID,
      clientID: 'local',
      envdVersion: sandbox.envdVersion,
      envdAccessToken: sandbox.token,
      trafficAccessToken: null,
      domain: fault?.domain ?? null,
    });
  }
  if (parts[0] === 'sandboxes' && parts.length >= 2) {
    const route = method === 'DELETE' ? 'kill' : parts[2] === 'timeout' ? 'timeout' : 'info';
    if (await common(takeFault(route), req, res)) return;
    const sandbox = sandboxes.get(parts[1]);
    if (!sandbox) return apiError(res, 404, `sandbox "${parts[1]}" not found`);
    if (method === 'DELETE' && parts.length === 2) {
      destroySandbox(sandbox);
      res.writeHead(204).end();
      return;
    }
    if (method === 'POST' && parts[2] === 'timeout') {
      const request = parseJson(body);
      if (!request || !Number.isInteger(request.timeout)) return apiError(res, 400, 'timeout is required');
      sandbox.timeout = request.timeout;
      res.writeHead(204).end();
      return;
    }
    if (method === 'GET' && parts.length === 2) {
      return send(res, 200, {
        sandboxID: sandbox.id,
        templateID: sandbox.templateID,
        clientID: 'local',
        cpuCount: 1,
        memoryMB: 1024,
        diskSizeMB: 1024,
        startedAt: sandbox.startedAt.toISOString(),
        endAt: new Date(sandbox.startedAt.getTime() + sandbox.timeout * 1000).toISOString(),
        envdVersion: sandbox.envdVersion,
        state: 'running',
        metadata: sandbox.metadata,
      });
    }
  }
  return templateApi(req, res, url, parts, body);
}

function templateByIdOrName(key) {
  for (const t of templates.values()) if (t.templateID === key || t.name === key) return t;
  return undefined;
}

async function templateApi(req, res, url, parts, body) {
  const method = req.method;
  if (method === 'POST' && url.pathname === '/v3/templates') {
    if (await common(takeFault('template_request'), req, res)) return;
    const request = parseJson(body);
    if (!request || typeof request.name !== 'string' || !request.name) return apiError(res, 400, 'name is required');
    const [name, tag] = request.name.split(':');
    let template = templates.get(name);
    if (!template) {
      template = { templateID: 'tpl' + randomBytes(6).toString('hex'), name, tags: [], builds: new Map() };
      templates.set(name, template);
    }
    const buildID = randomUUID();
    const tags = [...new Set([tag ?? 'default', ...(request.tags ?? [])])];
    template.builds.set(buildID, { status: 'waiting', logEntries: [], tags, reason: undefined });
    return send(res, 202, { templateID: template.templateID, buildID, names: [request.name], tags, public: false, aliases: [name] });
  }
  if (method === 'POST' && parts[0] === 'v2' && parts[1] === 'templates' && parts[3] === 'builds') {
    const fault = takeFault('template_start');
    if (await common(fault, req, res)) return;
    const template = templateByIdOrName(parts[2]);
    const build = template?.builds.get(parts[4]);
    if (!build) return apiError(res, 404, 'build not found');
    const request = parseJson(body);
    if (!request || !!request.fromImage === !!request.fromTemplate) {
      return apiError(res, 400, 'exactly one of fromImage and fromTemplate is required');
    }
    if (fault?.kind === 'expect_steps') {
      const got = JSON.stringify((request.steps ?? []).map(({ type, args }) => ({ type, args })));
      const want = JSON.stringify(fault.steps.map(({ type, args }) => ({ type, args })));
      if (got !== want) return apiError(res, 400, `the steps differ from the expected ones: ${got}`);
      if (fault.fromImage !== undefined && request.fromImage !== fault.fromImage) {
        return apiError(res, 400, `the base image differs from the expected one: ${request.fromImage}`);
      }
    }
    const fail = takeFault('build_fail');
    runBuild(template, parts[4], build, request, fail);
    res.writeHead(202, { 'Content-Length': '0' }).end();
    return;
  }
  if (method === 'GET' && parts[0] === 'templates' && parts[2] === 'builds' && parts[4] === 'status') {
    if (await common(takeFault('template_status'), req, res)) return;
    const template = templateByIdOrName(parts[1]);
    const build = template?.builds.get(parts[3]);
    if (!build) return apiError(res, 404, 'build not found');
    const offset = Number(url.searchParams.get('logsOffset') ?? 0);
    return send(res, 200, {
      buildID: parts[3],
      templateID: template.templateID,
      status: build.status,
      logEntries: build.logEntries.slice(offset),
      logs: [],
      ...(build.reason ? { reason: build.reason } : {}),
    });
  }
  if (method === 'GET' && parts[0] === 'templates' && parts[1] === 'aliases' && parts.length === 3) {
    if (await common(takeFault('template_exists'), req, res)) return;
    const template = templates.get(parts[2]);
    if (!template) return apiError(res, 404, `template "${parts[2]}" not found`);
    return send(res, 200, { templateID: template.templateID, public: false });
  }
  if (parts[0] === 'templates' && parts[1] === 'tags' && parts.length === 2) {
    const request = parseJson(body) ?? {};
    if (method === 'POST') {
      const [name, tag] = String(request.target ?? '').split(':');
      const template = templates.get(name);
      const source = template?.tags.find((t) => t.tag === (tag ?? 'default'));
      if (!source) return apiError(res, 404, 'target not found');
      for (const t of request.tags ?? []) {
        template.tags = template.tags.filter((x) => x.tag !== t);
        template.tags.push({ tag: t, buildID: source.buildID, createdAt: new Date().toISOString() });
      }
      return send(res, 201, { buildID: source.buildID, tags: request.tags ?? [] });
    }
    if (method === 'DELETE') {
      const template = templates.get(request.name);
      if (!template) return apiError(res, 404, 'template not found');
      template.tags = template.tags.filter((t) => !(request.tags ?? []).includes(t.tag));
      res.writeHead(204).end();
      return;
    }
  }
  if (method === 'GET' && parts[0] === 'templates' && parts[2] === 'tags' && parts.length === 3) {
    if (await common(takeFault('template_tags'), req, res)) return;
    const template = templateByIdOrName(parts[1]);
    if (!template) return apiError(res, 404, 'template not found');
    return send(res, 200, template.tags.map(({ tag, buildID, createdAt }) => ({ tag, buildID, createdAt })));
  }
  if (method === 'GET' && parts[0] === 'templates' && parts[2] === 'files' && parts.length === 4) {
    return send(res, 201, { present: true });
  }
  return apiError(res, 404, 'no such route');
}

// Walks the definition step by step, logging each, then marks the build ready (or failed).
function runBuild(template, buildID, build, request, fail) {
  const log = (message, step) =>
    build.logEntries.push({ timestamp: new Date().toISOString(), level: 'info', message, ...(step ? { step } : {}) });
  build.status = 'building';
  const lines = [[`Building template ${template.name}`, 'base']];
  lines.push([request.fromImage ? `FROM ${request.fromImage}` : `FROM template ${request.fromTemplate}`, 'base']);
  (request.steps ?? []).forEach((s, i) => lines.push([`${s.type} ${(s.args ?? []).join(' ')}`, String(i + 1)]));
  if (request.startCmd) lines.push([`Start command: ${request.startCmd}`, 'finalize']);
  let i = 0;
  const tick = () => {
    if (i < lines.length) {
      log(...lines[i++]);
      setTimeout(tick, 20);
      return;
    }
    if (fail) {
      build.status = 'error';
      build.reason = { message: fail.message ?? 'build step failed', step: 'finalize' };
      build.logEntries.push({ timestamp: new Date().toISOString(), level: 'error', message: build.reason.message });
      return;
    }
    log('Template is ready', 'finalize');
    build.status = 'ready';
    for (const tag of build.tags) {
      template.tags = template.tags.filter((t) => t.tag !== tag);
      template.tags.push({ tag, buildID, createdAt: new Date().toISOString() });
    }
  };
  setTimeout(tick, 20);
}

// ---- daemon: commands ---------------------------------------------------------------------------

async function processStart(req, res, body) {
  const fault = takeFault('start');
  if (await common(fault, req, res)) return;
  const sandbox = envdSandbox(req, res);
  if (!sandbox) return;
  if (missingUser(sandbox, req)) return send(res, 400, 'no user specified');
  if (body.length < 5 || body.readUInt32BE(1) !== body.length - 5) return send(res, 400, 'bad envelope');
  const request = parseJson(body.subarray(5));
  const proc = request?.process;
  if (!proc || typeof proc.cmd !== 'string') return send(res, 400, 'bad request');
  const argv = proc.args ?? [];
  const c = argv.indexOf('-c');
  const [file, fileArgs] = c >= 0 ? ['/bin/sh', ['-c', argv[c + 1] ?? '']] : [proc.cmd, argv];
  const cwd = proc.cwd ? localPath(sandbox, proc.cwd) : sandbox.home;
  res.writeHead(200, { 'Content-Type': 'application/connect+json' });
  let severed = false; // once cut, nothing more is written, however late the cut lands
  const write = (flags, object) => {
    if (!res.destroyed && !severed) res.write(envelope(flags, object));
  };
  if (fault?.kind === 'end_error') {
    write(0, { event: { start: { pid: 1 } } });
    write(2, { error: { code: fault.code ?? 'not_found', message: echoing(fault, req, fault.message ?? 'cwd missing') } });
    res.end();
    return;
  }
  const child = spawn(file, fileArgs, {
    cwd: cwd && fs.existsSync(cwd) ? cwd : sandbox.home,
    env: { ...process.env, HOME: sandbox.home, ...sandbox.envs, ...(proc.envs ?? {}) },
    stdio: ['ignore', 'pipe', 'pipe'],
    detached: true, // its own process group, so that a kill reaches what the shell started
  });
  sandbox.children.add(child);
  write(0, { event: { start: { pid: child.pid } } });
  let cut = fault?.kind === 'cut';
  const data = (stream) => (chunk) => {
    const cutHere = cut;
    cut = false;
    if (!res.destroyed && !severed) {
      severed = cutHere;
      const encoded = chunk.toString(fault?.kind === 'rawurl' ? 'base64url' : 'base64');
      res.write(envelope(0, { event: { data: { [stream]: encoded } } }), () => cutHere && res.socket?.destroy());
    }
  };
  child.stdout.on('data', data('stdout'));
  child.stderr.on('data', data('stderr'));
  const limit = Number(req.headers['connect-timeout-ms'] ?? 0);
  let timer;
  let timedOut = false;
  if (limit > 0) {
    timer = setTimeout(() => {
      timedOut = true;
      killGroup(child);
    }, limit);
  }
  res.on('close', () => killGroup(child));
  child.on('close', (code, sig) => {
    clearTimeout(timer);
    sandbox.children.delete(child);
    // The last messages and the body's end leave in one write, as from a service that ends its
    // body at once (the client may count on its connection for the next call).
    if (fault?.kind !== 'linger') res.socket?.cork();
    if (timedOut) {
      write(2, { error: { code: 'deadline_exceeded', message: 'the command timed out' } });
    } else {
      const exitCode = code ?? -1;
      const status = sig ? `signal: ${sig}` : `exit status ${exitCode}`;
      const end = { exited: sig === null, status };
      if (exitCode !== 0) Object.assign(end, { exitCode, error: status });
      write(0, { event: { end } });
      write(2, {});
    }
    if (fault?.kind === 'linger') return linger(res, fault.bytes ?? 0);
    if (!res.destroyed && !severed) res.end();
  });
}

// A body that goes on after its last message, silent or with `bytes` of filler every 10 ms, until
// the client closes the connection.
function linger(res, bytes) {
  if (bytes <= 0) return;
  const filler = Buffer.alloc(bytes, 0x20);
  const timer = setInterval(() => res.destroyed || res.write(filler), 10);
  res.on('close', () => clearInterval(timer));
}

// ---- daemon: files ------------------------------------------------------------------------------

function verifyFileAccess(req, url, operation) {
  const p = url.searchParams.get('path') ?? '';
  const user = url.searchParams.get('username') ?? '';
  const sig = url.searchParams.get('signature');
  const expiration = url.searchParams.get('signature_expiration') ?? undefined;
  const id = req.headers['e2b-sandbox-id'];
  const candidates = id ? [sandboxes.get(id)].filter(Boolean) : [...sandboxes.values()];
  if (sig) {
    if (expiration !== undefined && Number(expiration) < Date.now() / 1000) return { status: 401, message: 'signature expired' };
    const match = candidates.find((s) => signature(p, operation, user, s.token, expiration) === sig);
    if (!match) return { status: 401, message: 'invalid signature' };
    if (missingUser(match, req, url)) return { status: 400, message: 'no user specified' };
    if (operation === 'read') stats.signed_reads += 1;
    return { sandbox: match };
  }
  if (!id || candidates.length === 0) return { status: 502, message: 'The sandbox was not found' };
  if (req.headers['x-access-token'] !== candidates[0].token) return { status: 401, message: 'invalid access token' };
  if (missingUser(candidates[0], req, url)) return { status: 400, message: 'no user specified' };
  return { sandbox: candidates[0] };
}

async function filesRead(req, res, url) {
  const fault = takeFault('files_read');
  if (await common(fault, req, res)) return;
  const access = verifyFileAccess(req, url, 'read');
  if (!access.sandbox) return apiError(res, access.status, access.message);
  const p = url.searchParams.get('path') ?? '';
  const file = localPath(access.sandbox, p);
  if (!file) return apiError(res, 400, 'path outside the sandbox');
  let data;
  try {
    const stat = fs.statSync(file);
    if (stat.isDirectory()) return apiError(res, 400, `path '${p}' is a directory`);
    data = fs.readFileSync(file);
  } catch {
    return apiError(res, 404, `file '${p}' not found`);
  }
  sendPaced(res, data, 'application/octet-stream', fault);
}

function multipartParts(body, contentType) {
  const m = /boundary=(?:"([^"]+)"|([^;]+))/i.exec(contentType ?? '');
  if (!m) return undefined;
  const boundary = Buffer.from('--' + (m[1] ?? m[2]));
  const parts = [];
  let at = body.indexOf(boundary);
  while (at >= 0) {
    const start = at + boundary.length;
    if (body.subarray(start, start + 2).toString() === '--') break;
    const next = body.indexOf(boundary, start);
    if (next < 0) return undefined;
    const part = body.subarray(start + 2, next - 2); // after CRLF, before CRLF
    const split = part.indexOf('\r\n\r\n');
    if (split < 0) return undefined;
    const head = part.subarray(0, split).toString('utf8');
    const filename = /filename="([^"]*)"/i.exec(head)?.[1];
    parts.push({ filename, data: part.subarray(split + 4) });
    at = next;
  }
  return parts;
}

async function filesWrite(req, res, url, body) {
  const fault = takeFault('files_write');
  if (await common(fault, req, res)) return;
  const access = verifyFileAccess(req, url, 'write');
  if (!access.sandbox) return apiError(res, access.status, access.message);
  const type = req.headers['content-type'] ?? '';
  let files;
  if (type.startsWith('multipart/form-data')) {
    const parts = multipartParts(body, type);
    if (!parts) return apiError(res, 400, 'malformed multipart body');
    const single = url.searchParams.get('path');
    files = parts.map((p) => ({ path: p.filename || single, data: p.data }));
  } else {
    files = [{ path: url.searchParams.get('path'), data: body }];
  }
  const written = [];
  for (const f of files) {
    if (!f.path) return apiError(res, 400, 'missing path');
    const target = localPath(access.sandbox, f.path);
    if (!target) return apiError(res, 400, 'path outside the sandbox');
    fs.mkdirSync(path.dirname(target), { recursive: true });
    fs.writeFileSync(target, f.data);
    const view = sandboxView(access.sandbox, f.path);
    written.push({ path: view, name: path.posix.basename(view), type: 'file' });
  }
  return sendPaced(res, written, 'application/json', fault);
}

// ---- code interpreter ---------------------------------------------------------------------------

function python(sandbox) {
  if (sandbox.python) return sandbox.python;
  const proc = spawn('python3', ['-u', runner], {
    cwd: sandbox.home,
    env: { ...process.env, HOME: sandbox.home, ...sandbox.envs },
    stdio: ['pipe', 'pipe', 'ignore'],
  });
  // The pieces of a line are joined once its end arrives: each byte is looked at once.
  const state = { proc, pieces: [], listener: undefined };
  proc.stdout.setEncoding('utf8');
  proc.stdout.on('data', (text) => {
    let start = 0;
    let nl;
    while ((nl = text.indexOf('\n', start)) >= 0) {
      state.pieces.push(text.slice(start, nl));
      const line = state.pieces.join('');
      state.pieces = [];
      start = nl + 1;
      state.listener?.(line);
    }
    if (start < text.length) state.pieces.push(text.slice(start));
  });
  proc.on('close', () => {
    if (sandbox.python === state) sandbox.python = undefined;
    state.listener?.(JSON.stringify({ type: 'error', name: 'KernelDied', value: 'the interpreter exited', traceback: '' }));
    state.listener?.(JSON.stringify({ type: 'done' }));
  });
  sandbox.python = state;
  return state;
}

async function execute(req, res, body) {
  const fault = takeFault('execute');
  if (await common(fault, req, res)) return;
  const id = req.headers['e2b-sandbox-id'];
  const sandbox = sandboxes.get(id);
  if (!sandbox) return send(res, 502, 'The sandbox was not found');
  if (req.headers['x-access-token'] !== sandbox.token) return send(res, 401, 'Unauthorized');
  const request = parseJson(body);
  if (!request || typeof request.code !== 'string') return send(res, 400, 'bad request');
  if (request.language && request.language !== 'python') return send(res, 400, `language ${request.language} is not available`);

  res.writeHead(200, { 'Content-Type': 'application/x-ndjson' });
  if (fault?.kind === 'longline') {
    const piece = Buffer.alloc(1 << 20, 'x');
    res.write('{"type": "stdout", "text": "');
    for (let sent = 0; sent < (fault.bytes ?? 1 << 20) && !res.destroyed; sent += piece.length) {
      if (!res.write(piece)) {
        await new Promise((resolve) => {
          const done = () => {
            res.off('drain', done);
            res.off('close', done);
            resolve();
          };
          res.on('drain', done);
          res.on('close', done);
        });
      }
    }
    if (!res.destroyed) res.end();
    return;
  }
  const run = async () => {
    const kernel = python(sandbox);
    let lines = 0;
    let severed = false; // once cut, nothing more is written, however late the cut lands
    await new Promise((resolve) => {
      kernel.listener = (line) => {
        const event = parseJson(Buffer.from(line));
        if (!event) return;
        if (event.type === 'done') {
          kernel.listener = undefined;
          if (fault?.kind === 'halfline') res.write('{"type": "stdout", "te');
          if (!res.destroyed && !severed) {
            if (fault?.kind !== 'halfline') res.write(JSON.stringify({ type: 'end_of_execution' }) + '\n');
            res.end();
          }
          resolve();
          return;
        }
        if (event.type === 'stdout' || event.type === 'stderr') event.timestamp = new Date().toISOString();
        lines += 1;
        // The cut comes once the line before it has left, so the client saw that much.
        const cutHere = fault?.kind === 'cut' && lines === 2;
        if (!res.destroyed && !severed) res.write(JSON.stringify(event) + '\n', () => cutHere && res.socket?.destroy());
        severed ||= cutHere;
        if (fault?.kind === 'badline' && lines === 2) res.write('not json at all\n');
      };
      kernel.proc.stdin.write(JSON.stringify({ code: request.code, env: request.env_vars ?? {} }) + '\n');
    });
  };
  sandbox.queue = sandbox.queue.then(run, run);
  await sandbox.queue;
}

// ---- server -------------------------------------------------------------------------------------

async function handle(req, res) {
  stats.requests += 1;
  const url = new URL(req.url, 'http://local');
  const body = await readBody(req);
  if (url.pathname === '/_faults') {
    if (req.method === 'DELETE') faults = [];
    else faults.push(...[parseJson(body)].flat());
    return send(res, 200, { faults: faults.length });
  }
  if (url.pathname === '/_stats') return send(res, 200, { ...stats, sandboxes: sandboxes.size });
  if (url.pathname === '/health') return res.writeHead(204).end();
  if (url.pathname === '/execute' && req.method === 'POST') return execute(req, res, body);
  if (url.pathname === '/process.Process/Start' && req.method === 'POST') return processStart(req, res, body);
  if (url.pathname === '/files' && req.method === 'GET') return filesRead(req, res, url);
  if (url.pathname === '/files' && req.method === 'POST') return filesWrite(req, res, url, body);
  return controlPlane(req, res, url, body);
}

const tls = option('--tls-cert');
const listener = (req, res) =>
  handle(req, res).catch((error) => {
    if (!res.headersSent) send(res, 500, { code: 500, message: String(error?.message ?? error) });
    else res.destroy();
  });
const server = tls
  ? https.createServer({ cert: fs.readFileSync(tls), key: fs.readFileSync(option('--tls-key')) }, listener)
  : http.createServer(listener);
server.on('connection', () => {
  stats.connections += 1;
});
const shutdown = () => {
  for (const sandbox of [...sandboxes.values()]) destroySandbox(sandbox);
  process.exit(0);
};
process.on('SIGTERM', shutdown);
process.on('SIGINT', shutdown);
server.listen(Number(process.env.PORT ?? 0), '127.0.0.1', () => {
  process.stdout.write(`listening ${server.address().port}\n`);
});
