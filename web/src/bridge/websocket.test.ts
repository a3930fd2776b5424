import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { RETRY_MAX_MS, WebSocketTransport } from './websocket';

/** Stands in for the browser's WebSocket: the test opens and drops each one. */
class FakeSocket {
  static made: FakeSocket[] = [];
  static readonly OPEN = 1;
  readyState = 0;
  onopen: (() => void) | null = null;
  onclose: (() => void) | null = null;
  onmessage: ((ev: { data: unknown }) => void) | null = null;
  constructor(readonly url: string) {
    FakeSocket.made.push(this);
  }
  open() {
    this.readyState = FakeSocket.OPEN;
    this.onopen?.();
  }
  drop() {
    this.readyState = 3;
    this.onclose?.();
  }
  send() {}
  close() {
    this.drop();
  }
}

beforeEach(() => {
  FakeSocket.made = [];
  vi.stubGlobal('WebSocket', FakeSocket);
  vi.useFakeTimers();
  vi.spyOn(Math, 'random').mockReturnValue(0.5); // no spread, so the waits are exact
});
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe('serve transport', () => {
  it('reports a drop at once, retries with a doubling wait up to the ceiling, and starts over once open', () => {
    const t = new WebSocketTransport('ws://hall/bridge?token=abc');
    const seen: string[] = [];
    t.onStatus = (s, detail) => seen.push(detail ? `${s}:${detail}` : s);
    t.connect();
    FakeSocket.made[0]!.open();
    FakeSocket.made[0]!.drop();
    expect(seen).toEqual(['connecting', 'open', 'closed']);

    const waits: number[] = [];
    for (let i = 1; i <= 6; i++) {
      const before = FakeSocket.made.length;
      let waited = 0;
      while (FakeSocket.made.length === before) {
        vi.advanceTimersByTime(100);
        waited += 100;
      }
      waits.push(waited);
      FakeSocket.made[FakeSocket.made.length - 1]!.drop();
    }
    expect(waits).toEqual([500, 1000, 2000, 4000, RETRY_MAX_MS, RETRY_MAX_MS]);

    // Open again: the next drop waits the first delay again.
    vi.advanceTimersByTime(RETRY_MAX_MS);
    FakeSocket.made[FakeSocket.made.length - 1]!.open();
    const count = FakeSocket.made.length;
    FakeSocket.made[count - 1]!.drop();
    vi.advanceTimersByTime(500);
    expect(FakeSocket.made.length).toBe(count + 1);
    t.close();
  });

  it('says when the address carries no token, and stops retrying once closed', () => {
    const t = new WebSocketTransport('ws://hall/bridge');
    const seen: string[] = [];
    t.onStatus = (s, detail) => seen.push(detail ? `${s}:${detail}` : s);
    t.connect();
    FakeSocket.made[0]!.drop();
    expect(seen).toEqual(['connecting', 'closed:no-token']);
    t.close();
    vi.advanceTimersByTime(60_000);
    expect(FakeSocket.made).toHaveLength(1);
  });
});
