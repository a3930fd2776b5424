// The stock Node socket.io-client as a real peer of kivora-cloud's live
// channel: it joins its hall's room and hears "sync:update" after another
// device's push, and never another hall's.
//
//   KIVORA_CLOUD=build/asan/server/kivora-cloud node --test tests/cloud/
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { createRequire } from "node:module";
import { join, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import { once } from "node:events";
import { startCloud } from "../e2e/harness.mjs";

const root = join(dirname(fileURLToPath(import.meta.url)), "..", "..");
const require = createRequire(join(root, "tests/peers/node/package.json"));
const { io } = require("socket.io-client");

let cloud;
let base;

before(async () => {
  cloud = await startCloud({ args: ["--ping-interval", "500"] });
  base = `http://${cloud.address}`;
});

after(async () => {
  assert.deepEqual((await cloud?.stop()) ?? [], []);
});

async function call(path, body, token) {
  const headers = { "Content-Type": "application/json" };
  if (token) headers.Authorization = `Bearer ${token}`;
  const res = await fetch(`${base}/api/v1${path}`, { method: "POST", headers, body: JSON.stringify(body) });
  return { status: res.status, body: await res.json() };
}

async function registerHall(email) {
  const r = await call("/auth/register", {
    name: "Owner", email, password: "correct horse", businessName: "Hall", currency: "KZT", businessType: "billiard",
  });
  assert.equal(r.status, 201, JSON.stringify(r.body));
  return r.body;
}

function tableOp(hall, id) {
  return {
    entity: "billiard_tables", entityId: id, operation: "upsert",
    payload: { id, business_id: hall.business.id, name: `Table ${id}`, status: "idle" },
    clientTs: "2026-12-13T10:00:00.000Z", opId: `op-${id}`,
  };
}

// A socket joined to its hall's room; resolves once the join was acknowledged.
async function joined(token) {
  const socket = io(`${base}/sync`, { path: "/socket.io/", transports: ["websocket"], reconnection: false });
  await once(socket, "connect");
  const ack = await socket.timeout(5000).emitWithAck("join_business", { token });
  assert.deepEqual(ack, { ok: true });
  return socket;
}

function nextUpdate(socket) {
  return new Promise((resolve) => socket.once("sync:update", resolve));
}

test("a client hears another device's push, and only its own hall's", async () => {
  const hallA = await registerHall("a@example.test");
  const hallB = await registerHall("b@example.test");
  const listenerA = await joined(hallA.accessToken);
  const listenerB = await joined(hallB.accessToken);
  try {
    const heardByA = nextUpdate(listenerA);
    const heardByB = nextUpdate(listenerB);
    const pushed = await call("/sync/push", { deviceId: "device-2", operations: [tableOp(hallA, "t-1")] },
                              hallA.accessToken);
    assert.equal(pushed.status, 200);
    const update = await heardByA;
    assert.equal(update.senderDeviceId, "device-2");
    assert.equal(update.currentVersion, pushed.body.serverVersion);
    assert.equal(update.operations.length, 1);
    assert.equal(update.operations[0].entityId, "t-1");
    assert.equal(update.operations[0].payload.name, "Table t-1");

    // B's first update is its own hall's push, made after A's: A's never reached it.
    await call("/sync/push", { deviceId: "device-3", operations: [tableOp(hallB, "t-9")] }, hallB.accessToken);
    const forB = await heardByB;
    assert.equal(forB.operations[0].entityId, "t-9");
  } finally {
    listenerA.close();
    listenerB.close();
  }
});

test("a forged token is refused on the namespace", async () => {
  const socket = io(`${base}/sync`, { path: "/socket.io/", transports: ["websocket"], reconnection: false });
  try {
    await once(socket, "connect");
    const refused = once(socket, "connect_error");
    socket.emit("join_business", { token: "not.a.token" });
    const [err] = await refused;
    assert.match(err.message, /token/);
  } finally {
    socket.close();
  }
});

test("the connection stays up across pings", async () => {
  const hall = await registerHall("c@example.test");
  const socket = await joined(hall.accessToken);
  try {
    // Several ping intervals (500 ms here) pass; the client's pongs keep it in.
    const pings = [];
    socket.io.engine.on("ping", () => pings.push(Date.now()));
    while (pings.length < 3) await once(socket.io.engine, "ping");
    assert.ok(socket.connected);
    const heard = nextUpdate(socket);
    await call("/sync/push", { deviceId: "device-2", operations: [tableOp(hall, "t-2")] }, hall.accessToken);
    assert.equal((await heard).operations[0].entityId, "t-2");
  } finally {
    socket.close();
  }
});

test("the polling transport is refused with an error body", async () => {
  const res = await fetch(`${base}/socket.io/?EIO=4&transport=polling`);
  assert.equal(res.status, 400);
  const body = await res.json();
  assert.equal(body.statusCode, 400);
  assert.equal(typeof body.message, "string");
});
