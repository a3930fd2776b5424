import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render } from '@testing-library/preact';
import { TableSettingsDialog } from '.';
import { useEnglish } from '../test/english';
import type { BilliardTable } from '../bridge/types';

const table = (status: string, extra: Partial<BilliardTable> = {}): BilliardTable => ({
  id: 't1', name: 'Seven', type: 'pool', status, lightIsOn: false, lightDriver: 'http_relay',
  lightConfig: '{"preset":"generic","url":"http://10.0.0.5","pin":"3"}', sortOrder: 2, ...extra,
});
const button = (root: HTMLElement, text: string) => [...root.querySelectorAll('button')].find((b) => b.textContent?.includes(text)) as HTMLButtonElement | undefined;

function open(t: BilliardTable, lightAvailable = true, testLight = vi.fn(async () => {})) {
  const onSave = vi.fn();
  const onDelete = vi.fn();
  const root = render(
    <TableSettingsDialog open table={t} loading={false} deleting={false} lightAvailable={lightAvailable} onClose={() => {}} onSave={onSave} onDelete={onDelete} testLight={testLight} listSerialPorts={async () => []} />,
  ).baseElement as HTMLElement;
  return { root, onSave, onDelete, testLight };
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
    expect(onSave).toHaveBeenCalledWith('t1', {
      name: '  ', type: 'pool', maintenance: false, sortOrder: '', lightDriver: 'http_relay',
      lightConfig: '{"preset":"generic","url":"http://10.0.0.5","pin":"3"}',
    });
  });

  it('offers no maintenance switch or delete while playing, and sends no configuration without a driver', () => {
    const { root, onSave } = open(table('playing'));
    expect((root.querySelector('.kv-check input') as HTMLInputElement).disabled).toBe(true);
    expect(button(root, 'Delete table')).toBeUndefined();
    fireEvent.change(root.querySelector('#ts-source')!, { target: { value: '' } });
    fireEvent.input(root.querySelector('#ts-sort')!, { target: { value: '-4.7' } });
    fireEvent.click(root.querySelector('[data-testid=table-settings-save]')!);
    expect(onSave).toHaveBeenCalledWith('t1', { name: 'Seven', type: 'pool', maintenance: false, sortOrder: '-4.7', lightDriver: null, lightConfig: null });
  });

  it('deletes in two steps and reports a failed relay test in its own line', async () => {
    const testLight = vi.fn(async () => {
      throw new Error('HTTP relay request failed: timeout');
    });
    const { root, onDelete } = open(table('idle'), true, testLight);
    fireEvent.click(button(root, 'Delete table')!);
    expect(onDelete).not.toHaveBeenCalled();
    fireEvent.click(button(root, 'Confirm delete')!);
    expect(onDelete).toHaveBeenCalledWith('t1');
    await act(async () => {
      fireEvent.click(button(root, 'Test ON')!);
    });
    expect(testLight).toHaveBeenCalledWith('http_relay', '{"preset":"generic","url":"http://10.0.0.5","pin":"3"}', true);
    expect(root.textContent).toContain('Error: HTTP relay request failed: timeout');
  });

  it('outside the desktop program warns and keeps the test buttons off', () => {
    const { root } = open(table('idle'), false);
    expect(root.textContent).toContain('Physical relay control is only available in the desktop app.');
    expect(button(root, 'Test ON')!.disabled).toBe(true);
  });
});
