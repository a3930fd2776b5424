import type { ConnectionStatus, Transport } from './client';

// The browser build's transport: the core runs in a dedicated worker of this
// page (wasm/worker.mjs) and the bridge's lines travel by postMessage. The
// worker cannot reach localStorage, so the page hands it the stored records at
// start and writes back every record the core changes.

export const RECORD_PREFIX = 'kivora-billiard-';
export const WORKER_FAILED = 'SQLite worker failed: ';
export const WORKER_UNREADABLE = 'SQLite worker failed to process a database message';

/** What the transport needs of a Worker (a fake one in tests). */
export interface CoreWorker {
  postMessage(message: unknown): void;
  terminate(): void;
  onmessage: ((ev: MessageEvent) => void) | null;
  onerror: ((ev: ErrorEvent) => void) | null;
  onmessageerror: ((ev: MessageEvent) => void) | null;
}

type WorkerMessage =
  | { type: 'ready' }
  | { type: 'line'; text: string }
  | { type: 'kv'; key: string; value: string | null }
  | { type: 'fatal'; message: string };

/** The page's stored records ("kivora-billiard-*") as the core reads them. */
export function storedRecords(storage: Storage | null): Record<string, string> {
  const out: Record<string, string> = {};
  if (!storage) return out;
  try {
    for (let i = 0; i < storage.length; ++i) {
      const key = storage.key(i);
      if (!key || !key.startsWith(RECORD_PREFIX)) continue;
      const value = storage.getItem(key);
      if (value !== null) out[key] = value;
    }
  } catch {
    /* storage refused: the core starts signed out */
  }
  return out;
}

function pageStorage(): Storage | null {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage;
  } catch {
    return null;
  }
}

export class WorkerTransport implements Transport {
  onFrame: (frame: string) => void = () => {};
  onStatus: (status: ConnectionStatus, detail?: string) => void = () => {};
  private worker: CoreWorker | null = null;
  private broken: string | null = null;
  // Requests sent and not yet answered, so a breakdown can answer them.
  private readonly waiting = new Set<unknown>();

  constructor(
    private readonly spawn: () => CoreWorker | null,
    private readonly storage: Storage | null = pageStorage(),
  ) {}

  connect(): void {
    if (this.worker || this.broken) return;
    this.onStatus('connecting');
    let worker: CoreWorker | null;
    try {
      worker = this.spawn();
    } catch (e) {
      return this.breakDown(WORKER_FAILED + (e instanceof Error ? e.message : String(e)));
    }
    if (!worker) return this.breakDown(WORKER_FAILED + 'this build has no core worker');
    this.worker = worker;
    worker.onmessage = (ev) => this.receive(ev.data);
    worker.onerror = (ev) => {
      ev.preventDefault?.();
      this.breakDown(ev.message ? WORKER_FAILED + ev.message : WORKER_UNREADABLE);
    };
    worker.onmessageerror = () => this.breakDown(WORKER_UNREADABLE);
    worker.postMessage({ type: 'start', records: storedRecords(this.storage) });
  }

  send(frame: string): void {
    if (this.broken) throw new Error(this.broken);
    if (!this.worker) throw new Error('not connected to the application');
    const id = idOf(frame);
    if (id !== null) this.waiting.add(id);
    this.worker.postMessage({ type: 'line', text: frame });
  }

  close(): void {
    this.worker?.terminate();
    this.worker = null;
  }

  private receive(data: unknown): void {
    if (!data || typeof data !== 'object') return this.breakDown(WORKER_UNREADABLE);
    const m = data as WorkerMessage;
    switch (m.type) {
      case 'ready':
        return this.onStatus('open');
      case 'line':
        if (!m.text.startsWith('{"event"')) {
          const id = idOf(m.text);
          if (id !== null) this.waiting.delete(id);
        }
        return this.onFrame(m.text);
      case 'kv':
        return this.store(m.key, m.value);
      case 'fatal':
        return this.breakDown(WORKER_FAILED + m.message);
      default:
        return this.breakDown(WORKER_UNREADABLE);
    }
  }

  private store(key: unknown, value: unknown): void {
    if (typeof key !== 'string' || !key.startsWith(RECORD_PREFIX) || !this.storage) return;
    try {
      if (typeof value === 'string') this.storage.setItem(key, value);
      else this.storage.removeItem(key);
    } catch (e) {
      console.warn('[bridge] could not store', key, e instanceof Error ? e.message : e);
    }
  }

  // The worker is gone for this run: whatever waits gets the reason, and so
  // does every later request.
  private breakDown(reason: string): void {
    if (this.broken) return;
    this.broken = reason;
    console.warn('[bridge]', reason);
    for (const id of this.waiting) this.onFrame(JSON.stringify({ id, ok: false, error: reason }));
    this.waiting.clear();
    this.worker?.terminate();
    this.worker = null;
    this.onStatus('closed', reason);
  }
}

function idOf(frame: string): unknown {
  try {
    const id = (JSON.parse(frame) as { id?: unknown }).id;
    return typeof id === 'number' ? id : null;
  } catch {
    return null;
  }
}
