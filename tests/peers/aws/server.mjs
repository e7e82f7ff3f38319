// A local AWS for tests: the Bedrock AgentCore code-interpreter data plane and ECR
// GetAuthorizationToken on 127.0.0.1:$PORT. Every request's Signature Version 4 is checked against
// the known test credentials below; code runs in one persistent python3 per session (in a
// temporary directory); invoke answers with real event-stream frames. Fault switches and a request
// log live under /__control (unsigned, never called by an SDK); GET /__control/stats answers
// {connections}, the TCP connections accepted.
import http from 'node:http';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { spawn } from 'node:child_process';
import { TEST_CREDENTIALS } from './credentials.mjs';
import { writePaced } from '../fixtures/paced.mjs';

const CREDENTIALS = new Map([[TEST_CREDENTIALS.accessKeyId, TEST_CREDENTIALS]]);
const MAX_SKEW_MS = 15 * 60 * 1000;

// ---- event-stream framing --------------------------------------------------------------------
const CRC_TABLE = (() => {
  const t = new Uint32Array(256);
  for (let i = 0; i < 256; i++) {
    let c = i;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    t[i] = c >>> 0;
  }
  return t;
})();
function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
function encodeMessage(headers, payload) {
  const parts = [];
  for (const [name, value] of Object.entries(headers)) {
    const n = Buffer.from(name, 'utf8');
    const v = Buffer.from(value, 'utf8');
    const h = Buffer.alloc(1 + n.length + 1 + 2 + v.length);
    h.writeUInt8(n.length, 0);
    n.copy(h, 1);
    h.writeUInt8(7, 1 + n.length);
    h.writeUInt16BE(v.length, 2 + n.length);
    v.copy(h, 4 + n.length);
    parts.push(h);
  }
  const hb = Buffer.concat(parts);
  const pb = Buffer.from(payload, 'utf8');
  const total = 16 + hb.length + pb.length;
  const out = Buffer.alloc(total);
  out.writeUInt32BE(total, 0);
  out.writeUInt32BE(hb.length, 4);
  out.writeUInt32BE(crc32(out.subarray(0, 8)), 8);
  hb.copy(out, 12);
  pb.copy(out, 12 + hb.length);
  out.writeUInt32BE(crc32(out.subarray(0, total - 4)), total - 4);
  return out;
}
const resultFrame = (obj) =>
  encodeMessage({ ':event-type': 'result', ':content-type': 'application/json', ':message-type': 'event' }, JSON.stringify(obj));
const exceptionFrame = (member, obj) =>
  encodeMessage({ ':exception-type': member, ':content-type': 'application/json', ':message-type': 'exception' }, JSON.stringify(obj));

// ---- Signature Version 4 ---------------------------------------------------------------------
const uriEscape = (s) =>
  Array.from(Buffer.from(s, 'utf8'))
    .map((b) => (/[A-Za-z0-9\-_.~]/.test(String.fromCharCode(b)) ? String.fromCharCode(b) : '%' + b.toString(16).toUpperCase().padStart(2, '0')))
    .join('');
function safeDecode(s) {
  try { return decodeURIComponent(s); } catch { return s; }
}
function canonicalUri(p) {
  const segs = [];
  for (const s of p.split('/')) {
    if (s === '' || s === '.') continue;
    if (s === '..') segs.pop(); else segs.push(s);
  }
  const norm = `${p.startsWith('/') ? '/' : ''}${segs.join('/')}${segs.length > 0 && p.endsWith('/') ? '/' : ''}`;
  return uriEscape(norm).replace(/%2F/g, '/');
}
function canonicalQuery(q) {
  if (!q) return '';
  const pairs = [];
  for (const item of q.split('&')) {
    if (!item) continue;
    const eq = item.indexOf('=');
    const k = uriEscape(safeDecode(eq < 0 ? item : item.slice(0, eq)));
    const v = eq < 0 ? '' : uriEscape(safeDecode(item.slice(eq + 1)));
    if (k === 'X-Amz-Signature') continue;
    pairs.push([k, v]);
  }
  pairs.sort((a, b) => (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : a[1] < b[1] ? -1 : a[1] > b[1] ? 1 : 0));
  return pairs.map(([k, v]) => `${k}=${v}`).join('&');
}
const hmac = (key, data) => crypto.createHmac('sha256', key).update(data).digest();
const sha256 = (data) => crypto.createHash('sha256').update(data).digest('hex');

// Returns null when the signature holds, else [status, errorName, message].
function verifySignature(req, body, service, clockOffsetMs) {
  const auth = req.headers['authorization'];
  const m = /^AWS4-HMAC-SHA256 Credential=([^/]+)\/(\d{8})\/([^/]+)\/([^/]+)\/aws4_request, ?SignedHeaders=([^,]+), ?Signature=([0-9a-f]{64})$/.exec(auth || '');
  if (!m) return [403, 'MissingAuthenticationTokenException', 'Missing or malformed Authorization header'];
  const [, keyId, shortDate, region, svc, signedHeaders, signature] = m;
  const creds = CREDENTIALS.get(keyId);
  if (!creds) return [403, 'UnrecognizedClientException', 'The security token included in the request is invalid.'];
  if (svc !== service) return [403, 'InvalidSignatureException', 'Credential should be scoped to correct service.'];
  const token = req.headers['x-amz-security-token'];
  if (token !== undefined && token !== creds.sessionToken)
    return [403, 'UnrecognizedClientException', 'The security token included in the request is invalid.'];
  const amzDate = req.headers['x-amz-date'] || '';
  const dm = /^(\d{4})(\d{2})(\d{2})T(\d{2})(\d{2})(\d{2})Z$/.exec(amzDate);
  if (!dm || amzDate.slice(0, 8) !== shortDate) return [403, 'InvalidSignatureException', 'Invalid X-Amz-Date'];
  const signedAt = Date.UTC(+dm[1], +dm[2] - 1, +dm[3], +dm[4], +dm[5], +dm[6]);
  if (Math.abs(signedAt - (Date.now() + clockOffsetMs)) > MAX_SKEW_MS)
    return [403, 'InvalidSignatureException', 'Signature expired: the request time is too far from the server time.'];
  const names = signedHeaders.split(';');
  if (!names.includes('host') || !names.includes('x-amz-date') || (token !== undefined && !names.includes('x-amz-security-token')))
    return [403, 'InvalidSignatureException', 'Required headers are not signed.'];
  const payloadHash = sha256(body);
  const claimed = req.headers['x-amz-content-sha256'];
  if (claimed !== undefined && claimed !== payloadHash && claimed !== 'UNSIGNED-PAYLOAD')
    return [400, 'InvalidSignatureException', 'The provided x-amz-content-sha256 header does not match what was computed.'];
  const values = new Map();
  for (let i = 0; i < req.rawHeaders.length; i += 2) {
    const n = req.rawHeaders[i].toLowerCase();
    const v = req.rawHeaders[i + 1].trim().replace(/\s+/g, ' ');
    values.set(n, values.has(n) ? `${values.get(n)},${v}` : v);
  }
  const q = req.url.indexOf('?');
  const rawPath = q < 0 ? req.url : req.url.slice(0, q);
  const rawQuery = q < 0 ? '' : req.url.slice(q + 1);
  const canonical = [
    req.method,
    canonicalUri(rawPath),
    canonicalQuery(rawQuery),
    names.map((n) => `${n}:${values.get(n) ?? ''}\n`).join(''),
    signedHeaders,
    claimed ?? payloadHash,
  ].join('\n');
  const scope = `${shortDate}/${region}/${service}/aws4_request`;
  const stringToSign = `AWS4-HMAC-SHA256\n${amzDate}\n${scope}\n${sha256(canonical)}`;
  let k = hmac('AWS4' + creds.secretAccessKey, shortDate);
  k = hmac(k, region);
  k = hmac(k, service);
  k = hmac(k, 'aws4_request');
  const expected = hmac(k, stringToSign).toString('hex');
  if (!crypto.timingSafeEqual(Buffer.from(expected), Buffer.from(signature)))
    return [403, 'InvalidSignatureException',
      'The request signature we calculated does not match the signature you provided. Check your AWS Secret Access Key and signing method.'];
  return null;
}

// ---- sessions: one persistent python3 each --------------------------------------------------
const RUNNER = String.raw`
import json, os, sys, threading, time, traceback
chan = os.fdopen(os.dup(1), "w")
parent = os.getppid()
def orphan_watch():
    # The service may be killed outright: then no session outlives it, even one running a loop.
    while os.getppid() == parent:
        time.sleep(0.5)
    os._exit(0)
threading.Thread(target=orphan_watch, daemon=True).start()
def send(o):
    chan.write(json.dumps(o) + "\n")
    chan.flush()
class Writer:
    def __init__(self, name, rid):
        self.name, self.rid = name, rid
    def write(self, s):
        if s:
            send({"id": self.rid, "stream": self.name, "text": str(s)})
        return len(s)
    def flush(self):
        pass
    def isatty(self):
        return False
ns = {"__name__": "__main__"}
for line in sys.stdin:
    req = json.loads(line)
    rid = req["id"]
    sys.stdout, sys.stderr = Writer("stdout", rid), Writer("stderr", rid)
    failed = False
    try:
        exec(compile(req["code"], "<code>", "exec"), ns)
    except SystemExit as e:
        failed = e.code not in (None, 0)
    except BaseException:
        failed = True
        sys.stderr.write(traceback.format_exc())
    finally:
        sys.stdout, sys.stderr = sys.__stdout__, sys.__stderr__
    send({"id": rid, "done": True, "failed": failed})
`;

const sessions = new Map();
let nextRunId = 1;

function newSessionId() {
  const alphabet = '0123456789ABCDEFGHJKMNPQRSTVWXYZ';
  let s = '';
  for (const b of crypto.randomBytes(26)) s += alphabet[b % alphabet.length];
  return s;
}

function startSession(identifier, name, timeoutSeconds) {
  const id = newSessionId();
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'local-agentcore-'));
  const py = spawn('python3', ['-u', '-c', RUNNER], { cwd: dir, stdio: ['pipe', 'pipe', 'ignore'] });
  const session = { id, identifier, name, dir, py, pending: new Map(), buffer: '', chain: Promise.resolve(), timer: null };
  py.stdout.setEncoding('utf8');
  py.stdout.on('data', (d) => {
    session.buffer += d;
    let nl;
    while ((nl = session.buffer.indexOf('\n')) >= 0) {
      const line = session.buffer.slice(0, nl);
      session.buffer = session.buffer.slice(nl + 1);
      let msg;
      try { msg = JSON.parse(line); } catch { continue; }
      const run = session.pending.get(msg.id);
      if (run) run(msg);
    }
  });
  py.on('exit', () => {
    for (const run of session.pending.values()) run({ done: true, failed: true, lost: true });
    session.pending.clear();
  });
  py.stdin.on('error', () => {});
  const ttl = Math.min(Math.max(timeoutSeconds ?? 900, 1), 28800);
  session.timer = setTimeout(() => stopSession(id), ttl * 1000);
  session.timer.unref();
  sessions.set(id, session);
  return session;
}

function stopSession(id) {
  const s = sessions.get(id);
  if (!s) return false;
  sessions.delete(id);
  clearTimeout(s.timer);
  s.py.kill('SIGKILL');
  fs.rmSync(s.dir, { recursive: true, force: true });
  return true;
}

function stopAll() {
  for (const id of [...sessions.keys()]) stopSession(id);
}

// Runs code in the session's python; onOutput(cumulative stdout, stderr) as output arrives.
function runPython(session, code, onOutput) {
  const job = session.chain.then(() => new Promise((resolve) => {
    const rid = nextRunId++;
    const out = { stdout: '', stderr: '' };
    const started = Date.now();
    session.pending.set(rid, (msg) => {
      if (msg.stream) {
        out[msg.stream] += msg.text;
        onOutput(out);
        return;
      }
      session.pending.delete(rid);
      resolve({ ...out, failed: !!msg.failed, ms: Date.now() - started });
    });
    session.py.stdin.write(JSON.stringify({ id: rid, code }) + '\n');
  }));
  session.chain = job.catch(() => {});
  return job;
}

function runShell(session, command) {
  return new Promise((resolve) => {
    const started = Date.now();
    const child = spawn('/bin/sh', ['-c', command], { cwd: session.dir });
    const out = { stdout: '', stderr: '' };
    child.stdout.on('data', (d) => (out.stdout += d));
    child.stderr.on('data', (d) => (out.stderr += d));
    child.on('close', (code) => resolve({ ...out, exitCode: code ?? 1, ms: Date.now() - started }));
  });
}

// A path inside the session's directory, or null.
function sessionPath(session, p) {
  if (typeof p !== 'string' || p === '') return null;
  const full = path.resolve(session.dir, p);
  return full === session.dir || full.startsWith(session.dir + path.sep) ? full : null;
}

// ---- faults and the request log -------------------------------------------------------------
// readPauseMs: the next readFiles sends its head, then nothing for that many milliseconds.
// readDripBytes (with readDripMs, default 10): the next readFiles sends its frame that many bytes
// at a time, one piece every readDripMs; readStallAfterBytes: it sends that many bytes of its
// frame, then nothing, keeping the connection open. holdOutput: the next executeCode sends
// nothing, not even its head, until the run has finished, then its output in one event.
// startDelayMs: the next sessions/start makes its session at once and answers that much later.
const faults = { throttle: 0, serverError: 0, streamThrottle: 0, cutMidFrame: 0, corruptCrc: 0, hang: 0, clockSkewSeconds: 0, readPauseMs: 0,
  readDripBytes: 0, readDripMs: 0, readStallAfterBytes: 0, holdOutput: 0, startDelayMs: 0 };
const log = [];
const stats = { connections: 0, sessionsMade: 0 };
const hung = new Set();
function takeFault(name) {
  if (faults[name] > 0) {
    faults[name] -= 1;
    return true;
  }
  return false;
}

// ---- HTTP ------------------------------------------------------------------------------------
function sendJson(res, status, obj, extra = {}) {
  const body = JSON.stringify(obj);
  res.writeHead(status, { 'content-type': 'application/json', 'x-amzn-requestid': crypto.randomUUID(), ...extra });
  res.end(body);
}
function sendError(res, protocol, status, name, message, extra = {}) {
  const headers = { 'x-amzn-errortype': name };
  if (protocol === 'json') {
    res.writeHead(status, { 'content-type': 'application/x-amz-json-1.1', 'x-amzn-requestid': crypto.randomUUID(), ...headers });
    res.end(JSON.stringify({ __type: name, message, ...extra }));
  } else {
    sendJson(res, status, { message, ...extra }, headers);
  }
}

function route(req) {
  const url = new URL(req.url, 'http://local');
  const m = /^\/code-interpreters\/([^/]+)\/(sessions\/start|sessions\/stop|tools\/invoke)$/.exec(url.pathname);
  if (m) return { service: 'bedrock-agentcore', protocol: 'rest', op: m[2], identifier: safeDecode(m[1]), url };
  if (url.pathname === '/' && req.method === 'POST' && (req.headers['x-amz-target'] || '').startsWith('AmazonEC2ContainerRegistry_V20150921.'))
    return { service: 'ecr', protocol: 'json', op: req.headers['x-amz-target'].split('.')[1], url };
  return null;
}

async function handleInvoke(res, session, input) {
  const args = input.arguments || {};
  const cut = takeFault('cutMidFrame');
  const corrupt = takeFault('corruptCrc');
  res.writeHead(200, {
    'content-type': 'application/vnd.amazon.eventstream',
    'x-amzn-requestid': crypto.randomUUID(),
    'x-amzn-code-interpreter-session-id': session.id,
  });
  let sent = 0;
  // A fault strikes the second frame, or the last if there is no second: however the output
  // happened to be grouped into frames, the call meets it.
  const emit = (obj, last = false) => {
    if (res.destroyed) return;
    let frame = resultFrame(obj);
    sent += 1;
    const struck = sent === 2 || (last && sent === 1);
    if (cut && struck) {
      res.write(frame.subarray(0, Math.floor(frame.length / 2)));
      res.socket.destroy();
      return;
    }
    if (corrupt && struck) {
      frame = Buffer.from(frame);
      frame[frame.length - 1] ^= 0xff;
    }
    res.write(frame);
  };
  // The last frame and the body's end leave in one write, as from a service that ends its body at
  // once (the client may count on its connection for the next call).
  const finish = (obj) => {
    res.socket?.cork();
    emit(obj, true);
    if (!res.destroyed) res.end();
  };
  const text = (t) => [{ type: 'text', text: t }];
  switch (input.name) {
    case 'executeCode': {
      const hold = takeFault('holdOutput');
      let pendingTimer = null;
      let latest = null;
      const result = await runPython(session, String(args.code ?? ''), (out) => {
        latest = { stdout: out.stdout, stderr: out.stderr };
        if (!pendingTimer && !hold)
          pendingTimer = setTimeout(() => {
            pendingTimer = null;
            emit({ content: text(latest.stdout), structuredContent: { stdout: latest.stdout, stderr: latest.stderr } });
          }, 15);
      });
      clearTimeout(pendingTimer);
      finish({
        content: text(result.stdout),
        structuredContent: { stdout: result.stdout, stderr: result.stderr, exitCode: result.failed ? 1 : 0, executionTime: result.ms },
        isError: result.failed,
      });
      return;
    }
    case 'executeCommand': {
      const r = await runShell(session, String(args.command ?? ''));
      finish({
        content: text(r.stdout),
        structuredContent: { stdout: r.stdout, stderr: r.stderr, exitCode: r.exitCode, executionTime: r.ms },
        isError: r.exitCode !== 0,
      });
      return;
    }
    case 'writeFiles': {
      const failed = [];
      for (const f of args.content || []) {
        const full = sessionPath(session, f.path);
        if (!full) { failed.push(f.path); continue; }
        fs.mkdirSync(path.dirname(full), { recursive: true });
        fs.writeFileSync(full, f.blob !== undefined ? Buffer.from(f.blob, 'base64') : String(f.text ?? ''));
      }
      finish({ content: text(failed.length ? `Failed to write: ${failed.join(', ')}` : `Successfully wrote ${(args.content || []).length} file(s)`), isError: failed.length > 0 });
      return;
    }
    case 'readFiles': {
      const pause = faults.readPauseMs;
      if (pause > 0) {
        faults.readPauseMs = 0;
        res.flushHeaders();
        await new Promise((resolve) => setTimeout(resolve, pause));
      }
      const content = [];
      let isError = false;
      for (const p of args.paths || []) {
        const full = sessionPath(session, p);
        if (!full || !fs.existsSync(full) || !fs.statSync(full).isFile()) {
          content.push({ type: 'text', text: `File not found: ${p}` });
          isError = true;
          continue;
        }
        const data = fs.readFileSync(full);
        const utf8 = new TextDecoder('utf-8', { fatal: true });
        let asText = null;
        try { asText = utf8.decode(data); } catch { asText = null; }
        content.push({
          type: 'resource',
          resource: asText !== null
            ? { type: 'text', uri: `file://${full}`, mimeType: 'text/plain', text: asText }
            : { type: 'blob', uri: `file://${full}`, mimeType: 'application/octet-stream', blob: data.toString('base64') },
        });
      }
      const drip = faults.readDripBytes;
      const stallAt = faults.readStallAfterBytes;
      if (drip > 0 || stallAt > 0) {
        const every = faults.readDripMs || 10;
        faults.readDripBytes = faults.readDripMs = faults.readStallAfterBytes = 0;
        const frame = resultFrame({ content, isError });
        writePaced(res, frame, { piece: drip || frame.length, end: stallAt > 0 ? stallAt : frame.length, ms: every });
        return;
      }
      finish({ content, isError });
      return;
    }
    case 'listFiles': {
      const full = sessionPath(session, args.directoryPath ?? '.') ?? session.dir;
      const entries = fs.existsSync(full) ? fs.readdirSync(full, { withFileTypes: true }) : [];
      finish({
        content: entries.map((e) => ({ type: 'resource_link', name: e.name, uri: `file://${path.join(full, e.name)}`, description: e.isDirectory() ? 'directory' : 'file' })),
      });
      return;
    }
    case 'removeFiles': {
      for (const p of args.paths || []) {
        const full = sessionPath(session, p);
        if (full) fs.rmSync(full, { recursive: true, force: true });
      }
      finish({ content: text('Removed') });
      return;
    }
    default:
      res.write(exceptionFrame('validationException', { message: `Unknown tool: ${input.name}`, reason: 'FieldValidationFailed', fieldList: [] }));
      res.end();
  }
}

async function handle(req, res, body) {
  const r = route(req);
  if (!r) return sendError(res, 'rest', 404, 'UnknownOperationException', 'No such operation');
  const entry = {
    op: r.op, method: req.method, target: req.url,
    attempt: req.headers['amz-sdk-request'] ?? null,
    invocationId: req.headers['amz-sdk-invocation-id'] ?? null,
    amzDate: req.headers['x-amz-date'] ?? null,
    signatureValid: false,
  };
  log.push(entry);
  const bad = verifySignature(req, body, r.service, faults.clockSkewSeconds * 1000);
  if (bad) return sendError(res, r.protocol, bad[0], bad[1], bad[2]);
  entry.signatureValid = true;
  if (takeFault('hang')) {
    hung.add(res);
    res.on('close', () => hung.delete(res));
    return;
  }
  if (takeFault('throttle')) return sendError(res, r.protocol, 429, 'ThrottlingException', 'Rate exceeded');
  if (takeFault('serverError'))
    return sendError(res, r.protocol, 500, r.protocol === 'json' ? 'ServerException' : 'InternalServerException', 'Internal failure');

  let input = {};
  if (body.length) {
    try { input = JSON.parse(body.toString('utf8')); } catch {
      return sendError(res, r.protocol, 400, r.protocol === 'json' ? 'SerializationException' : 'ValidationException', 'The body is not valid JSON');
    }
  }
  if (r.service === 'ecr') {
    if (r.op !== 'GetAuthorizationToken') return sendError(res, 'json', 400, 'UnknownOperationException', 'Unknown operation');
    const ids = input.registryIds ?? ['123456789012'];
    if (!Array.isArray(ids) || ids.some((i) => !/^\d{12}$/.test(i)))
      return sendError(res, 'json', 400, 'InvalidParameterException', 'Invalid parameter at registryIds');
    const expiresAt = (Date.now() + 12 * 3600 * 1000) / 1000;
    res.writeHead(200, { 'content-type': 'application/x-amz-json-1.1', 'x-amzn-requestid': crypto.randomUUID() });
    res.end(JSON.stringify({
      authorizationData: ids.map((id) => ({
        authorizationToken: Buffer.from(`AWS:local-password-${id}`).toString('base64'),
        expiresAt,
        proxyEndpoint: `https://${id}.dkr.ecr.us-east-1.amazonaws.com`,
      })),
    }));
    return;
  }
  if (r.op === 'sessions/start') {
    if (input.sessionTimeoutSeconds !== undefined && (!Number.isInteger(input.sessionTimeoutSeconds) || input.sessionTimeoutSeconds < 1 || input.sessionTimeoutSeconds > 28800))
      return sendError(res, 'rest', 400, 'ValidationException', '1 validation error detected', {
        reason: 'FieldValidationFailed', fieldList: [{ name: 'sessionTimeoutSeconds', message: 'must be from 1 to 28800' }],
      });
    const s = startSession(r.identifier, input.name, input.sessionTimeoutSeconds);
    stats.sessionsMade += 1;
    const answer = () => sendJson(res, 200, { codeInterpreterIdentifier: r.identifier, sessionId: s.id, createdAt: new Date().toISOString() });
    const delay = faults.startDelayMs;
    if (delay > 0) {
      faults.startDelayMs = 0;
      setTimeout(answer, delay);
      return;
    }
    return answer();
  }
  if (r.op === 'sessions/stop') {
    const id = r.url.searchParams.get('sessionId');
    if (!id || !stopSession(id)) return sendError(res, 'rest', 404, 'ResourceNotFoundException', 'Session not found');
    return sendJson(res, 200, { codeInterpreterIdentifier: r.identifier, sessionId: id, lastUpdatedAt: new Date().toISOString() });
  }
  const sid = req.headers['x-amzn-code-interpreter-session-id'];
  const session = sid && sessions.get(sid);
  if (!session) return sendError(res, 'rest', 404, 'ResourceNotFoundException', 'Session not found');
  if (takeFault('streamThrottle')) {
    res.writeHead(200, { 'content-type': 'application/vnd.amazon.eventstream' });
    res.end(exceptionFrame('throttlingException', { message: 'Rate exceeded' }));
    return;
  }
  if (input.name === 'executeCode' && input.arguments?.language && input.arguments.language !== 'python')
    return sendError(res, 'rest', 400, 'ValidationException', 'This local service runs python only', { reason: 'FieldValidationFailed', fieldList: [] });
  await handleInvoke(res, session, input);
}

function control(req, res, body) {
  const url = new URL(req.url, 'http://local');
  if (url.pathname === '/__control/faults' && req.method === 'POST') {
    Object.assign(faults, JSON.parse(body.toString('utf8') || '{}'));
    return sendJson(res, 200, faults);
  }
  if (url.pathname === '/__control/log') return sendJson(res, 200, log);
  if (url.pathname === '/__control/stats') return sendJson(res, 200, stats);
  if (url.pathname === '/__control/sessions') return sendJson(res, 200, [...sessions.keys()]);
  if (url.pathname === '/__control/reset' && req.method === 'POST') {
    log.length = 0;
    for (const k of Object.keys(faults)) faults[k] = 0;
    for (const h of hung) h.socket?.destroy();
    return sendJson(res, 200, {});
  }
  return sendJson(res, 404, { message: 'no such control' });
}

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const body = Buffer.concat(chunks);
    const date = new Date(Date.now() + faults.clockSkewSeconds * 1000).toUTCString();
    res.sendDate = false;
    res.setHeader('date', date);
    if (req.url.startsWith('/__control/')) return control(req, res, body);
    handle(req, res, body).catch((e) => {
      if (!res.headersSent) sendError(res, 'rest', 500, 'InternalServerException', String(e?.message ?? e));
      else res.destroy();
    });
  });
});
server.keepAliveTimeout = 5000;
server.on('connection', () => {
  stats.connections += 1;
});

const port = Number(process.env.PORT || 0);
server.listen(port, '127.0.0.1', () => {
  if (process.env.LOCAL_AWS_ANNOUNCE) process.stdout.write(`listening ${server.address().port}\n`);
});
for (const sig of ['SIGTERM', 'SIGINT']) process.on(sig, () => { stopAll(); process.exit(0); });
process.on('exit', stopAll);
