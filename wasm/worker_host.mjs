// The JavaScript side of the core in the browser build's worker: the SQLite
// database the core calls synchronously, and the browser services behind the
// core's platform (timers, fetch, WebSocket, the stored records). The core
// module (kivora_worker_core.mjs) reaches all of it as `Module.kivora`.
//
// Plain ES module without browser globals of its own, so the Node tests load
// it with an in-memory database and the same core module.

export const VFS_NAME = 'kivora-opfs';
export const DB_FILE = '/kivora.db';
const OPFS_NOTICE = 'Ignoring inability to install OPFS sqlite3_vfs:';
const OPEN_ATTEMPTS = 20;
const OPEN_RETRY_MS = 250;

/**
 * Loads the SQLite engine and opens the database: "kivora.db" at the root of
 * the origin-private file system through the SAH-pool VFS, or in memory
 * (`persistent: false`, for Node). Rejects with the engine's reason.
 */
export async function openDatabase(sqlite3InitModule, { persistent = true } = {}) {
  // The engine tries a second OPFS VFS that needs cross-origin isolation; its
  // one notice about that is expected here and kept off the console.
  const warn = console.warn;
  console.warn = (...args) => {
    if (args[0] !== OPFS_NOTICE) warn.apply(console, args);
  };
  let sqlite3;
  try {
    sqlite3 = await sqlite3InitModule({ print: console.log, printErr: console.error });
  } finally {
    console.warn = warn;
  }
  let db;
  if (persistent) {
    // The file's access handles go to one worker at a time: right after a
    // reload the previous page's worker may still hold them for a moment.
    let pool;
    for (let attempt = 1; ; ++attempt) {
      try {
        pool = await sqlite3.installOpfsSAHPoolVfs({ name: VFS_NAME, forceReinitIfPreviouslyFailed: true });
        break;
      } catch (e) {
        if (attempt >= OPEN_ATTEMPTS) throw e;
        await new Promise((r) => setTimeout(r, OPEN_RETRY_MS));
      }
    }
    db = new pool.OpfsSAHPoolDb(DB_FILE);
  } else {
    db = new sqlite3.oo1.DB(':memory:', 'c');
  }
  sqlite3.capi.sqlite3_extended_result_codes(db.pointer, 1);
  return { sqlite3, db };
}

const MAX_SAFE = BigInt(Number.MAX_SAFE_INTEGER);

function realText(v) {
  if (!Number.isFinite(v)) return 'null';
  const s = String(v);
  // A whole real keeps its point, so the core reads a real and not an integer.
  return /[.eE]/.test(s) ? s : `${s}.0`;
}

/**
 * The statement runner behind the core's Database. `kind` 0 is a select, 1 an
 * execute; `valuesText` is the core's typed value list. Answers JSON text:
 * {"ok":true,"columns":[...],"rows":[[...]]}, {"ok":true,"changes":N,
 * "lastInsertId":N} or {"ok":false,"error":"..."}.
 */
export function statementRunner(sqlite3, db) {
  const capi = sqlite3.capi;
  const dbError = () =>
    `error returned from database: (code: ${capi.sqlite3_extended_errcode(db.pointer)}) ${capi.sqlite3_errmsg(db.pointer)}`;
  return (kind, sql, valuesText) => {
    let stmt = null;
    try {
      const values = JSON.parse(valuesText || '[]');
      try {
        stmt = db.prepare(sql);
      } catch (e) {
        return JSON.stringify({ ok: false, error: e instanceof sqlite3.SQLite3Error ? dbError() : String(e?.message ?? e) });
      }
      const count = stmt.parameterCount;
      for (let i = 0; i < values.length && i < count; ++i) {
        const [type, v] = values[i];
        const n = i + 1;
        if (type === 'i') {
          const big = BigInt(v);
          stmt.bind(n, big <= MAX_SAFE && big >= -MAX_SAFE ? Number(big) : big);
        } else if (type === 'r') {
          if (capi.sqlite3_bind_double(stmt.pointer, n, v) !== 0) return JSON.stringify({ ok: false, error: dbError() });
        } else if (type === 't') {
          stmt.bind(n, String(v));
        } else {
          stmt.bind(n, null);
        }
      }
      if (kind === 1) {
        while (stmt.step()) {
          /* an execute's rows are not read */
        }
        let last = 0;
        try {
          last = capi.sqlite3_last_insert_rowid(db.pointer);
        } catch {
          last = 0;
        }
        return `{"ok":true,"changes":${String(capi.sqlite3_changes(db.pointer))},"lastInsertId":${String(last)}}`;
      }
      const columns = stmt.getColumnNames();
      const rows = [];
      while (stmt.step()) {
        const cells = [];
        for (let c = 0; c < columns.length; ++c) {
          switch (capi.sqlite3_column_type(stmt.pointer, c)) {
            case capi.SQLITE_INTEGER:
              cells.push(String(stmt.get(c)));
              break;
            case capi.SQLITE_FLOAT:
              cells.push(realText(stmt.get(c)));
              break;
            case capi.SQLITE_TEXT:
              cells.push(JSON.stringify(stmt.get(c)));
              break;
            case capi.SQLITE_NULL:
              cells.push('null');
              break;
            default: {
              const decl = capi.sqlite3_column_decltype(stmt.pointer, c);
              return JSON.stringify({ ok: false, error: `unsupported datatype: ${decl || 'BLOB'}` });
            }
          }
        }
        rows.push(`[${cells.join(',')}]`);
      }
      return `{"ok":true,"columns":${JSON.stringify(columns)},"rows":[${rows.join(',')}]}`;
    } catch (e) {
      const error = e instanceof sqlite3.SQLite3Error ? dbError() : String(e?.message ?? e);
      return JSON.stringify({ ok: false, error });
    } finally {
      stmt?.finalize();
    }
  };
}

/**
 * Starts the core module with the browser's services and answers the page's
 * side of the bridge: connect() one page, receive() its request lines.
 *
 * options: run (the statement runner, or null with dbError the reason the
 * database could not be opened), records (the page's stored records),
 * postLine(client, line), kvSet(key, value|null), onFatal(message), and for
 * tests fetch and WebSocket in place of the worker's own.
 */
export async function startCore(createKivoraCore, moduleOptions, options) {
  const {
    run = null,
    dbError = null,
    records = {},
    postLine,
    kvSet,
    onFatal = () => {},
    fetch: fetchImpl = globalThis.fetch,
    WebSocket: WebSocketImpl = globalThis.WebSocket,
  } = options;
  let core = null;
  let dead = null;

  // Every call into the core goes through here: a fault inside it ends the
  // core for good, and the page hears it once.
  const enter = (fn) => {
    if (dead) return undefined;
    try {
      return fn();
    } catch (e) {
      dead = e instanceof Error ? e.message || String(e) : String(e);
      onFatal(dead);
      return undefined;
    }
  };
  const withText = (text, fn) => {
    const n = core.lengthBytesUTF8(text) + 1;
    const p = core._malloc(n);
    core.stringToUTF8(text, p, n);
    try {
      return fn(p);
    } finally {
      core._free(p);
    }
  };
  const withTexts = (texts, fn) => {
    if (texts.length === 0) return fn([]);
    return withText(texts[0] ?? '', (p) => withTexts(texts.slice(1), (rest) => fn([p, ...rest])));
  };

  const timers = new Map();
  const sockets = new Map();

  const kivora = {
    db: (kind, sql, values) =>
      run ? run(kind, sql, values) : JSON.stringify({ ok: false, error: dbError ?? 'the database is not open' }),
    dbOpenError: () => (run ? null : (dbError ?? 'the database is not open')),
    log: (warn, line) => (warn ? console.warn(line) : console.log(line)),
    kvSet: (key, value) => kvSet(key, value),
    postLine: (client, line) => postLine(client, line),

    setTimer(id, ms, repeat) {
      const fire = () => {
        if (!repeat) timers.delete(id);
        enter(() => core._kv_timer_fire(id));
      };
      timers.set(id, repeat ? setInterval(fire, ms) : setTimeout(fire, ms));
    },
    clearTimer(id) {
      const t = timers.get(id);
      if (t === undefined) return;
      timers.delete(id);
      clearTimeout(t);
      clearInterval(t);
    },

    fetch(id, method, url, headerText, body, timeoutMs) {
      const done = (status, text, error, timedOut) =>
        enter(() =>
          withTexts([text, error], ([b, e]) => core._kv_http_done(id, status, b, e, timedOut ? 1 : 0)),
        );
      const controller = new AbortController();
      let timedOut = false;
      const timer = setTimeout(() => {
        timedOut = true;
        controller.abort();
      }, timeoutMs);
      let init;
      try {
        const headers = new Headers(JSON.parse(headerText));
        if (method !== 'GET' && !headers.has('content-type')) headers.set('Content-Type', 'application/json');
        init = {
          method,
          headers,
          body: method === 'GET' || method === 'HEAD' ? undefined : body,
          signal: controller.signal,
          redirect: 'follow',
          credentials: 'omit',
          cache: 'no-store',
        };
      } catch (e) {
        clearTimeout(timer);
        setTimeout(() => done(0, '', `bad request: ${e?.message ?? e}`, false), 0);
        return;
      }
      Promise.resolve()
        .then(() => fetchImpl(url, init))
        .then(async (res) => {
          const text = await res.text();
          clearTimeout(timer);
          done(res.status, text, '', false);
        })
        .catch((e) => {
          clearTimeout(timer);
          if (timedOut) done(0, '', `timed out after ${timeoutMs} ms`, true);
          else done(0, '', `network error: ${e?.message ?? e}`, false);
        });
    },

    wsOpen(id, url, timeoutMs) {
      const entry = { ws: null, ended: false, timer: null };
      sockets.set(id, entry);
      const end = (reason) => {
        if (entry.ended) return;
        entry.ended = true;
        clearTimeout(entry.timer);
        sockets.delete(id);
        enter(() => withText(reason, (p) => core._kv_ws_close(id, p)));
      };
      try {
        entry.ws = new WebSocketImpl(url);
      } catch (e) {
        setTimeout(() => end(`connect failed: ${e?.message ?? e}`), 0);
        return;
      }
      const ws = entry.ws;
      entry.timer = setTimeout(() => {
        if (ws.readyState === 1) return;
        end(`connect timed out after ${timeoutMs} ms`);
        ws.close();
      }, timeoutMs);
      ws.onopen = () => {
        clearTimeout(entry.timer);
        if (!entry.ended) enter(() => core._kv_ws_open(id));
      };
      ws.onmessage = (ev) => {
        if (!entry.ended && typeof ev.data === 'string') enter(() => withText(ev.data, (p) => core._kv_ws_message(id, p)));
      };
      ws.onerror = () => {
        /* the close event follows and ends the connection */
      };
      ws.onclose = (ev) => end(ev.reason ? `closed: ${ev.reason}` : `closed (code ${ev.code})`);
    },
    wsSend(id, text) {
      const entry = sockets.get(id);
      if (entry && !entry.ended && entry.ws?.readyState === 1) entry.ws.send(text);
    },
    wsClose(id) {
      // Closed by the core: nothing of this connection reaches it again.
      const entry = sockets.get(id);
      if (!entry) return;
      entry.ended = true;
      clearTimeout(entry.timer);
      sockets.delete(id);
      try {
        entry.ws?.close();
      } catch {
        /* already closing */
      }
    },
  };

  core = await createKivoraCore({ ...moduleOptions, kivora });
  enter(() => withText(JSON.stringify(records), (p) => core._kv_start(p)));

  return {
    connect: () => enter(() => core._kv_connect()) ?? 0,
    receive: (client, line) => enter(() => withText(line, (p) => core._kv_receive(client, p))),
    disconnect: (client) => enter(() => core._kv_disconnect(client)),
    get failure() {
      return dead;
    },
    /** Ends the core's activity: no timer fires and no connection stays open. */
    stop() {
      dead = dead ?? 'stopped';
      for (const t of timers.values()) {
        clearTimeout(t);
        clearInterval(t);
      }
      timers.clear();
      for (const entry of sockets.values()) {
        entry.ended = true;
        clearTimeout(entry.timer);
        try {
          entry.ws?.close();
        } catch {
          /* already closing */
        }
      }
      sockets.clear();
    },
  };
}
