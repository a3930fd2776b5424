import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render, waitFor } from '@testing-library/preact';
import { ReservationList, TariffEditor } from '.';
import { useEnglish } from '../test/english';
import type { BilliardReservation, BilliardTable, BilliardTariff } from '../bridge/types';

const table = { id: 't5', name: 'Table 5', type: 'pool' } as BilliardTable;
const tariff: BilliardTariff = { id: 'f1', name: 'Evening', durationMinutes: 60, price: 1000, sortOrder: 0, durationText: '1 h', priceText: '1 000 ₸' };
const booking: BilliardReservation = {
  id: 'r1', tableId: 't5', tableName: 'Table 5', clientName: 'Aida', clientPhone: null,
  reservedFrom: '2026-12-14T20:00:00', reservedUntil: '2026-12-14T22:00:00', tariffId: null, status: 'confirmed', note: null,
  fromText: '14.12, 20:00', fromClockText: '20:00', untilClockText: '22:00',
};

// One tap never destroys: each asks first, naming what goes, Cancel focused and the action in the danger style.
describe('destructive actions ask first', () => {
  beforeAll(() => useEnglish());
  afterEach(cleanup);

  const cases = [
    {
      what: 'deleting a tariff',
      show: (act: () => void) => <TariffEditor tariffs={[tariff]} onAdd={() => {}} onSaveEdit={async () => null} onDelete={act} />,
      open: (root: HTMLElement) => root.querySelector<HTMLElement>('[data-testid=tariff-delete]')!,
      says: 'The tariff "1 h · Evening" will be deleted.',
      keep: 'Cancel',
    },
    {
      what: 'cancelling a booking',
      show: (act: () => void) => (
        <ReservationList reservations={[booking]} tables={[table]} onAdd={() => {}} onConfirm={() => {}} onArrived={() => {}} onEdit={() => {}} onCancel={act} />
      ),
      open: (root: HTMLElement) => root.querySelector<HTMLElement>('.kv-res__cancel')!,
      says: 'Booking: Aida, ',
      keep: 'Keep booking',
    },
  ];

  for (const c of cases) {
    it(c.what, async () => {
      const act = vi.fn();
      const root = render(c.show(act)).baseElement as HTMLElement;
      fireEvent.click(c.open(root));
      const dialog = root.querySelector('[role=dialog]')!;
      expect(act).not.toHaveBeenCalled();
      expect(root.querySelector('[data-testid=confirm-text]')!.textContent).toContain(c.says);
      if (c.what === 'cancelling a booking') expect(root.querySelector('[data-testid=confirm-text]')!.textContent).toContain('Table 5');
      await waitFor(() => expect(document.activeElement!.textContent).toBe(c.keep));
      expect(dialog.querySelector('[data-confirm]')!.className).toContain('danger');
      // Keeping it changes nothing; the second time the action goes through.
      fireEvent.click(document.activeElement!);
      await waitFor(() => expect(root.querySelector('[role=dialog]')).toBeNull());
      expect(act).not.toHaveBeenCalled();
      fireEvent.click(c.open(root));
      fireEvent.click(root.querySelector('[data-confirm]')!);
      expect(act).toHaveBeenCalledTimes(1);
    });
  }
});
