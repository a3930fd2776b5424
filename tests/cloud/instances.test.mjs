// Two kivora-cloud instances on one PostgreSQL database, as behind a load
// balancer: four devices of one hall push 1,000 operations each, every device
// spreading its pushes over both instances at once, while each listens with
// the stock socket.io-client on one of them. Every operation is kept once,
// versions run 1…4000 with no gap or repeat, and every device hears every
// other device's operations whichever instance it is connected to.
//
// Needs KIVORA_TEST_PG (tests/cloud/run.sh starts a throw-away server).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { createRequire } from "node:module";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import { once } from "node:events";
import { startCloud } from "../e2e/harness.mjs";

const root = join(dirname(fileURLToPath(import.meta.url)), "..", "..");
const require = createRequire(join(root, "tests/peers/node/package.json"));
const { io } = require("socket.io-client");

const server = process.env.KIVORA_TEST_PG;
const DEVICES = 4;
const OPS_PER_DEVICE = 1000;
const OPS_PER_PUSH = 50;

let dataDir;
let database;
const instances = [];

function psql(command) {
  execFileSync("psql", [server, "-v", "ON_ERROR_STOP=1", "-q", "-c", command], { stdio: ["ignore", "ignore", "inherit"] });
}

before(async () => {
  if (!server) return;
  dataDir = mkdtempSync(join(tmpdir(), "kivora-cloud-instances-"));
  database = `kivora_instances_${process.pid}`;
  psql(`CREATE DATABASE ${database}`);
  const uri = server.replace(/\/[^/?]*(\?|$)/, `/${database}$1`);
  // One after the other: the second takes the signing key the first made.
  for (let i = 0; i < 2; ++i) {
    const cloud = await startCloud({ args: ["--database", uri], dataDir: join(dataDir, "data") });
    instances.push({ cloud, base: `http://${cloud.address}` });
  }
});

after(async () => {
  const reports = [];
  for (const { cloud } of instances) reports.push(...(await cloud.stop()));
  if (database) psql(`DROP DATABASE IF EXISTS ${database} WITH (FORCE)`);
  if (dataDir) rmSync(dataDir, { recursive: true, force: true });
  assert.deepEqual(reports, []);
});

async function call(base, method, path, body, token) {
  const headers = { "Content-Type": "application/json" };
  if (token) headers.Authorization = `Bearer ${token}`;
  const res = await fetch(`${base}/api/v1${path}`, { method, headers, body: body && JSON.stringify(body) });
  return { status: res.status, body: await res.json() };
}

function tableOp(hall, device, n) {
  const id = `t-${device}-${n}`;
  return {
    entity: "billiard_tables", entityId: id, operation: "upsert",
    payload: { id, business_id: hall.business.id, name: `Table ${n} of device ${device}` },
    clientTs: "2026-12-13T10:00:00.000Z", opId: `op-${device}-${n}`,
  };
}

test("two instances on one database: every op once, versions without gap, updates reach every device",
  { skip: !server && "KIVORA_TEST_PG is not set (tests/cloud/run.sh starts a server)" }, async () => {
    const [a, b] = instances;
    const registered = await call(a.base, "POST", "/auth/register", {
      name: "Owner", email: "chain@example.test", password: "correct horse", businessName: "Chain",
      currency: "KZT", businessType: "billiard",
    });
    assert.equal(registered.status, 201, JSON.stringify(registered.body));
    const hall = registered.body;

    // Each device signs in on one instance and listens there: two on each.
    const devices = [];
    for (let d = 0; d < DEVICES; d++) {
      const home = instances[d % 2];
      const login = await call(home.base, "POST", "/auth/login", { email: "chain@example.test", password: "correct horse" });
      assert.equal(login.status, 200);
      const socket = io(`${home.base}/sync`, { path: "/socket.io/", transports: ["websocket"], reconnection: false });
      await once(socket, "connect");
      assert.deepEqual(await socket.timeout(5000).emitWithAck("join_business", { token: login.body.accessToken }),
        { ok: true });
      const heard = new Set();
      const order = [];
      const expected = (DEVICES - 1) * OPS_PER_DEVICE;
      let done;
      const allHeard = new Promise((resolve) => (done = resolve));
      socket.on("sync:update", (update) => {
        order.push([Number(update.currentVersion), update.operations.length]);
        if (update.senderDeviceId === `device-${d}`) return;
        for (const op of update.operations) heard.add(op.opId);
        if (heard.size >= expected) done();
      });
      devices.push({ token: login.body.accessToken, socket, heard, order, allHeard });
    }

    try {
      // All four push at once, each alternating between the two instances.
      await Promise.all(devices.map(async (device, d) => {
        for (let start = 0, n = 0; start < OPS_PER_DEVICE; start += OPS_PER_PUSH, n++) {
          const operations = [];
          for (let i = start; i < start + OPS_PER_PUSH; i++) operations.push(tableOp(hall, d, i));
          const target = instances[(d + n) % 2];
          const r = await call(target.base, "POST", "/sync/push", { deviceId: `device-${d}`, operations }, device.token);
          assert.equal(r.status, 200, JSON.stringify(r.body));
          assert.ok(r.body.results.every((x) => x.status === "applied"));
        }
      }));

      // The log, read through the second instance: 1…4000, each operation once.
      const total = DEVICES * OPS_PER_DEVICE;
      const seen = new Set();
      let cursor = "0";
      let expectedVersion = 1;
      for (;;) {
        const page = await call(b.base, "GET", `/sync/pull?since_version=${cursor}`, undefined, devices[0].token);
        assert.equal(page.status, 200);
        for (const op of page.body.operations) {
          assert.equal(op.version, String(expectedVersion++), "versions run without gap or repeat");
          assert.ok(!seen.has(op.opId), `${op.opId} stored twice`);
          seen.add(op.opId);
        }
        cursor = page.body.currentVersion;
        if (page.body.operations.length < 500) break;
      }
      assert.equal(seen.size, total);
      assert.equal(cursor, String(total));

      // Every device heard the other three's 3,000 operations.
      const timeout = new Promise((_, reject) => setTimeout(() => reject(new Error("updates missing")), 30000).unref());
      await Promise.race([Promise.all(devices.map((x) => x.allHeard)), timeout]).catch((e) => {
        const counts = devices.map((x) => x.heard.size).join(", ");
        throw new Error(`${e.message}: heard ${counts} of ${(DEVICES - 1) * OPS_PER_DEVICE} each`);
      });
      for (const [d, device] of devices.entries()) {
        // In version order: each update continues where the one before ended
        // (the device applies them as they come, so the later write must come last).
        for (let i = 1; i < device.order.length; i++)
          assert.equal(device.order[i][0], device.order[i - 1][0] + device.order[i][1], `device ${d}: update ${i} out of order`);
        for (let other = 0; other < DEVICES; other++) {
          if (other === d) continue;
          for (let i = 0; i < OPS_PER_DEVICE; i++) assert.ok(device.heard.has(`op-${other}-${i}`));
        }
      }
    } finally {
      for (const { socket } of devices) socket.close();
    }
  });
