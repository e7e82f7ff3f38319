// The official E2B JavaScript SDKs doing what vemo_e2b_bench times with this library's wire client:
// N sequential runCode("print(1)") calls, N sequential commands.run("echo 1") calls, then N round
// trips of a 1 KiB file (write, read back), all in one sandbox. Prints one JSON line: per phase its
// total time and the TCP connections the service accepted meanwhile, e.g.
// {"execute": {"ms": total, "connections": n}, "command": {...}, "files": {...}}.
//
//   node e2b_rounds.cjs <peers dir> <rounds>
// with E2B_API_KEY, E2B_API_URL, E2B_SANDBOX_URL (and NODE_EXTRA_CA_CERTS for a test CA) set.
const https = require('node:https');
const path = require('node:path');
const { performance } = require('node:perf_hooks');

const [peers, roundsArg] = process.argv.slice(2);
const rounds = Number(roundsArg ?? 50);
const { Sandbox } = require(path.join(peers, 'node_modules', '@e2b', 'code-interpreter'));

// The service's connection count, asked on a connection of its own (counted, and taken off below).
const connections = () =>
  new Promise((resolve, reject) => {
    https
      .get(`${process.env.E2B_API_URL}/_stats`, { agent: false }, (res) => {
        let text = '';
        res.setEncoding('utf8');
        res.on('data', (piece) => (text += piece));
        res.on('end', () => resolve(JSON.parse(text).connections));
      })
      .on('error', reject);
  });

async function phase(body) {
  const before = await connections();
  const started = performance.now();
  for (let i = 0; i < rounds; i++) await body();
  const ms = performance.now() - started;
  return { ms, connections: (await connections()) - before - 1 };
}

(async () => {
  const sandbox = await Sandbox.create();
  await sandbox.runCode('print(0)'); // the interpreter starts on the first run: not timed
  await sandbox.commands.run('true'); // as the client's first command: not timed
  const execute = await phase(async () => {
    const execution = await sandbox.runCode('print(1)');
    if (execution.logs.stdout[0] !== '1\n') throw new Error('unexpected output');
  });
  const command = await phase(async () => {
    const result = await sandbox.commands.run('echo 1');
    if (result.stdout !== '1\n' || result.exitCode !== 0) throw new Error('unexpected command result');
  });
  const data = new Uint8Array(1024).map((_, i) => i % 251);
  const files = await phase(async () => {
    await sandbox.files.write('/home/user/round.bin', data);
    const back = await sandbox.files.read('/home/user/round.bin', { format: 'bytes' });
    if (back.length !== data.length) throw new Error('unexpected file size');
  });
  await sandbox.kill();
  console.log(JSON.stringify({ execute, command, files }));
})().catch((error) => {
  console.error(error?.stack ?? String(error));
  process.exit(1);
});
