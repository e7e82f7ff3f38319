// Drives the official E2B JavaScript SDKs against a local service (E2B_API_URL and E2B_SANDBOX_URL
// point at it) through sandbox, command, file, code and template calls, and checks each answer.
// Prints one line per passed check and "ALL OK" at the end; exits non-zero at the first failure.
const assert = require('node:assert/strict');
const { Sandbox: BaseSandbox, Template, CommandExitError, NotFoundError } = require('e2b');
const { Sandbox } = require('@e2b/code-interpreter');

const ok = (name) => console.log(`ok ${name}`);

// Arms a fault of the local service (see server.mjs).
async function fault(spec) {
  const res = await fetch(`${process.env.E2B_API_URL}/_faults`, { method: 'POST', body: JSON.stringify(spec) });
  assert.equal(res.status, 200);
}

async function sandboxFlow() {
  const sandbox = await Sandbox.create({ timeoutMs: 120_500, metadata: { user: 'u1' }, envs: { A: '1' } });
  assert.match(sandbox.sandboxId, /^sbx/);
  ok('create');

  const hello = await sandbox.commands.run('echo hello; echo warn >&2; echo $A $B', { envs: { B: '2' } });
  assert.equal(hello.exitCode, 0);
  assert.equal(hello.stdout, 'hello\n1 2\n');
  assert.equal(hello.stderr, 'warn\n');
  await assert.rejects(sandbox.commands.run('echo out; exit 3'), (e) => {
    assert.ok(e instanceof CommandExitError);
    assert.equal(e.exitCode, 3);
    assert.equal(e.stdout, 'out\n');
    return true;
  });
  ok('commands.run');

  const single = await sandbox.files.write('/home/user/a.bin', new Uint8Array([0, 1, 2, 255]));
  assert.equal(single.path, '/home/user/a.bin');
  assert.equal(single.name, 'a.bin');
  const many = await sandbox.files.write([
    { path: '/home/user/b.txt', data: 'B' },
    { path: 'rel/c.txt', data: 'C' },
  ]);
  assert.equal(many.length, 2);
  assert.deepEqual(Array.from(await sandbox.files.read('/home/user/a.bin', { format: 'bytes' })), [0, 1, 2, 255]);
  assert.equal(await sandbox.files.read('rel/c.txt'), 'C');
  await assert.rejects(sandbox.files.read('/missing'), (e) => e instanceof NotFoundError);
  const cat = await sandbox.commands.run('cat b.txt rel/c.txt');
  assert.equal(cat.stdout, 'BC');
  ok('files');

  const download = await sandbox.downloadUrl('/home/user/b.txt');
  assert.match(download, /signature=v1_/);
  const fetched = await fetch(download);
  assert.equal(fetched.status, 200);
  assert.equal(await fetched.text(), 'B');
  const upload = await sandbox.uploadUrl('/home/user/up.txt');
  const form = new FormData();
  form.append('file', new Blob(['uploaded']), '/home/user/up.txt');
  const posted = await fetch(upload, { method: 'POST', body: form });
  assert.equal(posted.status, 200);
  assert.equal(await sandbox.files.read('/home/user/up.txt'), 'uploaded');
  ok('downloadUrl/uploadUrl');

  const stdout = [];
  const first = await sandbox.runCode('x = 20\nprint("hi")\nx + 1', { onStdout: (m) => stdout.push(m.line) });
  assert.deepEqual(first.logs.stdout, ['hi\n']);
  assert.deepEqual(stdout, ['hi\n']);
  assert.equal(first.text, '21');
  const second = await sandbox.runCode('print(x * 2)\n1/0');
  assert.deepEqual(second.logs.stdout, ['40\n']);
  assert.equal(second.error.name, 'ZeroDivisionError');
  assert.equal(second.error.value, 'division by zero');
  assert.match(second.error.traceback, /ZeroDivisionError/);
  ok('runCode');

  await sandbox.setTimeout(30_000);
  const info = await sandbox.getInfo();
  assert.equal(info.sandboxId, sandbox.sandboxId);
  assert.deepEqual(info.metadata, { user: 'u1' });
  ok('setTimeout/getInfo');

  assert.equal(await sandbox.kill(), true);
  assert.equal(await BaseSandbox.kill(sandbox.sandboxId), false);
  ok('kill');
}

async function templateFlow() {
  const logs = [];
  const definition = Template()
    .fromImage('python:3.12')
    .runCmd('echo hi')
    .setEnvs({ X: '1' })
    .setWorkdir('/app')
    .setStartCmd('python -m http.server', 'sleep 1');
  const built = await Template.build(definition, 'local-check:v1', {
    cpuCount: 1,
    memoryMB: 1024,
    onBuildLogs: (entry) => logs.push(entry.message),
  });
  assert.equal(built.name, 'local-check:v1');
  assert.ok(logs.some((m) => m.includes('echo hi')), 'the build logs name the RUN step');
  ok('Template.build');

  assert.equal(await Template.exists('local-check'), true);
  assert.equal(await Template.exists('no-such-template'), false);
  ok('Template.exists');

  const assigned = await Template.assignTags('local-check:v1', ['stable']);
  assert.deepEqual(assigned.tags, ['stable']);
  let tags = (await Template.getTags('local-check')).map((t) => t.tag).sort();
  assert.deepEqual(tags, ['stable', 'v1']);
  await Template.removeTags('local-check', ['stable']);
  tags = (await Template.getTags('local-check')).map((t) => t.tag);
  assert.deepEqual(tags, ['v1']);
  ok('tags');
}

// A daemon older than 0.4.0 refuses calls that name no user; the SDK names the default one.
async function oldDaemonFlow() {
  await fault({ route: 'create', kind: 'envd', version: '0.3.9' });
  const sandbox = await Sandbox.create();
  assert.equal((await sandbox.commands.run('echo old')).stdout, 'old\n');
  await sandbox.files.write('/home/user/o.txt', 'O');
  await sandbox.files.write([{ path: 'p.txt', data: 'P' }, { path: 'q.txt', data: 'Q' }]);
  assert.equal(await sandbox.files.read('/home/user/o.txt'), 'O');
  const download = await sandbox.downloadUrl('/home/user/p.txt');
  assert.match(download, /username=user/);
  assert.equal(await (await fetch(download)).text(), 'P');
  await sandbox.kill();
  ok('envd before 0.4.0');
}

// Output in base64 without padding, in the URL-safe alphabet: the SDK's decoder reads it.
async function rawBase64Flow() {
  const sandbox = await Sandbox.create();
  await fault({ route: 'start', kind: 'rawurl' });
  // "hi?hi" travels as "aGk_aGk".
  assert.equal((await sandbox.commands.run("printf 'hi?hi'")).stdout, 'hi?hi');
  await sandbox.kill();
  ok('unpadded base64 output');
}

// Templates from a Dockerfile: the service's check of the step list accepts what the SDK builds.
async function dockerfileFlow() {
  for (const c of require('./dockerfile_steps.json')) {
    await fault({ route: 'template_start', kind: 'expect_steps', steps: c.steps, fromImage: c.fromImage });
    await Template.build(Template().fromDockerfile(c.dockerfile), 'dockerfile-check');
  }
  ok('Template.fromDockerfile');
}

(async () => {
  await sandboxFlow();
  await oldDaemonFlow();
  await rawBase64Flow();
  await dockerfileFlow();
  await templateFlow();
  console.log('ALL OK');
})().catch((error) => {
  console.error(`FAILED: ${error?.stack ?? error}`);
  process.exit(1);
});
