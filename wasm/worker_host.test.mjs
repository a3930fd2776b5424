// The browser build's core under Node: the same WebAssembly module the worker
// loads, over SQLite in memory (the worker's file system is the browser's),
// with Node's fetch against a scripted service on loopback.
// Run: node --test wasm/ (after scripts/wasm.sh builds build/wasm/wasm).
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { openDatabase, startCore, statementRunner } from './worker_host.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const coreDir = path.resolve(root, process.env.KIVORA_WASM_DIR ?? 'build/wasm/wasm');
const coreJs = path.join(coreDir, 'kivora_worker_core.mjs');
if (!existsSync(coreJs)) throw new Error(`${coreJs} is missing: build it first (bash scripts/wasm.sh)`);
const { default: sqlite3InitModule } = await import(
  pathToFileURL(path.join(root, 'web/node_modules/@sqlite.org/sqlite-wasm/node.mjs')).href
);
// The module is built for a worker; under Node it only needs the worker's address.
globalThis.self ??= { location: { href: pathToFileURL(coreJs).href } };
const { default: createKivoraCore } = await import(pathToFileURL(coreJs).href);
const wasmBinary = readFileSync(path.join(coreDir, 'kivora_worker_core.wasm'));

const until = async (test, what, ms = 10_000) => {
  const deadline = Date.now() + ms;
  while (!test()) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 10));
  }
};

const running = [];
after(() => running.forEach((core) => core.stop()));

/** One core over a fresh in-memory database, with its page's side recorded. */
async function startWorkerCore({ records = {}, database = true } = {}) {
  const lines = [];
  const stored = { ...records };
  const fatal = [];
  let run = null;
  if (database) {
    const { sqlite3, db } = await openDatabase(sqlite3InitModule, { persistent: false });
    run = statementRunner(sqlite3, db);
  }
  const core = await startCore(
    createKivoraCore,
    { wasmBinary },
    {
      run,
      dbError: database ? null : 'OPFS is not available here',
      records,
      postLine: (_client, line) => lines.push(JSON.parse(line)),
      kvSet: (key, value) => (value === null ? delete stored[key] : (stored[key] = value)),
      onFatal: (message) => fatal.push(message),
    },
  );
  const client = core.connect();
  let nextId = 1;
  const call = async (cmd, args = {}) => {
    const id = nextId++;
    core.receive(client, JSON.stringify({ id, cmd, args }));
    await until(() => lines.some((l) => l.id === id), `the reply to ${cmd}`);
    const reply = lines.find((l) => l.id === id);
    if (!reply.ok) throw new Error(reply.error);
    return reply.result;
  };
  const sql = (text, values = []) => JSON.parse(run(0, text, JSON.stringify(values)));
  running.push(core);
  return { core, client, call, lines, stored, fatal, sql };
}

describe('the statement runner', () => {
  let run;
  before(async () => {
    const { sqlite3, db } = await openDatabase(sqlite3InitModule, { persistent: false });
    run = statementRunner(sqlite3, db);
    run(1, 'CREATE TABLE t (i INTEGER, r REAL, s TEXT, n TEXT, x)', '[]');
    run(1, 'CREATE TABLE f (amount REAL NOT NULL CHECK(amount > 0))', '[]');
  });

  it('keeps integers, reals, texts and nulls as they are', () => {
    const big = '9007199254740993'; // past what a JavaScript number holds
    const insert = JSON.parse(
      run(1, 'INSERT INTO t VALUES (?, ?, ?, ?, ?)', JSON.stringify([['i', big], ['r', 500], ['t', 'Стол "1" ☕'], ['n'], ['r', 2.5]])),
    );
    assert.deepEqual(insert, { ok: true, changes: 1, lastInsertId: 1 });
    const text = run(0, 'SELECT i, r, s, n, x, r AS r FROM t', '[]');
    // A whole real keeps its point; the integer keeps every digit.
    assert.equal(text, `{"ok":true,"columns":["i","r","s","n","x","r"],"rows":[[${big},500.0,"Стол \\"1\\" ☕",null,2.5,500.0]]}`);
  });

  it('answers the engine refusals in the desktop form', () => {
    const check = JSON.parse(run(1, 'INSERT INTO f VALUES (?)', JSON.stringify([['r', 0]])));
    assert.deepEqual(check, {
      ok: false,
      error: 'error returned from database: (code: 275) CHECK constraint failed: amount > 0',
    });
    const syntax = JSON.parse(run(0, 'SELEC 1', '[]'));
    assert.equal(syntax.ok, false);
    assert.match(syntax.error, /^error returned from database: \(code: 1\) near "SELEC": syntax error$/);
    // Values beyond the placeholders are left out, as on the desktop.
    assert.deepEqual(JSON.parse(run(0, 'SELECT ? AS a', JSON.stringify([['t', 'x'], ['t', 'y']]))).rows, [['x']]);
  });
});

describe('the core in the worker', { timeout: 60_000 }, () => {
  let service;
  const requests = [];
  before(async () => {
    service = createServer((req, res) => {
      let body = '';
      req.on('data', (c) => (body += c));
      req.on('end', () => {
        requests.push({ method: req.method, url: req.url, headers: req.headers, body: body ? JSON.parse(body) : null });
        res.writeHead(req.url === '/api/v1/auth/login' ? 200 : 404, { 'Content-Type': 'application/json' });
        res.end(
          JSON.stringify(
            req.url === '/api/v1/auth/login'
              ? {
                  accessToken: 'access-1',
                  refreshToken: 'refresh-1',
                  user: { email: 'op@hall.test' },
                  business: { id: 'biz-w', name: 'Cue Club', currency: 'KZT' },
                  role: 'owner',
                  permissions: [],
                }
              : { statusCode: 404, message: 'Not found' },
          ),
        );
      });
    });
    await new Promise((r) => service.listen(0, '127.0.0.1', r));
  });
  after(() => new Promise((r) => service.close(r)));

  it('migrates, signs in over fetch, keeps its records in the page and works the floor', async () => {
    const base = `http://127.0.0.1:${service.address().port}/api/v1`;
    const w = await startWorkerCore({ records: { 'kivora-billiard-server': base } });
    const hello = await w.call('app.hello');
    assert.equal(hello.dbReady, true);
    assert.equal(hello.lightAvailable, false);
    assert.deepEqual(w.sql('SELECT version FROM schema_version ORDER BY version').rows, [[1], [2], [3], [4], [5], [6], [7], [8], [9], [10]]);

    await w.call('auth.login', { email: ' op@hall.test ', password: 'secret words' });
    const login = requests.find((r) => r.url === '/api/v1/auth/login');
    assert.deepEqual(login.body, { email: 'op@hall.test', password: 'secret words' });
    // The account record reaches the page's storage in its stored form.
    const auth = JSON.parse(w.stored['kivora-billiard-auth']);
    assert.equal(auth.version, 0);
    assert.equal(auth.state.business.id, 'biz-w');
    assert.equal(auth.state.refreshToken, 'refresh-1');

    await w.call('floor.show');
    await w.call('floor.createTable', { name: 'Table 1', type: 'pool' });
    const [table] = w.sql('SELECT id, name, business_id, light_is_on FROM billiard_tables').rows;
    assert.deepEqual(table.slice(1), ['Table 1', 'biz-w', 0]);

    // Outside the desktop the light only records its state, and the test
    // buttons' strict form refuses.
    await w.call('floor.updateTable', { tableId: table[0], patch: { lightDriver: 'http_relay', lightConfig: '{}' } });
    await w.call('floor.toggleLight', { tableId: table[0] });
    assert.deepEqual(w.sql('SELECT light_is_on FROM billiard_tables').rows, [[1]]);
    await assert.rejects(w.call('light.test', { driver: 'http_relay', config: '{}', on: true }), {
      message: 'Hardware light control is only available in the desktop app.',
    });
    assert.deepEqual(await w.call('light.listSerialPorts'), []);
    assert.deepEqual(w.fatal, []);
  });

  it('shows the start-up failure when the database could not be opened', async () => {
    const w = await startWorkerCore({ database: false });
    const hello = await w.call('app.hello');
    assert.equal(hello.dbReady, false);
    assert.equal(hello.dbError, 'Local database failed to start: OPFS is not available here');
  });

  it('restores a stored account from the page at start', async () => {
    const auth = {
      state: {
        refreshToken: 'r',
        user: { email: 'op@hall.test' },
        business: { id: 'biz-kept', name: 'Hall', currency: 'KZT' },
        role: 'owner',
        permissions: [],
        deviceId: '4f0b1a52-3f5e-4a8e-9b1c-2d7f6e5a4b3c',
      },
      version: 0,
    };
    // No service address that answers: the renewal fails, the account stays.
    const w = await startWorkerCore({
      records: { 'kivora-billiard-auth': JSON.stringify(auth), 'kivora-billiard-server': 'http://127.0.0.1:9/api/v1' },
    });
    await until(() => w.lines.some((l) => l.event === 'app' && l.data.auth.ready), 'the account gate');
    const hello = await w.call('app.hello');
    assert.equal(hello.auth.isAuthenticated, true);
    assert.equal(hello.auth.business.id, 'biz-kept');
  });

  it('refuses a request nested past the limit and goes on serving', async () => {
    // The worker's stack is a few megabytes: a tree this deep would run it out.
    const w = await startWorkerCore();
    const depth = 100_000;
    w.core.receive(
      w.client,
      `{"id":"deep","cmd":"light.test","args":{"driver":"http_relay","on":true,"config":${'['.repeat(depth)}${']'.repeat(depth)}}}`,
    );
    await until(() => w.lines.some((l) => l.id === 'deep'), 'the reply to the nested request');
    assert.deepEqual(
      w.lines.find((l) => l.id === 'deep'),
      { id: 'deep', ok: false, error: 'invalid request: nested deeper than 64 levels' },
    );
    assert.deepEqual(w.fatal, []);
    assert.equal((await w.call('app.hello')).dbReady, true);
  });
});
