// Drives the official OpenSandbox JavaScript SDK against the local OpenSandbox and checks its
// answers: lifecycle, endpoints and readiness, commands, files, snapshots and error mapping.
// Exits 0 when every check passes. Usage: node sdk_check.mjs

import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";

import { Sandbox, SandboxApiException, SandboxManager, SandboxReadyTimeoutException } from "@alibaba-group/opensandbox";

import { startServer } from "./server.mjs";

process.env.OPENSANDBOX_DISABLE_METRICS = "1";

const API_KEY = "test-key-" + randomBytes(4).toString("hex");
const server = await startServer({ apiKey: API_KEY, pingMs: 500 });
const connectionConfig = { domain: `127.0.0.1:${server.port()}`, apiKey: API_KEY, protocol: "http", requestTimeoutSeconds: 60 };

async function control(path, body) {
  const r = await fetch(`${server.url()}/__control/${path}`, body === undefined ? {} : { method: "POST", body: JSON.stringify(body) });
  return r.headers.get("content-type")?.includes("json") ? r.json() : null;
}

async function step(name, fn) {
  try {
    await fn();
    process.stdout.write(`ok ${name}\n`);
  } catch (e) {
    process.stdout.write(`FAILED ${name}: ${e?.stack ?? e}\n`);
    process.exitCode = 1;
  }
}

let sandbox;
let manager;
try {
  await step("create waits for readiness and sends the documented body", async () => {
    sandbox = await Sandbox.create({
      connectionConfig,
      image: { uri: "python:3.12", auth: { username: "u", password: "p" } },
      resource: { cpu: "200m", memory: "1024Mi" },
      timeoutSeconds: 120,
      env: { A: "1" },
      metadata: { team: "x" },
      healthCheckPollingInterval: 20,
    });
    assert.match(sandbox.id, /^sbx-/);
    const log = await control("requests");
    const create = log.find((r) => r.method === "POST" && r.url === "/v1/sandboxes");
    assert.equal(create.headers["open-sandbox-api-key"], API_KEY);
    assert.ok(log.some((r) => r.url === `/v1/sandboxes/${sandbox.id}/endpoints/44772?use_server_proxy=false`));
    assert.ok(log.some((r) => r.url.endsWith("/ping") && r.headers["x-execd-access-token"]), "execd calls carry the endpoint headers");
  });

  await step("getInfo and renew", async () => {
    const info = await sandbox.getInfo();
    assert.equal(info.id, sandbox.id);
    assert.equal(info.status.state, "Running");
    assert.ok(info.createdAt instanceof Date && !isNaN(info.createdAt));
    assert.ok(info.expiresAt instanceof Date);
    const before = info.expiresAt.getTime();
    const renewed = await sandbox.renew(300);
    assert.ok(new Date(renewed.expiresAt).getTime() > before);
  });

  await step("commands: output, exit code, working directory and environment", async () => {
    await sandbox.files.createDirectories([{ path: "/workspace/d", mode: 755 }]);
    const run = await sandbox.commands.run("echo hi; echo warn 1>&2; pwd | grep -c /workspace/d; echo $B; exit 3", { workingDirectory: "/workspace/d", timeoutSeconds: 10, envs: { B: "2" } });
    assert.equal(run.exitCode, 3);
    assert.equal(run.logs.stdout.map((m) => m.text).join(""), "hi\n1\n2\n");
    assert.equal(run.logs.stderr.map((m) => m.text).join(""), "warn\n");
    assert.match(run.id, /^cmd-/);
    const ok = await sandbox.commands.run("true");
    assert.equal(ok.exitCode, 0);
  });

  await step("commands: interrupt stops a running command", async () => {
    let id;
    const started = new Promise((resolve) => {
      const running = sandbox.commands.run("echo go; sleep 30", {}, { onInit: (i) => { id = i.id; }, onStdout: () => resolve({ running }) });
    });
    const { running } = await started;
    await sandbox.commands.interrupt(id);
    const run = await running;
    assert.notEqual(run.exitCode, 0);
  });

  await step("files: write, read, range, missing file", async () => {
    const bytes = new Uint8Array([0, 1, 2, 255, 10, 13, 0]);
    await sandbox.files.writeFiles([{ path: "/workspace/d/a.bin", data: bytes, mode: 644 }, { path: "/workspace/d/t.txt", data: "héllo" }]);
    assert.deepEqual(await sandbox.files.readBytes("/workspace/d/a.bin"), bytes);
    assert.equal(await sandbox.files.readFile("/workspace/d/t.txt"), "héllo");
    assert.equal(await sandbox.files.readFile("/workspace/d/t.txt", { range: "bytes=1-2" }), "é");
    const run = await sandbox.commands.run("cat workspace/d/t.txt");
    assert.equal(run.logs.stdout.map((m) => m.text).join(""), "héllo");
    await assert.rejects(sandbox.files.readBytes("/workspace/none"), (e) => e instanceof SandboxApiException && e.statusCode === 404);
  });

  await step("snapshots: create, states, list with filters and pages, get, delete, restore", async () => {
    manager = SandboxManager.create({ connectionConfig });
    const name = "tmpl-" + randomBytes(3).toString("hex");
    const created = [];
    await control("snapshot_hold", { hold: true }); // "Creating" until the checks below are done
    for (let i = 0; i < 3; i++) created.push(await manager.createSnapshot(sandbox.id, { name }));
    assert.equal(created[0].status.state, "Creating");
    await assert.rejects(manager.deleteSnapshot(created[0].id), (e) => e instanceof SandboxApiException && e.statusCode === 409);
    await control("snapshot_hold", { hold: false });
    for (;;) {
      const s = await manager.getSnapshot(created[2].id);
      if (s.status.state === "Ready") break;
      await new Promise((r) => setTimeout(r, 50));
    }
    const page1 = await manager.listSnapshots({ name, states: ["Ready"], page: 1, pageSize: 2 });
    assert.equal(page1.items.length, 2);
    assert.equal(page1.pagination.hasNextPage, true);
    const page2 = await manager.listSnapshots({ name, states: ["Ready"], page: 2, pageSize: 2 });
    assert.equal(page2.items.length, 1);
    assert.equal(page2.pagination.hasNextPage, false);
    assert.deepEqual([...page1.items, ...page2.items].map((s) => s.id).sort(), created.map((s) => s.id).sort());
    assert.equal((await manager.listSnapshots({ name, states: ["Failed"] })).items.length, 0);

    const restored = await Sandbox.create({ connectionConfig, snapshotId: created[0].id, healthCheckPollingInterval: 20 });
    assert.equal((await restored.files.readFile("/workspace/d/t.txt")), "héllo");
    await restored.kill();
    await restored.close();
    for (const s of created) await manager.deleteSnapshot(s.id);
    await assert.rejects(manager.getSnapshot(created[0].id), (e) => e instanceof SandboxApiException && e.error.code === "SNAPSHOT::NOT_FOUND");
  });

  await step("errors: codes, status, request id, a wrong key, a server failure", async () => {
    await control("faults", [{ match: "GET /v1/sandboxes/", status: 500, code: "GENERAL::UNKNOWN_ERROR", message: "boom", times: 1 }]);
    await assert.rejects(sandbox.getInfo(), (e) => e instanceof SandboxApiException && e.statusCode === 500 && e.error.code === "GENERAL::UNKNOWN_ERROR" && e.message === "boom" && !!e.requestId);
    await control("faults", []);
    const other = SandboxManager.create({ connectionConfig: { ...connectionConfig, apiKey: "wrong" } });
    await assert.rejects(other.getSnapshot("x"), (e) => e instanceof SandboxApiException && e.statusCode === 401 && e.error.code === "INVALID_API_KEY");
    await other.close();
  });

  await step("readiness: a daemon that never answers gives the ready time-out and a cleanup delete", async () => {
    await control("faults", [{ match: "/ping", status: 503, code: "UNAVAILABLE", message: "down" }]);
    await assert.rejects(
      Sandbox.create({ connectionConfig, image: { uri: "python:3.12" }, readyTimeoutSeconds: 0.3, healthCheckPollingInterval: 50 }),
      (e) => e instanceof SandboxReadyTimeoutException,
    );
    await control("faults", []);
    const log = await control("requests");
    const last = log.filter((r) => r.method === "DELETE" && /^\/v1\/sandboxes\/sbx-/.test(r.url));
    assert.ok(last.length >= 1);
  });

  await step("kill ends the sandbox", async () => {
    await sandbox.kill();
    await assert.rejects(sandbox.getInfo(), (e) => e instanceof SandboxApiException && e.statusCode === 404);
    await sandbox.close();
  });
} finally {
  await manager?.close();
  await server.close();
}
