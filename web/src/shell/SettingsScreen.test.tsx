import { afterEach, beforeAll, describe, expect, it } from 'vitest';
import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/preact';
import { appStore, createBridgeClient, normalizeApp, startBridge, type ConnectionStatus, type Transport } from '../bridge';
import { translateIn } from '../i18n';
import { SettingsScreen } from './SettingsScreen';
import { SyncBadge } from './SyncBadge';

/** The core's side of the bridge, answered by the test. */
class CoreLink implements Transport {
  onFrame: (frame: string) => void = () => {};
  onStatus: (status: ConnectionStatus) => void = () => {};
  sent: { id: number; cmd: string; args: Record<string, unknown> }[] = [];
  connect() {}
  send(frame: string) {
    this.sent.push(JSON.parse(frame));
  }
  close() {}
  last(cmd: string) {
    return [...this.sent].reverse().find((s) => s.cmd === cmd);
  }
  answer(cmd: string, result: unknown) {
    const req = this.last(cmd);
    if (!req) throw new Error(`no ${cmd} sent`);
    act(() => this.onFrame(JSON.stringify({ id: req.id, ok: true, result })));
  }
}

const en = (key: string, values: Record<string, string | number> = {}) => {
  let text = translateIn('en', key);
  for (const [k, v] of Object.entries(values)) text = text.replace(`{${k}}`, String(v));
  return text;
};

function sync(members: Record<string, unknown>) {
  return normalizeApp({
    started: true,
    dbReady: true,
    locale: 'en',
    auth: { isAuthenticated: true, hasHydrated: true, ready: true, business: { id: 'b', name: 'Hall' }, user: { email: 'op@hall.test' } },
    sync: { status: 'online', pendingCount: 0, lastSyncAt: null, refusedCount: 0, refused: [], summary: 'synced', ...members },
  });
}

const link = new CoreLink();

describe('settings: nothing unsent leaves quietly', () => {
  beforeAll(() => {
    startBridge({ toast: () => undefined, chime: () => undefined }, createBridgeClient(link));
    link.onStatus('open');
  });
  afterEach(cleanup);

  it('asks with the count when sign-out leaves changes behind; Cancel stays, the confirm signs out', async () => {
    act(() => appStore.set(sync({ pendingCount: 2, status: 'error', summary: 'offline' })));
    render(<SettingsScreen />);
    fireEvent.click(screen.getByTestId('settings-signout'));
    expect(link.last('auth.signOut')!.args).toEqual({});
    // The core is sending meanwhile, and the button says so.
    expect(screen.getByTestId('settings-signout').textContent).toContain(en('settings.signingOut'));
    link.answer('auth.signOut', { signedOut: false, unsent: 2 });
    await screen.findByRole('dialog');
    expect(screen.getByTestId('unsent-text').textContent).toBe(en('signOut.unsent.text', { count: 2 }));
    fireEvent.click(screen.getByRole('button', { name: en('action.cancel') }));
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    expect(link.sent.filter((s) => s.cmd === 'auth.signOut')).toHaveLength(1);

    fireEvent.click(screen.getByTestId('settings-signout'));
    link.answer('auth.signOut', { signedOut: false, unsent: 2 });
    fireEvent.click(await screen.findByRole('button', { name: en('signOut.unsent.confirm') }));
    expect(link.last('auth.signOut')!.args).toEqual({ confirmed: true });
  });

  it('lists refused changes with the reason and sends the operator\'s choice by id', () => {
    const refused = [
      { id: 'op-1', entity: 'billiard_tables', entityId: 't1', operation: 'upsert', label: 'Corner', error: 'name taken', at: '2026-12-13T10:00:00.000Z' },
      { id: 'op-2', entity: 'billiard_tariffs', entityId: 'f1', operation: 'delete', label: null, error: 'apply failed', at: '2026-12-13T10:01:00.000Z' },
    ];
    act(() => appStore.set(sync({ refused, refusedCount: 2, summary: 'refused' })));
    render(<SettingsScreen />);
    expect(screen.getByTestId('settings-refused').textContent).toBe(`${en('settings.syncRefused')}: 2`);
    const items = screen.getAllByTestId('settings-refused-item');
    expect(items[0]!.textContent).toContain(`${en('settings.refused.entity.billiard_tables')} · Corner`);
    expect(items[0]!.textContent).toContain('name taken');
    expect(items[1]!.textContent).toContain(`${en('settings.refused.entity.billiard_tariffs')} (${en('settings.refused.deletion')})`);
    fireEvent.click(screen.getAllByRole('button', { name: en('settings.refused.resend') })[0]!);
    expect(link.last('sync.resendRefused')!.args).toEqual({ id: 'op-1' });
    fireEvent.click(screen.getAllByRole('button', { name: en('settings.refused.discard') })[1]!);
    expect(link.last('sync.discardRefused')!.args).toEqual({ id: 'op-2' });
  });

  it('shows in the header the state the core decided, with its counts', () => {
    const cases: [Record<string, unknown>, string][] = [
      [{ summary: 'synced' }, en('sync.state.synced')],
      [{ summary: 'waiting', pendingCount: 3 }, en('sync.state.waiting', { count: 3 })],
      [{ summary: 'waiting', status: 'syncing' }, en('sync.state.sending')],
      [{ summary: 'offline', status: 'error' }, en('sync.state.offline')],
      [{ summary: 'offline', pendingCount: 1 }, `${en('sync.state.offline')} · ${en('sync.state.waiting', { count: 1 })}`],
      [{ summary: 'refused', refusedCount: 4, pendingCount: 2 }, en('sync.state.refused', { count: 4 })],
    ];
    for (const [members, text] of cases) {
      act(() => appStore.set(sync(members)));
      render(<SyncBadge />);
      const badge = screen.getByTestId('sync-badge');
      expect(badge.textContent).toBe(text);
      expect(badge.getAttribute('data-state')).toBe(members.summary);
      cleanup();
    }
  });
});

describe('settings: where the hall is served from', () => {
  afterEach(cleanup);

  it.each([
    ['http://127.0.0.1:8787/api/v1', true, 'settings.serviceHere'],
    ['https://cloud.hall.test/api/v1', false, 'settings.serviceElsewhere'],
  ])('shows %s as the core publishes it, with the command for another PC', (address, onThisMachine, hint) => {
    act(() => appStore.set(normalizeApp({ ...sync({}), service: { address, onThisMachine } })));
    render(<SettingsScreen />);
    const block = screen.getByTestId('settings-service');
    expect(block.textContent).toContain(en('settings.serviceAddress'));
    expect(block.textContent).toContain(address);
    expect(block.textContent).toContain(en(hint));
    expect(block.textContent).toContain('kivora-billiard config server URL');
  });

  it('shows nothing of it before the core has said', () => {
    act(() => appStore.set(sync({})));
    render(<SettingsScreen />);
    expect(screen.queryByTestId('settings-service')).toBeNull();
  });
});
