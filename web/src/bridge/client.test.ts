import { describe, expect, it } from 'vitest';
import { createBridgeClient, type ConnectionStatus, type Transport } from './client';
import { bridgeUrl, takeServeToken } from './websocket';
import { normalizeFloor } from './stores';

class LoopTransport implements Transport {
  onFrame: (frame: string) => void = () => {};
  onStatus: (status: ConnectionStatus) => void = () => {};
  sent: { id: number; cmd: string; args: unknown }[] = [];
  connect() {}
  send(frame: string) {
    this.sent.push(JSON.parse(frame));
  }
  close() {}
}

describe('bridge client', () => {
  it('matches replies to requests, passes events on, and fails what is in flight when the link drops', async () => {
    const link = new LoopTransport();
    const client = createBridgeClient(link);
    await expect(client.call('app.hello')).rejects.toThrow('not connected to the application');
    link.onStatus('open');
    const events: unknown[] = [];
    client.onEvent((e, d) => events.push([e, d]));

    const a = client.call('floor.createTable', { name: 'T', type: 'pool' });
    const b = client.call('floor.deleteTable', { tableId: 'x' });
    expect(link.sent.map((s) => s.cmd)).toEqual(['floor.createTable', 'floor.deleteTable']);
    link.onFrame(JSON.stringify({ id: link.sent[1]!.id, ok: false, error: 'Table not found' }));
    link.onFrame(JSON.stringify({ event: 'toast', data: { kind: 'error', text: 'Table not found' } }));
    link.onFrame('not json');
    link.onFrame(JSON.stringify({ id: link.sent[0]!.id, ok: true, result: null }));
    await expect(b).rejects.toThrow('Table not found');
    await expect(a).resolves.toBeNull();
    expect(events).toEqual([['toast', { kind: 'error', text: 'Table not found' }]]);

    const c = client.call('floor.endSession', {});
    link.onStatus('closed');
    await expect(c).rejects.toMatchObject({ unreachable: true });
  });

  it('takes the token out of the address and puts it on the bridge address', () => {
    window.history.replaceState(null, '', '/?token=s3cr%2Bt&x=1');
    expect(takeServeToken()).toBe('s3cr+t');
    expect(window.location.search).toBe('?x=1');
    expect(takeServeToken()).toBe('s3cr+t'); // kept for this tab across reloads
    expect(bridgeUrl('s3cr+t', { protocol: 'https:', host: 'hall:8420' } as Location, '/')).toBe('wss://hall:8420/bridge?token=s3cr%2Bt');
  });

  it('reads a floor snapshot defensively', () => {
    const f = normalizeFloor({ activeTab: 'bogus', dialogMode: 'end', selectedTable: { id: 't1', name: 'A', status: 'playing' }, tables: [{ id: 't1' }, { name: 'no id' }], endDialog: null });
    expect([f.activeTab, f.dialogMode, f.selectedTableId, f.tables.length, f.endDialog]).toEqual(['tables', 'end', 't1', 1, null]);
  });
});
