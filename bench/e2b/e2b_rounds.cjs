// The official E2B JavaScript SDKs doing what vemo_e2b_bench times with this library's wire client:
// N sequential runCode("print(1)") calls, then N round trips of a 1 KiB file (write, read back).
// Prints one JSON line: {"execute_ms": total, "files_ms": total}.
//
//   node e2b_rounds.cjs <peers dir> <rounds>
// with E2B_API_KEY, E2B_API_URL, E2B_SANDBOX_URL (and NODE_EXTRA_CA_CERTS for a test CA) set.
const path = require('node:path');
const { performance } = require('node:perf_hooks');

const [peers, roundsArg] = process.argv.slice(2);
const rounds = Number(roundsArg ?? 50);
const { Sandbox } = require(path.join(peers, 'node_modules', '@e2b', 'code-interpreter'));

(async () => {
  const sandbox = await Sandbox.create();
  await sandbox.runCode('print(0)'); // the interpreter starts on the first run: not timed
  let started = performance.now();
  for (let i = 0; i < rounds; i++) {
    const execution = await sandbox.runCode('print(1)');
    if (execution.logs.stdout[0] !== '1\n') throw new Error('unexpected output');
  }
  const executeMs = performance.now() - started;
  const data = new Uint8Array(1024).map((_, i) => i % 251);
  started = performance.now();
  for (let i = 0; i < rounds; i++) {
    await sandbox.files.write('/home/user/round.bin', data);
    const back = await sandbox.files.read('/home/user/round.bin', { format: 'bytes' });
    if (back.length !== data.length) throw new Error('unexpected file size');
  }
  const filesMs = performance.now() - started;
  await sandbox.kill();
  console.log(JSON.stringify({ execute_ms: executeMs, files_ms: filesMs }));
})().catch((error) => {
  console.error(error?.stack ?? String(error));
  process.exit(1);
});
