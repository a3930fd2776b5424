import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render } from '@testing-library/preact';
import { ReservationDialog, toLocalInput } from '.';
import { useEnglish } from '../test/english';
import type { BilliardTable, ReservationDialogView } from '../bridge/types';

const at = (h: number, m = 0) => new Date(2026, 2, 1, h, m).getTime(); // local time
const iso = (ms: number) => new Date(ms).toISOString();
const tables: BilliardTable[] = [
  { id: 't1', name: 'One', type: 'pool', status: 'idle', lightIsOn: false, lightDriver: null },
  { id: 't2', name: 'Two', type: 'pool', status: 'idle', lightIsOn: false, lightDriver: null },
];
// The draft as the core opens it: its table and times, its checks.
const opened: ReservationDialogView = {
  tableId: 't1', reservedFrom: iso(at(18, 30)), reservedUntil: iso(at(20)), invalidRange: false, endsInPast: false,
  overlapClient: null,
};

describe('reservation dialog', () => {
  beforeAll(useEnglish);
  afterEach(cleanup);

  const show = (check: ReservationDialogView | null) => {
    const onSave = vi.fn();
    const onDraft = vi.fn();
    const props = { open: true, loading: false, tables, tariffs: [], businessId: 'biz', existing: null, onClose: () => {}, onSave, onDraft };
    const r = render(<ReservationDialog {...props} check={check} />);
    const root = r.baseElement as HTMLElement;
    const q = (sel: string) => root.querySelector(sel) as HTMLInputElement;
    const save = root.querySelector('[data-testid=reservation-save]') as HTMLButtonElement;
    const again = (next: ReservationDialogView) => r.rerender(<ReservationDialog {...props} check={next} />);
    return { root, q, save, onSave, onDraft, again };
  };

  it('opens with the core\'s draft, sends each change of table or times in UTC and shows the core\'s checks', () => {
    const { root, q, save, onSave, onDraft, again } = show(opened);
    expect([q('#res-table').value, q('#res-from').value, q('#res-until').value, q('#res-status').value]).toEqual([
      't1', toLocalInput(at(18, 30)), toLocalInput(at(20)), 'pending',
    ]);
    expect(save.disabled).toBe(true); // no client name yet
    fireEvent.input(q('#res-client'), { target: { value: ' Anna ' } });
    expect(onDraft).not.toHaveBeenCalled(); // the name is no input of the checks
    expect(save.disabled).toBe(false);

    fireEvent.input(q('#res-until'), { target: { value: toLocalInput(at(18, 30)) } });
    expect(onDraft).toHaveBeenLastCalledWith({ tableId: 't1', reservedFrom: iso(at(18, 30)), reservedUntil: iso(at(18, 30)) });
    again({ ...opened, reservedUntil: iso(at(18, 30)), invalidRange: true });
    expect(root.textContent).toContain('End time must be after start time');
    expect(save.disabled).toBe(true);

    // An end the core finds already past: said under the times, Save held.
    again({ ...opened, endsInPast: true });
    expect(root.textContent).toContain('This booking would already be over: choose a later end');
    expect(save.disabled).toBe(true);

    fireEvent.input(q('#res-until'), { target: { value: toLocalInput(at(21)) } });
    again({ ...opened, reservedUntil: iso(at(21)), overlapClient: 'client a' });
    expect(root.textContent).toContain('This table already has an overlapping booking (client a)');
    expect(save.disabled).toBe(false);

    fireEvent.input(q('#res-from'), { target: { value: '2026-03-01T1' } }); // incomplete
    expect(onDraft).toHaveBeenLastCalledWith({ tableId: 't1', reservedFrom: null, reservedUntil: iso(at(21)) });
    expect(save.disabled).toBe(true);
    fireEvent.input(q('#res-from'), { target: { value: toLocalInput(at(18, 30)) } });

    fireEvent.input(q('#res-phone'), { target: { value: '   ' } });
    fireEvent.click(save);
    expect(onSave).toHaveBeenCalledWith(
      {
        businessId: 'biz', tableId: 't1', clientName: 'Anna', clientPhone: null,
        reservedFrom: iso(at(18, 30)), reservedUntil: iso(at(21)), tariffId: null, status: 'pending', note: null,
      },
      null,
    );
  });

  it('cannot be saved while the core sees no table', () => {
    const { q, save } = show({ ...opened, tableId: null });
    fireEvent.input(q('#res-client'), { target: { value: 'Anna' } });
    expect(save.disabled).toBe(true);
  });
});
