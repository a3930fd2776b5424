// Two devices of one hall through kivora-cloud: two `kivora-billiard serve`
// processes, each with its own configuration folder, driven over their bridge
// WebSocket. Device B reaches the service through a loopback relay the test
// can cut, so B alone goes offline while A stays connected.
//
//   KIVORA_CLOUD=build/asan/server/kivora-cloud KIVORA_BIN=build/asan/host/kivora-billiard \
//     node --test tests/cloud/
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { once } from "node:events";
import { createRequire } from "node:module";
import { createConnection, createServer } from "node:net";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { execFileSync } from "node:child_process";
import { startCloud, startServe } from "../e2e/harness.mjs";

const root = join(dirname(fileURLToPath(import.meta.url)), "..", "..");
const require = createRequire(join(root, "tests/peers/node/package.json"));
const WebSocket = require("ws");

const WAIT_MS = 30_000;
const ACCOUNT = { name: "Owner", businessName: "Cue Club", email: "owner@cue.test", password: "correct horse battery" };

/** A TCP relay on loopback to the service; `cut()` drops every connection and refuses new ones. */
async function startRelay(target) {
  const [host, port] = target.split(":");
  const sockets = new Set();
  let open = true;
  const server = createServer((client) => {
    if (!open) return client.destroy();
    const upstream = createConnection({ host, port: Number(port) });
    for (const s of [client, upstream]) {
      sockets.add(s);
      s.on("close", () => sockets.delete(s));
      s.on("error", () => {});
    }
    client.pipe(upstream).pipe(client);
    client.on("close", () => upstream.destroy());
    upstream.on("close", () => client.destroy());
  });
  server.listen(0, "127.0.0.1");
  await once(server, "listening");
  return {
    address: `127.0.0.1:${server.address().port}`,
    cut() {
      open = false;
      for (const s of sockets) s.destroy();
    },
    restore() {
      open = true;
    },
    close: () => new Promise((r) => server.close(r)),
  };
}

/** One device: serve with its own configuration folder, and a bridge client that keeps the last events. */
async function startDevice(serviceAddress) {
  const serve = await startServe({ signedIn: false, server: `http://${serviceAddress}/api/v1` });
  const url = new URL(serve.url);
  const ws = new WebSocket(`ws://${url.host}/bridge?token=${url.searchParams.get("token")}`);
  await once(ws, "open");
  const pending = new Map();
  const waiters = new Set();
  const state = { app: null, floor: null };
  let nextId = 1;
  ws.on("message", (data) => {
    const msg = JSON.parse(String(data));
    if (msg.event) {
      state[msg.event] = msg.data;
      for (const w of waiters) w();
      return;
    }
    const p = pending.get(msg.id);
    if (!p) return;
    pending.delete(msg.id);
    if (msg.ok) p.resolve(msg.result);
    else p.reject(new Error(msg.error));
  });
  const device = {
    serve,
    state,
    call(cmd, args = {}) {
      const id = nextId++;
      ws.send(JSON.stringify({ id, cmd, args }));
      return new Promise((resolve, reject) => pending.set(id, { resolve, reject }));
    },
    /** Resolves with the first truthy value of `probe(state)`, re-checked on every event. */
    until(probe, what, ms = WAIT_MS) {
      return new Promise((resolve, reject) => {
        const check = () => {
          let value;
          try {
            value = probe(state);
          } catch {
            value = undefined;
          }
          if (value) {
            clearTimeout(timer);
            waiters.delete(check);
            resolve(value);
          }
        };
        const timer = setTimeout(() => {
          waiters.delete(check);
          reject(new Error(`timed out waiting for ${what}\napp: ${JSON.stringify(state.app)}\n${serve.log()}`));
        }, ms);
        waiters.add(check);
        check();
      });
    },
    table: (name) => state.floor?.tables?.find((t) => t.name === name),
    async stop() {
      ws.close();
      return serve.stop();
    },
  };
  device.state.app = await device.call("app.hello");
  return device;
}

const signedIn = (s) => s.app?.auth?.isAuthenticated && s.app.auth.ready;
const online = (s) => s.app?.sync?.status === "online";

describe("two devices of one hall through kivora-cloud", { timeout: 240_000 }, () => {
  let cloud;
  let relay;
  let a;
  let b;
  before(async () => {
    cloud = await startCloud();
    relay = await startRelay(cloud.address);
    a = await startDevice(cloud.address);
    b = await startDevice(relay.address);
  });
  after(async () => {
    if (process.env.KIVORA_DEBUG) console.error(b?.serve.log());
    const reports = [...((await a?.stop()) ?? []), ...((await b?.stop()) ?? [])];
    await relay?.close();
    reports.push(...((await cloud?.stop()) ?? []));
    assert.deepEqual(reports, []);
  });

  it("registers the hall on A and signs B in to it", async () => {
    assert.deepEqual(await a.call("auth.register", ACCOUNT), { verificationRequired: false });
    await a.until(signedIn, "A signed in");
    await b.call("auth.login", { email: ACCOUNT.email, password: ACCOUNT.password });
    await b.until(signedIn, "B signed in");
    assert.equal(b.state.app.auth.business.id, a.state.app.auth.business.id);
    assert.equal(b.state.app.auth.business.name, ACCOUNT.businessName);
    await a.call("floor.show");
    await b.call("floor.show");
    await a.until(online, "A's live channel");
    await b.until(online, "B's live channel");
  });

  it("a table created and a session started on A appear on B through the live channel", async () => {
    await a.call("floor.createTable", { name: "Table 1", type: "pool" });
    const table = await a.until(() => a.table("Table 1"), "Table 1 on A");
    await a.call("floor.startSession", { tableId: table.id, tariffId: null, scheduledEndAt: null, isUnlimited: true });
    const started = await a.until(() => a.table("Table 1")?.activeSession, "the session on A");

    const seen = await b.until(() => b.table("Table 1")?.activeSession && b.table("Table 1"), "Table 1 playing on B");
    assert.equal(seen.id, table.id);
    assert.equal(seen.type, "pool");
    assert.equal(seen.activeSession.id, started.id);
    assert.equal(seen.activeSession.isUnlimited, true);
    // B was on the live channel throughout: no poll or sign-in brought these.
    assert.equal(b.state.app.sync.status, "online");
  });

  it("B's changes made offline reach A once B is back", async () => {
    relay.cut();
    await b.until((s) => s.app.sync.status !== "online", "B offline");
    const table1 = b.table("Table 1");
    await b.call("floor.createTable", { name: "Table 2", type: "snooker" });
    await b.call("floor.updateTable", { tableId: table1.id, patch: { name: "Table 1 window" } });
    await b.until(() => b.table("Table 2") && b.table("Table 1 window"), "B's own changes on B");
    await b.until((s) => s.app.sync.pendingCount >= 2, "B's changes queued");
    assert.equal(a.table("Table 2"), undefined);

    relay.restore();
    await a.until(() => a.table("Table 2") && a.table("Table 1 window"), "B's changes on A");
    assert.equal(a.table("Table 2").id, b.table("Table 2").id);
    assert.ok(a.table("Table 1 window").activeSession, "the renamed table still plays");
    await b.until((s) => s.app.sync.pendingCount === 0 && online(s), "B's queue emptied");
  });

  it("a row deleted on the service while B is offline is gone from B by reconciliation at its next sign-in", async () => {
    // The deletion is made in the service's own store (an operator's clean-up), so no operation
    // carries it and no pull can bring it: only the check against the service's ids can.
    const doomed = b.table("Table 2");
    relay.cut();
    await b.until((s) => s.app.sync.status !== "online", "B offline");
    const db = join(cloud.dataDir, "kivora-cloud.db");
    execFileSync("sqlite3", [db, `DELETE FROM entity_rows WHERE entity = 'billiard_tables' AND entity_id = '${doomed.id}'`]);
    relay.restore();
    await b.until((s) => s.app.sync.pendingCount === 0 && online(s), "B back online");
    assert.ok(b.table("Table 2"), "no pull removes it");

    // Play runs on the hall: signing out answers the device's question about it.
    await b.call("auth.signOut", { playingConfirmed: true });
    await b.until((s) => !s.app.auth.isAuthenticated, "B signed out");
    await b.call("auth.login", { email: ACCOUNT.email, password: ACCOUNT.password });
    await b.until(signedIn, "B signed in again");
    await b.call("floor.show");
    await b.until(() => b.state.floor?.tables?.length && !b.table("Table 2"), "Table 2 gone from B");
    assert.match(b.serve.log(), /\[reconcile\] removed orphaned local rows: .*"billiard_tables"/);
    assert.deepEqual(
      b.state.floor.tables.map((t) => t.name),
      ["Table 1 window"],
    );
  });

  // An operation the service took while B was cut off reaches B on its return: B's own push keeps
  // its cursor (the service sees it has not seen A's change), and rejoining the channel pulls.
  it("A's change made while B is offline reaches B once B is back", async () => {
    relay.cut();
    await b.until((s) => s.app.sync.status !== "online", "B offline");
    await a.call("floor.createTable", { name: "From A", type: "pool" });
    await a.until((s) => a.table("From A") && s.app.sync.pendingCount === 0, "A's table pushed");
    await b.call("floor.createTable", { name: "From B", type: "carom" });
    relay.restore();
    await a.until(() => a.table("From B"), "B's table on A");
    await b.until((s) => s.app.sync.pendingCount === 0 && online(s), "B back");
    await b.until(() => b.table("From A"), "A's table on B", 15_000);
  });
});
