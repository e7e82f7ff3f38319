// Runs the official AWS JavaScript SDK clients against the local AWS at $LOCAL_AWS_URL and
// checks that every answer is what the real services give. Exit status 0 when all checks pass.
import {
  BedrockAgentCoreClient,
  StartCodeInterpreterSessionCommand,
  InvokeCodeInterpreterCommand,
  StopCodeInterpreterSessionCommand,
} from '@aws-sdk/client-bedrock-agentcore';
import { ECRClient, GetAuthorizationTokenCommand } from '@aws-sdk/client-ecr';
import assert from 'node:assert/strict';
import { TEST_CREDENTIALS } from './credentials.mjs';

const base = process.env.LOCAL_AWS_URL;
if (!base) throw new Error('LOCAL_AWS_URL is not set');
const ID = 'aws.codeinterpreter.v1';
const options = (credentials = TEST_CREDENTIALS) => ({ region: 'us-east-1', endpoint: base, credentials });
const agentcore = new BedrockAgentCoreClient(options());
const ecr = new ECRClient(options());

const control = async (route, body) => {
  const r = await fetch(`${base}/__control/${route}`, body === undefined ? {} : { method: 'POST', body: JSON.stringify(body) });
  return r.json();
};
const faults = (f) => control('faults', f);
const reset = () => control('reset', {});

async function invoke(sessionId, name, args) {
  const out = await agentcore.send(new InvokeCodeInterpreterCommand({ codeInterpreterIdentifier: ID, sessionId, name, arguments: args }));
  const events = [];
  for await (const e of out.stream) events.push(e);
  return { out, events };
}

const checks = [];
const check = (name, fn) => checks.push([name, fn]);
let sessionId;

check('start a session', async () => {
  const r = await agentcore.send(new StartCodeInterpreterSessionCommand({ codeInterpreterIdentifier: ID, name: 'sdk-check', sessionTimeoutSeconds: 900 }));
  assert.match(r.sessionId, /^[0-9A-Z]{1,40}$/);
  assert.ok(r.createdAt instanceof Date && !Number.isNaN(r.createdAt.getTime()));
  assert.equal(r.codeInterpreterIdentifier, ID);
  assert.ok(r.$metadata.requestId);
  sessionId = r.sessionId;
});

check('code output streams over several result events', async () => {
  const { out, events } = await invoke(sessionId, 'executeCode', {
    language: 'python', code: 'import time\nfor i in range(3):\n    print(i, flush=True)\n    time.sleep(0.3)\n',
  });
  assert.equal(out.sessionId, sessionId);
  assert.ok(events.length >= 2, `only ${events.length} events`);
  const last = events.at(-1).result;
  assert.equal(last.structuredContent.stdout, '0\n1\n2\n');
  assert.equal(last.isError, false);
  assert.equal(last.structuredContent.exitCode, 0);
});

check('the python process persists within a session', async () => {
  await invoke(sessionId, 'executeCode', { language: 'python', code: 'x = 41' });
  const { events } = await invoke(sessionId, 'executeCode', { language: 'python', code: 'print(x + 1)' });
  assert.equal(events.at(-1).result.structuredContent.stdout, '42\n');
});

check('a failing run is flagged, with the traceback on stderr', async () => {
  const { events } = await invoke(sessionId, 'executeCode', { language: 'python', code: '1/0' });
  const last = events.at(-1).result;
  assert.equal(last.isError, true);
  assert.match(last.structuredContent.stderr, /ZeroDivisionError/);
});

check('files round-trip, binary as blobs', async () => {
  const bytes = new Uint8Array([0, 1, 2, 255]);
  const w = await invoke(sessionId, 'writeFiles', { content: [{ path: 'a.txt', text: 'hé' }, { path: 'd/b.bin', blob: bytes }] });
  assert.equal(w.events.at(-1).result.isError, false);
  const r = await invoke(sessionId, 'readFiles', { paths: ['a.txt', 'd/b.bin'] });
  const [a, b] = r.events.at(-1).result.content;
  assert.equal(a.resource.text, 'hé');
  assert.deepEqual(Array.from(b.resource.blob), [0, 1, 2, 255]);
  const c = await invoke(sessionId, 'executeCommand', { command: 'wc -c < d/b.bin' });
  assert.equal(c.events.at(-1).result.structuredContent.stdout.trim(), '4');
});

check('throttling is retried with fresh signatures', async () => {
  await reset();
  await faults({ throttle: 2 });
  const { events, out } = await invoke(sessionId, 'executeCode', { language: 'python', code: 'print("ok")' });
  assert.equal(events.at(-1).result.structuredContent.stdout, 'ok\n');
  assert.equal(out.$metadata.attempts, 3);
  const log = await control('log');
  assert.equal(log.length, 3);
  assert.ok(log.every((e) => e.signatureValid));
  assert.deepEqual(log.map((e) => e.attempt), ['attempt=1; max=3', 'attempt=2; max=3', 'attempt=3; max=3']);
  assert.equal(new Set(log.map((e) => e.invocationId)).size, 1);
});

check('server errors are retried', async () => {
  await faults({ serverError: 2 });
  const r = await agentcore.send(new StartCodeInterpreterSessionCommand({ codeInterpreterIdentifier: ID }));
  assert.equal(r.$metadata.attempts, 3);
  await agentcore.send(new StopCodeInterpreterSessionCommand({ codeInterpreterIdentifier: ID, sessionId: r.sessionId }));
});

check('a first-message throttling exception is retried', async () => {
  await faults({ streamThrottle: 1 });
  const { events } = await invoke(sessionId, 'executeCode', { language: 'python', code: 'print(1)' });
  assert.equal(events.at(-1).result.structuredContent.stdout, '1\n');
});

check('a corrupted checksum fails the iteration', async () => {
  await faults({ corruptCrc: 1 });
  await assert.rejects(invoke(sessionId, 'executeCode', { language: 'python', code: 'import time\nprint(1, flush=True)\ntime.sleep(0.3)\nprint(2)' }),
    /checksum/i);
});

check('a stream cut mid-frame fails the iteration', async () => {
  await faults({ cutMidFrame: 1 });
  await assert.rejects(invoke(sessionId, 'executeCode', { language: 'python', code: 'import time\nprint(1, flush=True)\ntime.sleep(0.3)\nprint(2)' }));
});

check('validation errors carry their reason and field list', async () => {
  await assert.rejects(
    agentcore.send(new StartCodeInterpreterSessionCommand({ codeInterpreterIdentifier: ID, sessionTimeoutSeconds: 999999 })),
    (e) => e.name === 'ValidationException' && e.reason === 'FieldValidationFailed' && e.fieldList[0].name === 'sessionTimeoutSeconds' && e.$metadata.httpStatusCode === 400,
  );
});

check('a wrong secret is refused with the signature error', async () => {
  const wrong = new BedrockAgentCoreClient(options({ ...TEST_CREDENTIALS, secretAccessKey: 'not-the-secret' }));
  await assert.rejects(wrong.send(new StartCodeInterpreterSessionCommand({ codeInterpreterIdentifier: ID })),
    (e) => e.name === 'InvalidSignatureException' && e.$metadata.httpStatusCode === 403 && e.$fault === 'client');
});

check('stop, then the session is gone', async () => {
  const r = await agentcore.send(new StopCodeInterpreterSessionCommand({ codeInterpreterIdentifier: ID, sessionId }));
  assert.equal(r.sessionId, sessionId);
  assert.ok(r.lastUpdatedAt instanceof Date);
  await assert.rejects(invoke(sessionId, 'executeCode', { language: 'python', code: '1' }),
    (e) => e.name === 'ResourceNotFoundException' && e.$metadata.httpStatusCode === 404);
});

check('ECR authorization token', async () => {
  const r = await ecr.send(new GetAuthorizationTokenCommand({}));
  const [d] = r.authorizationData;
  assert.equal(Buffer.from(d.authorizationToken, 'base64').toString(), 'AWS:local-password-123456789012');
  assert.ok(d.expiresAt instanceof Date && d.expiresAt.getTime() > Date.now());
  assert.match(d.proxyEndpoint, /^https:\/\/123456789012\.dkr\.ecr\./);
  await assert.rejects(ecr.send(new GetAuthorizationTokenCommand({ registryIds: ['nope'] })), (e) => e.name === 'InvalidParameterException');
});

let failed = 0;
for (const [name, fn] of checks) {
  try {
    await fn();
    process.stdout.write(`ok   ${name}\n`);
  } catch (e) {
    failed += 1;
    process.stdout.write(`FAIL ${name}: ${e?.stack ?? e}\n`);
  }
}
const left = await control('sessions');
if (left.length > 1) {
  failed += 1;
  process.stdout.write(`FAIL sessions left behind: ${left.length}\n`);
}
process.exit(failed ? 1 : 0);
