import { describe, expect, it } from 'vitest';
import { createBridgeClient } from './client';
import { WorkerTransport, storedRecords, type CoreWorker } from './worker';

class FakeWorker implements CoreWorker {
  onmessage: ((ev: MessageEvent) => void) | null = null;
  onerror: ((ev: ErrorEvent) => void) | null = null;
  onmessageerror: ((ev: MessageEvent) => void) | null = null;
  posted: unknown[] = [];
  terminated = false;
  postMessage(message: unknown) {
    this.posted.push(message);
  }
  terminate() {
    this.terminated = true;
  }
  emit(data: unknown) {
    this.onmessage?.({ data } as MessageEvent);
  }
}

function memoryStorage(entries: Record<string, string>): Storage {
  const map = new Map(Object.entries(entries));
  return {
    get length() {
      return map.size;
    },
    key: (i) => [...map.keys()][i] ?? null,
    getItem: (k) => map.get(k) ?? null,
    setItem: (k, v) => void map.set(k, v),
    removeItem: (k) => void map.delete(k),
    clear: () => map.clear(),
  };
}

describe('WorkerTransport', () => {
  it('hands the stored records over, opens when the core is ready and writes back its records', async () => {
    const storage = memoryStorage({
      'kivora-billiard-auth': '{"state":{},"version":0}',
      'kivora-billiard-server': 'http://127.0.0.1:9/api/v1',
      'other-app': 'not ours',
    });
    const worker = new FakeWorker();
    const client = createBridgeClient(new WorkerTransport(() => worker, storage));
    expect(client.status).toBe('connecting');
    expect(worker.posted).toEqual([
      {
        type: 'start',
        records: { 'kivora-billiard-auth': '{"state":{},"version":0}', 'kivora-billiard-server': 'http://127.0.0.1:9/api/v1' },
      },
    ]);
    worker.emit({ type: 'ready' });
    expect(client.status).toBe('open');

    const reply = client.call('app.hello');
    expect(worker.posted[1]).toEqual({ type: 'line', text: '{"id":1,"cmd":"app.hello","args":{}}' });
    worker.emit({ type: 'line', text: '{"id":1,"ok":true,"result":{"dbReady":true}}' });
    await expect(reply).resolves.toEqual({ dbReady: true });

    worker.emit({ type: 'kv', key: 'kivora-billiard-sync', value: '{"state":{},"version":0}' });
    worker.emit({ type: 'kv', key: 'kivora-billiard-auth', value: null });
    worker.emit({ type: 'kv', key: 'unrelated', value: 'x' });
    expect(storedRecords(storage)).toEqual({
      'kivora-billiard-server': 'http://127.0.0.1:9/api/v1',
      'kivora-billiard-sync': '{"state":{},"version":0}',
    });
    expect(storage.getItem('unrelated')).toBeNull();
  });

  it('fails what waits and everything after with the worker breakdown', async () => {
    const worker = new FakeWorker();
    const client = createBridgeClient(new WorkerTransport(() => worker, null));
    worker.emit({ type: 'ready' });
    const waiting = client.call('floor.createTable', { name: 'T', type: 'pool' });
    worker.onerror?.({ message: 'out of memory', preventDefault() {} } as ErrorEvent);
    await expect(waiting).rejects.toThrow('SQLite worker failed: out of memory');
    expect(worker.terminated).toBe(true);
    expect(client.status).toBe('closed');
    await expect(client.call('app.hello')).rejects.toThrow();
  });

  it.each([
    ['an unreadable message', (w: FakeWorker) => w.onmessageerror?.({} as MessageEvent), 'SQLite worker failed to process a database message'],
    ['an error without a message', (w: FakeWorker) => w.onerror?.({ message: '' } as ErrorEvent), 'SQLite worker failed to process a database message'],
    ['the core stopping', (w: FakeWorker) => w.emit({ type: 'fatal', message: 'Aborted()' }), 'SQLite worker failed: Aborted()'],
  ])('names %s', async (_what, breakIt, text) => {
    const worker = new FakeWorker();
    const client = createBridgeClient(new WorkerTransport(() => worker, null));
    worker.emit({ type: 'ready' });
    const waiting = client.call('app.hello');
    breakIt(worker);
    await expect(waiting).rejects.toThrow(text);
  });
});
