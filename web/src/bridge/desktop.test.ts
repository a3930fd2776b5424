import { describe, expect, it, vi } from 'vitest';
import { createBridgeClient } from './client';
import { DesktopTransport, type DesktopHost } from './desktop';

function fakeHost(answer: (line: string) => Promise<unknown>) {
  let listener: ((line: string) => void) | null = null;
  const host: DesktopHost & { push(line: string): void; ready: ReturnType<typeof vi.fn<(what: string) => void>> } = {
    send: (line) => answer(line),
    listen: (fn) => {
      listener = fn;
    },
    ready: vi.fn<(what: string) => void>(),
    push: (line) => listener?.(line),
  };
  return host;
}

describe('DesktopTransport', () => {
  it('resolves calls with the reply line and passes events on', async () => {
    const host = fakeHost(async (line) => {
      const { id, cmd } = JSON.parse(line);
      return cmd === 'app.hello'
        ? JSON.stringify({ id, ok: true, result: { dbReady: true } })
        : JSON.stringify({ id, ok: false, error: `command not allowed: ${cmd}` });
    });
    const client = createBridgeClient(new DesktopTransport(host));
    expect(client.status).toBe('open');
    const events: unknown[] = [];
    client.onEvent((event, data) => events.push([event, data]));

    await expect(client.call('app.hello')).resolves.toEqual({ dbReady: true });
    await expect(client.call('plugin:sql|execute')).rejects.toThrow('command not allowed: plugin:sql|execute');
    host.push('{"event":"toast","data":{"text":"hi"}}');
    expect(events).toEqual([['toast', { text: 'hi' }]]);
  });

  it('fails a call the host could not take instead of leaving it waiting', async () => {
    const host = fakeHost(() => Promise.reject(new Error('command not allowed')));
    const client = createBridgeClient(new DesktopTransport(host));
    await expect(client.call('app.hello')).rejects.toThrow('command not allowed');
  });

  it('tells the host once that the floor is drawn, after the first floor snapshot', () => {
    const frames: Array<() => void> = [];
    vi.stubGlobal('requestAnimationFrame', (cb: () => void) => frames.push(cb));
    const host = fakeHost(async () => null);
    createBridgeClient(new DesktopTransport(host));
    host.push('{"event":"floor","data":null}');
    host.push('{"event":"app","data":{}}');
    expect(frames).toHaveLength(0);
    host.push('{"event":"floor","data":{"tables":[]}}');
    host.push('{"event":"floor","data":{"tables":[]}}');
    frames.shift()?.();
    expect(host.ready).not.toHaveBeenCalled(); // drawn only once the next frame is out
    frames.shift()?.();
    expect(host.ready).toHaveBeenCalledTimes(1);
    expect(host.ready).toHaveBeenCalledWith('floor');
    expect(frames).toHaveLength(0);
    vi.unstubAllGlobals();
  });
});
