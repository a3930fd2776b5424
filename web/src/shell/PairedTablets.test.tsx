import { afterEach, beforeAll, describe, expect, it } from 'vitest';
import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/preact';
import { createBridgeClient, startBridge, type ConnectionStatus, type Transport } from '../bridge';
import { activateLocale, translateIn } from '../i18n';
import { PairedTablets, type TabletsInfo } from './PairedTablets';

/** The host's side of the bridge, answered by the test. */
class HostLink implements Transport {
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
  count(cmd: string) {
    return this.sent.filter((s) => s.cmd === cmd).length;
  }
  reply(cmd: string, answer: { result?: unknown; error?: string }) {
    const req = this.last(cmd);
    if (!req) throw new Error(`no ${cmd} sent`);
    const line = answer.error === undefined ? { id: req.id, ok: true, result: answer.result } : { id: req.id, ok: false, error: answer.error };
    act(() => this.onFrame(JSON.stringify(line)));
  }
}

const en = (key: string, values: Record<string, string> = {}) => {
  let text = translateIn('en', key);
  for (const [k, v] of Object.entries(values)) text = text.replace(`{${k}}`, v);
  return text;
};

const info = (tablets: TabletsInfo['tablets']): TabletsInfo => ({
  pairAddress: 'https://192.168.1.20:8420/pair?token=00112233445566778899aabbccddeeff',
  fingerprint: 'AB:CD:EF',
  qr: ['111', '101', '110'],
  tablets,
});
const front = { id: 'a1', name: 'Chrome on Android', pairedAt: '2026-12-14T18:00:00.000Z', lastSeen: '2026-12-14T19:30:00.000Z' };
const bar = { id: 'b2', name: 'Safari on iPad', pairedAt: '2026-12-14T18:05:00.000Z', lastSeen: '2026-12-14T18:05:00.000Z' };

const link = new HostLink();

describe('settings: the hall tablets', () => {
  beforeAll(async () => {
    await activateLocale('en');
    startBridge({ toast: () => undefined, chime: () => undefined }, createBridgeClient(link));
    link.onStatus('open');
  });
  afterEach(cleanup);

  it('shows the pairing address, the fingerprint, the code and each tablet; revoking one asks the host and reads the list again', async () => {
    const asked = link.count('tablets.list');
    render(<PairedTablets locale="en" />);
    await waitFor(() => expect(link.count('tablets.list')).toBe(asked + 1));
    link.reply('tablets.list', { result: info([front, bar]) });
    await waitFor(() => expect(screen.getAllByTestId('settings-tablet')).toHaveLength(2));

    expect(screen.getByTestId('settings-tablets-address').textContent).toBe(info([]).pairAddress);
    expect(screen.getByTestId('settings-tablets-fingerprint').textContent).toBe('AB:CD:EF');
    // Dark modules where the host put them: seven of nine, each a unit square past the quiet zone.
    const qr = screen.getByRole('img', { name: en('settings.tablets.qr') });
    expect(qr.getAttribute('viewBox')).toBe('0 0 11 11');
    expect(qr.querySelector('path')!.getAttribute('d')!.match(/M/g)!.length).toBe(7);
    expect(qr.querySelector('path')!.getAttribute('d')!.startsWith('M4 4h1v1h-1zM5 4h1v1h-1zM6 4h1v1h-1zM4 5h1v1h-1zM6 5')).toBe(true);
    const rows = screen.getAllByTestId('settings-tablet');
    expect(rows.map((r) => r.querySelector('.kv-refused__what')!.textContent)).toEqual(['Chrome on Android', 'Safari on iPad']);
    expect(rows[0].textContent).toContain(en('settings.tablets.paired', { when: new Date(front.pairedAt).toLocaleString('en', { dateStyle: 'short', timeStyle: 'short' }) }));

    const listsBefore = link.count('tablets.list');
    fireEvent.click(rows[0].querySelector('button')!);
    expect(link.last('tablets.revoke')!.args).toEqual({ id: 'a1' });
    link.reply('tablets.revoke', { result: { revoked: true } });
    await waitFor(() => expect(link.count('tablets.list')).toBe(listsBefore + 1));
    link.reply('tablets.list', { result: info([bar]) });
    await waitFor(() => expect(screen.getAllByTestId('settings-tablet')).toHaveLength(1));
  });

  it('says so when no tablet is paired', async () => {
    const asked = link.count('tablets.list');
    render(<PairedTablets locale="en" />);
    await waitFor(() => expect(link.count('tablets.list')).toBe(asked + 1));
    link.reply('tablets.list', { result: info([]) });
    await waitFor(() => expect(screen.getByText(en('settings.tablets.none'))).toBeTruthy());
  });

  it('shows nothing on a host that serves no tablets', async () => {
    const asked = link.count('tablets.list');
    const { container } = render(<PairedTablets locale="en" />);
    await waitFor(() => expect(link.count('tablets.list')).toBe(asked + 1));
    link.reply('tablets.list', { error: 'unknown command: tablets.list' });
    await waitFor(() => expect(container.innerHTML).toBe(''));
  });
});
