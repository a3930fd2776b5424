import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render } from '@testing-library/preact';
import { ReservationDialog, overlappingBooking, toLocalInput } from '.';
import { useEnglish } from '../test/english';
import type { BilliardReservation, BilliardTable } from '../bridge/types';

const T0 = new Date(2026, 2, 1, 18, 0).getTime(); // local 18:00
const at = (h: number, m = 0) => new Date(2026, 2, 1, h, m).getTime();
const booking = (id: string, from: number, until: number, extra: Partial<BilliardReservation> = {}): BilliardReservation => ({
  id, tableId: 't1', clientName: `client ${id}`, clientPhone: null, reservedFrom: new Date(from).toISOString(),
  reservedUntil: new Date(until).toISOString(), tariffId: null, status: 'pending', note: null, ...extra,
});
const tables: BilliardTable[] = [
  { id: 't1', name: 'One', type: 'pool', status: 'idle', lightIsOn: false, lightDriver: null },
  { id: 't2', name: 'Two', type: 'pool', status: 'idle', lightIsOn: false, lightDriver: null },
];

describe('overlap warning', () => {
  const list = [booking('a', at(20), at(22)), booking('x', at(19), at(23), { status: 'cancelled' }), booking('b', at(21), at(23), { tableId: 't2' })];
  it.each([
    ['touching at the end', at(22), at(23), null, null],
    ['inside the first', at(21), at(23), null, 'a'],
    ['the booking being edited', at(20), at(21), 'a', null],
    ['before everything', at(18), at(20), null, null],
  ])('%s', (_n, from, until, editing, want) => {
    expect(overlappingBooking(list, 't1', from, until, editing)?.id ?? null).toBe(want);
  });
});

describe('reservation dialog', () => {
  beforeAll(useEnglish);
  beforeEach(() => {
    vi.useFakeTimers();
    vi.setSystemTime(T0);
  });
  afterEach(() => {
    cleanup();
    vi.useRealTimers();
  });

  it('starts a new booking half an hour ahead on the given table and saves it in UTC', () => {
    const onSave = vi.fn();
    const root = render(
      <ReservationDialog open loading={false} tables={tables} tariffs={[]} reservations={[booking('a', at(20), at(22))]} businessId="biz" existing={null} defaultTableId="t1" onClose={() => {}} onSave={onSave} />,
    ).baseElement as HTMLElement;
    const q = (sel: string) => root.querySelector(sel) as HTMLInputElement;
    const save = root.querySelector('[data-testid=reservation-save]') as HTMLButtonElement;
    expect([q('#res-table').value, q('#res-from').value, q('#res-until').value, q('#res-status').value]).toEqual([
      't1', toLocalInput(at(18, 30)), toLocalInput(at(20)), 'pending',
    ]);
    expect(save.disabled).toBe(true); // no client name yet
    fireEvent.input(q('#res-client'), { target: { value: ' Anna ' } });
    expect(root.textContent).not.toContain('overlapping');

    fireEvent.input(q('#res-until'), { target: { value: toLocalInput(at(18, 30)) } });
    expect(root.textContent).toContain('End time must be after start time');
    expect(save.disabled).toBe(true);

    fireEvent.input(q('#res-until'), { target: { value: toLocalInput(at(21)) } });
    expect(root.textContent).toContain('This table already has an overlapping booking (client a)');
    expect(save.disabled).toBe(false);
    fireEvent.input(q('#res-phone'), { target: { value: '   ' } });
    fireEvent.click(save);
    expect(onSave).toHaveBeenCalledWith(
      {
        businessId: 'biz', tableId: 't1', clientName: 'Anna', clientPhone: null,
        reservedFrom: new Date(at(18, 30)).toISOString(), reservedUntil: new Date(at(21)).toISOString(),
        tariffId: null, status: 'pending', note: null,
      },
      null,
    );
  });

  it('cannot be saved without tables', () => {
    const root = render(
      <ReservationDialog open loading={false} tables={[]} tariffs={[]} reservations={[]} businessId="biz" existing={null} defaultTableId={null} onClose={() => {}} onSave={() => {}} />,
    ).baseElement as HTMLElement;
    fireEvent.input(root.querySelector('#res-client')!, { target: { value: 'Anna' } });
    expect((root.querySelector('[data-testid=reservation-save]') as HTMLButtonElement).disabled).toBe(true);
  });
});
