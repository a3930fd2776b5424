// The browser build's dedicated worker: SQLite on the origin-private file
// system and the core beside it, speaking the bridge to its page.
//
// Page to worker: {type: "start", records: {name: text}} once, then
// {type: "line", text} per bridge request.
// Worker to page: {type: "ready"} once the core runs, {type: "line", text} per
// reply or event, {type: "kv", key, value} per changed stored record (value
// null: removed), {type: "fatal", message} when the core stopped for good.
import sqlite3InitModule from '@sqlite.org/sqlite-wasm';
import createKivoraCore from 'kivora-core/kivora_worker_core.mjs';
import coreWasmUrl from 'kivora-core/kivora_worker_core.wasm?url';
import { openDatabase, startCore, statementRunner } from './worker_host.mjs';

let bridge = null;
let client = 0;
let starting = false;

async function start(records) {
  let run = null;
  let dbError = null;
  try {
    const { sqlite3, db } = await openDatabase(sqlite3InitModule);
    run = statementRunner(sqlite3, db);
  } catch (e) {
    // The core still starts: its database gate shows this reason.
    dbError = e instanceof Error ? e.message : String(e);
    console.warn('[worker] the database could not be opened:', dbError);
  }
  bridge = await startCore(
    createKivoraCore,
    { locateFile: (path) => (path.endsWith('.wasm') ? coreWasmUrl : path) },
    {
      run,
      dbError,
      records,
      postLine: (_client, text) => self.postMessage({ type: 'line', text }),
      kvSet: (key, value) => self.postMessage({ type: 'kv', key, value }),
      onFatal: (message) => self.postMessage({ type: 'fatal', message }),
    },
  );
  client = bridge.connect();
  if (!bridge.failure) self.postMessage({ type: 'ready' });
}

self.onmessage = (ev) => {
  const m = ev.data;
  if (!m || typeof m !== 'object') return;
  if (m.type === 'start' && !starting) {
    starting = true;
    start(m.records && typeof m.records === 'object' ? m.records : {}).catch((e) =>
      self.postMessage({ type: 'fatal', message: e instanceof Error ? e.message : String(e) }),
    );
  } else if (m.type === 'line' && typeof m.text === 'string' && bridge && client) {
    bridge.receive(client, m.text);
  }
};
