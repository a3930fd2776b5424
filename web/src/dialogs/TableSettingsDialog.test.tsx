import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render, waitFor } from '@testing-library/preact';
import { TableSettingsDialog } from '.';
import { useEnglish } from '../test/english';
import type { BilliardTable, LightDraft, LightTestResult, TableSettingsDialogView } from '../bridge/types';

const table = (status: string, extra: Partial<BilliardTable> = {}): BilliardTable => ({
  id: 't1', name: 'Seven', type: 'pool', status, lightIsOn: false, lightDriver: 'http_relay',
  lightConfig: '{"preset":"generic","url":"http://10.0.0.5","pin":"3"}', sortOrder: 2, ...extra,
});
const button = (root: HTMLElement, text: string) => [...root.querySelectorAll('button')].find((b) => b.textContent?.includes(text)) as HTMLButtonElement | undefined;

// The core's light section as it opens for the table above (every field, the stored text, the preview).
const draft: LightDraft = {
  preset: 'generic', method: 'GET', url: 'http://10.0.0.5', pin: '3', template: '', auth_header: '', body: '', device_id: '', access_key: '',
  secret_key: '', region: 'eu', switch_code: 'switch_1', broker: '', mqtt_port: '1883', use_tls: false, topic: '', username: '', password: '',
  payload_on: 'ON', payload_off: 'OFF', tcp_protocol: 'modbus_tcp', tcp_host: '', tcp_port: '502', tcp_unit_id: '1', tcp_coil: '0', tcp_command: '',
  serial_protocol: 'modbus_rtu', serial_port: '', serial_baud: '9600', serial_unit_id: '1', serial_channel: '0', serial_command: '',
};
const lightForm: TableSettingsDialogView = {
  lightDriver: 'http_relay', draft, lightConfig: '{"preset":"generic","url":"http://10.0.0.5","pin":"3"}', preview: 'http://10.0.0.5/?pin=3&state=1',
};

const switched: LightTestResult = { ok: true, confirmed: true, text: 'Connection successful — light is on' };

function open(t: BilliardTable, lightAvailable = true, testLight = vi.fn(async (..._: unknown[]) => switched)) {
  const onSave = vi.fn();
  const onDelete = vi.fn();
  // The core makes the stored text; here a stand-in that shows which fields it was given.
  const editLightDraft = vi.fn(async (driver: string | null, d: LightDraft) => ({ lightConfig: driver ? `made from ${d.url}` : null, preview: null }));
  const root = render(
    <TableSettingsDialog
      open table={t} loading={false} deleting={false} lightAvailable={lightAvailable} onClose={() => {}} onSave={onSave} onDelete={onDelete}
      testLight={testLight} listSerialPorts={async () => []} lightForm={lightForm} editLightDraft={editLightDraft}
    />,
  ).baseElement as HTMLElement;
  return { root, onSave, onDelete, testLight, editLightDraft };
}

describe('table settings dialog', () => {
  beforeAll(useEnglish);
  afterEach(cleanup);

  it('sends the form as filled in: the maintenance switch, the name and the order field as they stand', () => {
    const { root, onSave } = open(table('maintenance'));
    expect((root.querySelector('#ts-url') as HTMLInputElement).value).toBe('http://10.0.0.5');
    expect(root.textContent).toContain('http://10.0.0.5/?pin=3&state=1');
    fireEvent.click(root.querySelector('.kv-check input')!);
    fireEvent.input(root.querySelector('#ts-sort')!, { target: { value: 'abc' } });
    fireEvent.input(root.querySelector('#ts-name')!, { target: { value: '  ' } });
    fireEvent.click(root.querySelector('[data-testid=table-settings-save]')!);
    expect(onSave).toHaveBeenCalledWith('t1', { name: '  ', type: 'pool', maintenance: false, sortOrder: '', capacity: '', lightDriver: 'http_relay', lightDraft: draft });
  });

  it('sends each light edit to the core and saves the fields as typed, whether or not the core has answered', () => {
    const { root, onSave, editLightDraft } = open(table('idle'));
    fireEvent.input(root.querySelector('#ts-url')!, { target: { value: ' http://10.0.0.9 ' } });
    expect(editLightDraft).toHaveBeenLastCalledWith('http_relay', { ...draft, url: ' http://10.0.0.9 ' });
    fireEvent.change(root.querySelector('#ts-source')!, { target: { value: 'mqtt' } });
    expect(editLightDraft).toHaveBeenLastCalledWith('mqtt', { ...draft, url: ' http://10.0.0.9 ' });
    expect(root.querySelector('#ts-broker')).not.toBeNull();
    fireEvent.click(root.querySelector('[data-testid=table-settings-save]')!);
    expect(onSave).toHaveBeenCalledWith('t1', expect.objectContaining({ lightDriver: 'mqtt', lightDraft: { ...draft, url: ' http://10.0.0.9 ' } }));
  });

  it('takes the fields the core moves when a choice changes, and shows what blank fields stand for', async () => {
    // The core's answer: with TLS the port that held the plain default takes the TLS one.
    const editLightDraft = vi.fn(async (_driver: string | null, d: LightDraft) => ({
      lightConfig: null, preview: null,
      draft: { ...d, mqtt_port: d.use_tls && d.mqtt_port === '1883' ? '8883' : d.mqtt_port },
      defaults: { pin: '1', mqtt_port: d.use_tls ? '8883' : '1883', tcp_port: '502', serial_channel: '0' },
    }));
    const mqtt: TableSettingsDialogView = { ...lightForm, lightDriver: 'mqtt' };
    const root = render(
      <TableSettingsDialog
        open table={table('idle', { lightDriver: 'mqtt' })} loading={false} deleting={false} lightAvailable onClose={() => {}} onSave={() => {}}
        onDelete={() => {}} testLight={async () => switched} listSerialPorts={async () => []} lightForm={mqtt} editLightDraft={editLightDraft}
      />,
    ).baseElement as HTMLElement;
    const port = () => root.querySelector('#ts-mqtt-port') as HTMLInputElement;
    const tls = [...root.querySelectorAll('.kv-check input')].at(-1) as HTMLInputElement;
    await act(async () => {
      fireEvent.click(tls);
    });
    // The page sent only the switch; the port came back from the core.
    expect(editLightDraft).toHaveBeenLastCalledWith('mqtt', { ...draft, use_tls: true });
    await waitFor(() => expect(port().value).toBe('8883'));
    await act(async () => {
      fireEvent.input(port(), { target: { value: '' } });
    });
    await waitFor(() => expect(port().placeholder).toBe('8883'));
  });

  it('keeps a light source chosen before the core read the stored configuration', async () => {
    const editLightDraft = vi.fn(async (driver: string | null, d: LightDraft) => ({ lightConfig: driver ? `made from ${d.url}` : null, preview: null }));
    const props = {
      open: true, table: table('idle', { lightDriver: null, lightConfig: null }), loading: false, deleting: false, lightAvailable: false,
      onClose: () => {}, onSave: () => {}, onDelete: () => {}, testLight: async () => switched, listSerialPorts: async () => [], editLightDraft,
    };
    // The dialog is open before the core's reading of the light section has come.
    const r = render(<TableSettingsDialog {...props} lightForm={null} />);
    const root = r.baseElement as HTMLElement;
    fireEvent.change(root.querySelector('#ts-source')!, { target: { value: 'http_relay' } });
    expect(root.textContent).toContain('Physical relay control is only available in the desktop app.');
    await act(async () => {
      r.rerender(<TableSettingsDialog {...props} lightForm={{ ...lightForm, lightDriver: null }} />);
    });
    expect((root.querySelector('#ts-source') as HTMLSelectElement).value).toBe('http_relay');
    expect(editLightDraft).toHaveBeenLastCalledWith('http_relay', draft);
  });

  it('offers no maintenance switch or delete while playing, and sends no configuration without a driver', () => {
    const { root, onSave } = open(table('playing'));
    expect((root.querySelector('.kv-check input') as HTMLInputElement).disabled).toBe(true);
    expect(button(root, 'Delete table')).toBeUndefined();
    fireEvent.change(root.querySelector('#ts-source')!, { target: { value: '' } });
    fireEvent.input(root.querySelector('#ts-sort')!, { target: { value: '-4.7' } });
    fireEvent.input(root.querySelector('#ts-capacity')!, { target: { value: '4' } });
    fireEvent.click(root.querySelector('[data-testid=table-settings-save]')!);
    expect(onSave).toHaveBeenCalledWith('t1', { name: 'Seven', type: 'pool', maintenance: false, sortOrder: '-4.7', capacity: '4', lightDriver: null, lightDraft: draft });
  });

  it("deletes in two steps and reports a failed relay test in its own line, with the driver's words behind it", async () => {
    const testLight = vi.fn(
      async (..._: unknown[]): Promise<LightTestResult> => ({
        ok: false, confirmed: false, text: 'Seven: the light controller did not answer in time', details: 'HTTP relay request failed: timeout',
      }),
    );
    const { root, onDelete } = open(table('idle'), true, testLight);
    fireEvent.click(button(root, 'Delete table')!);
    expect(onDelete).not.toHaveBeenCalled();
    fireEvent.click(button(root, 'Confirm delete')!);
    expect(onDelete).toHaveBeenCalledWith('t1');
    await act(async () => {
      fireEvent.click(button(root, 'Test ON')!);
    });
    // The test sends the text the core makes of the fields as they stand, as a save would store it.
    expect(testLight).toHaveBeenCalledWith('http_relay', 'made from http://10.0.0.5', true, 'Seven');
    const result = () => root.querySelector('[data-testid=light-test-result]');
    await waitFor(() => expect(result()?.className).toContain('kv-dlg__notice--error'));
    expect(result()!.firstChild!.textContent).toBe('Seven: the light controller did not answer in time');
    expect(result()!.querySelector('details')!.textContent).toBe('DetailsHTTP relay request failed: timeout');

    // A device that cannot answer was sent the command: a warning, never a success.
    testLight.mockResolvedValueOnce({ ok: true, confirmed: false, text: 'Sent. This device gives no confirmation: check that the light is on' });
    await act(async () => {
      fireEvent.click(button(root, 'Test ON')!);
    });
    await waitFor(() => expect(result()?.className).toContain('kv-dlg__notice--warning'));
    expect(result()!.textContent).toBe('Sent. This device gives no confirmation: check that the light is on');
  });

  it('outside the desktop program warns and keeps the test buttons off', () => {
    const { root } = open(table('idle'), false);
    expect(root.textContent).toContain('Physical relay control is only available in the desktop app.');
    expect(button(root, 'Test ON')!.disabled).toBe(true);
  });
});
