import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render } from '@testing-library/preact';
import { useState } from 'preact/hooks';
import { CreateTableDialog, EMPTY_TABLE_DRAFT, EndSessionDialog, StartSessionDialog, type CreateTableDraft } from '.';
import { useEnglish } from '../test/english';
import type { BilliardTable, BilliardTariff, EndDialogView } from '../bridge/types';

const T0 = Date.parse('2026-03-01T12:00:00.000Z');
const iso = (ms: number) => new Date(ms).toISOString();
const NB = '\u00a0';

// Tariffs as the core publishes them, with its duration and money texts.
const tariffs: BilliardTariff[] = [
  { id: 'b', name: 'Evening', durationMinutes: 120, price: 1800, sortOrder: 1, durationText: '2 h', priceText: `1${NB}800${NB}₸` },
  { id: 'a', name: '1 h', durationMinutes: 60, price: 1000, sortOrder: 0, durationText: '1 h', priceText: `1${NB}000${NB}₸` },
  { id: 'c', name: '30 min', durationMinutes: 30, price: 600, sortOrder: 1, durationText: '30 min', priceText: `600${NB}₸` },
];
const idle: BilliardTable = { id: 'tbl', name: 'Table 3', type: 'pool', status: 'idle', lightIsOn: false, lightDriver: null };
const playing = (session: Partial<NonNullable<BilliardTable['activeSession']>>): BilliardTable => ({
  ...idle,
  status: 'playing',
  activeSession: { id: 's1', tableId: 'tbl', tariffId: null, startedAt: iso(T0), scheduledEndAt: null, isUnlimited: true, ...session },
});
const button = (root: HTMLElement, text: string) =>
  [...root.querySelectorAll('button')].find((b) => b.textContent?.includes(text)) as HTMLButtonElement;

beforeAll(useEnglish);
beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(T0);
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe('start dialog', () => {
  const open = (props: Partial<Parameters<typeof StartSessionDialog>[0]> = {}) => {
    const onConfirm = vi.fn();
    const r = render(
      <StartSessionDialog open loading={false} table={idle} tariffs={tariffs} initial={null} onClose={() => {}} onConfirm={onConfirm} {...props} />,
    );
    return { ...r, onConfirm, root: r.baseElement as HTMLElement };
  };

  it('lists tariffs in the order given, selects the core\'s first choice and submits only the choice', () => {
    const { root, onConfirm } = open({ tariffs: [tariffs[1]!, tariffs[2]!, tariffs[0]!], initial: { tariffId: 'a', note: '' } });
    const tiles = [...root.querySelectorAll('.kv-tile')].map((x) => x.textContent);
    expect(tiles).toEqual([`1 h1${NB}000${NB}₸`, `30 min600${NB}₸`, `2 h1${NB}800${NB}₸Evening`, '∞ UnlimitedManual end']);
    const start = root.querySelector('[data-testid=start-confirm]') as HTMLButtonElement;
    expect(start.textContent).toBe(`▶ Start — 1${NB}000${NB}₸`);
    fireEvent.input(root.querySelector('#start-note')!, { target: { value: '  Ivan  ' } });
    fireEvent.click(start);
    // No instant travels: the core works out the end on its own clock.
    expect(onConfirm).toHaveBeenCalledWith({ tableId: 'tbl', tariffId: 'a', isUnlimited: false, note: 'Ivan' });
  });

  it('asks first on a table held for a booking, offering play that ends as the booking starts', () => {
    const held: BilliardTable = {
      ...idle,
      booking: { id: 'r1', clientName: 'Aida', reservedFrom: iso(T0 + 25 * 60_000), timeText: '18:25', minutesLeft: 25, minutesLeftText: '25 min', holds: true },
    };
    const { root, onConfirm } = open({ table: held, initial: { tariffId: 'a', note: '' } });
    const notice = root.querySelector('[data-testid=start-booking-hold]')!;
    // The time is the core's text, in the hall's time: the page adds nothing of its own.
    expect(notice.textContent).toBe('Table 3 is booked for Aida at 18:25 (in 25 min). Start play here anyway?');
    fireEvent.click(root.querySelector('[data-testid=start-until-booking]')!);
    expect(onConfirm).toHaveBeenLastCalledWith({ tableId: 'tbl', tariffId: 'a', isUnlimited: false, untilBooking: 'r1' });
    const anyway = root.querySelector('[data-testid=start-confirm]') as HTMLButtonElement;
    expect(anyway.textContent).toBe(`Start without a limit — 1${NB}000${NB}₸`);
    fireEvent.click(anyway);
    expect(onConfirm).toHaveBeenLastCalledWith({ tableId: 'tbl', tariffId: 'a', isUnlimited: false });
    // A booking only shown, not holding, asks nothing.
    cleanup();
    const shown = open({ table: { ...held, booking: { ...held.booking!, minutesLeft: 50, holds: false } } });
    expect(shown.root.querySelector('[data-testid=start-booking-hold]')).toBeNull();
    expect(shown.root.querySelector('[data-testid=start-until-booking]')).toBeNull();
  });

  it('submits unlimited play with the tariff chosen for the price, and no note when blank', () => {
    const { root, onConfirm } = open({ tariffs: [tariffs[1]!, tariffs[2]!, tariffs[0]!], initial: { tariffId: 'c', note: '' } });
    expect(button(root, '30 min').getAttribute('aria-pressed')).toBe('true');
    fireEvent.click(button(root, '∞ Unlimited'));
    expect(root.textContent).toContain('Tariff for price calculation');
    expect(button(root, 'No tariff').getAttribute('aria-pressed')).toBe('true');
    const calcTiles = root.querySelectorAll('.kv-tiles')[1]!.querySelectorAll('.kv-tile');
    fireEvent.click(calcTiles[2]!); // second tariff in order: 30 min
    fireEvent.input(root.querySelector('#start-note')!, { target: { value: '   ' } });
    fireEvent.click(root.querySelector('[data-testid=start-confirm]')!);
    expect(onConfirm).toHaveBeenCalledWith({ tableId: 'tbl', tariffId: 'c', isUnlimited: true });
  });

  it('makes no choice of its own: unlimited while the core names no tariff, the core\'s tile when reopened', () => {
    const props = { loading: false, table: idle, tariffs: [tariffs[1]!, tariffs[2]!], onClose: () => {}, onConfirm: vi.fn() };
    const { baseElement, rerender } = render(<StartSessionDialog open {...props} initial={{ tariffId: null, note: '' }} />);
    const el = baseElement as HTMLElement;
    expect(button(el, '∞ Unlimited').getAttribute('aria-pressed')).toBe('true');
    expect(button(el, '1 h').getAttribute('aria-pressed')).toBe('false');
    // Closed, then opened again with the core's next choice and note.
    rerender(<StartSessionDialog open={false} {...props} initial={null} />);
    rerender(<StartSessionDialog open {...props} initial={{ tariffId: 'c', note: 'Ann' }} />);
    expect(button(el, '30 min').getAttribute('aria-pressed')).toBe('true');
    expect((el.querySelector('#start-note') as HTMLInputElement).value).toBe('Ann');
  });

  it('with no tariffs offers only unlimited play, without the price section', () => {
    const { root, onConfirm } = open({ tariffs: [], initial: { tariffId: null, note: 'Anna — window' } });
    expect(root.querySelectorAll('.kv-tile')).toHaveLength(1);
    expect(root.textContent).not.toContain('Tariff for price calculation');
    expect((root.querySelector('[data-testid=start-confirm]') as HTMLElement).textContent).toBe('▶ Start');
    fireEvent.click(root.querySelector('[data-testid=start-confirm]')!);
    expect(onConfirm).toHaveBeenCalledWith({ tableId: 'tbl', tariffId: null, isUnlimited: true, note: 'Anna — window' });
  });
});

describe('end dialog', () => {
  const hour = tariffs[1]!;
  const figures = (minutesText: string, offer: number | null, amountText: string | null): EndDialogView => ({
    offer, minutes: 0, minutesText, amountLabel: 'Amount (€)', amountText, discountText: null, discountInvalid: false, bill: null,
  });
  const open = (table: BilliardTable, f: EndDialogView) => {
    const onConfirm = vi.fn();
    const onAmount = vi.fn();
    const r = render(<EndSessionDialog open loading={false} table={table} figures={f} onAmount={onAmount} onClose={() => {}} onConfirm={onConfirm} />);
    const root = r.baseElement as HTMLElement;
    return { ...r, root, onConfirm, onAmount, amount: root.querySelector('#end-amount') as HTMLInputElement };
  };

  it('shows the core\'s minutes, offer and button figure, and sends the amount as typed', () => {
    const table = { ...playing({ tariffId: 'a', startedAt: iso(T0 - 61 * 60_000) }), activeTariff: hour };
    const { root, amount, onConfirm, onAmount, rerender } = open(table, figures('1 h 1 m', 1017, `1${NB}017${NB}₸`));
    expect(root.textContent).toContain(`Tariff 1 h = 1${NB}000${NB}₸ → proportional calculation`);
    expect(root.querySelector('[data-testid=end-duration]')!.textContent).toBe('1 h 1 m');
    expect(amount.value).toBe('1017');
    expect((root.querySelector('#end-payment') as HTMLSelectElement).value).toBe('cash');

    // A new snapshot moves the minutes; the amount typed so far stays.
    fireEvent.input(amount, { target: { value: '1200.5' } });
    expect(onAmount).toHaveBeenLastCalledWith('1200.5');
    rerender(
      <EndSessionDialog open loading={false} table={table} figures={figures('1 h 2 m', 1017, `1${NB}201${NB}₸`)} onAmount={onAmount} onClose={() => {}} onConfirm={onConfirm} />,
    );
    expect(root.querySelector('[data-testid=end-duration]')!.textContent).toBe('1 h 2 m');
    expect(amount.value).toBe('1200.5');

    fireEvent.change(root.querySelector('#end-payment')!, { target: { value: 'card' } });
    const accept = root.querySelector('[data-testid=end-confirm]') as HTMLButtonElement;
    expect(accept.textContent).toBe(`✓ Accept Payment 1${NB}201${NB}₸`);
    fireEvent.click(accept);
    expect(onConfirm).toHaveBeenCalledWith({ sessionId: 's1', tableId: 'tbl', amount: '1200.5', paymentMethod: 'card' });
  });

  it('shows the offer in lines and their total before the payment is taken', () => {
    const bill: EndDialogView['bill'] = {
      lines: [
        { kind: 'play', label: '17:30–17:50', detail: '20 min at 1 000 ₸ per hour', amountText: '333 ₸' },
        { kind: 'pause', label: '17:50–18:10', detail: 'Pause, 20 min', amountText: null },
        { kind: 'play', label: '18:10–18:40', detail: '30 min at 500 ₸ per hour · Happy hour', amountText: '250 ₸' },
      ],
      offerText: null, totalText: '584 ₸', derived: false, hallName: 'Hall', tableName: 'Pool', startedText: null, endedText: null, paymentText: null,
    };
    const { root } = open(playing({ startedAt: iso(T0 - 70 * 60_000) }), { ...figures('50 min', 584, '584 ₸'), bill });
    const items = [...root.querySelectorAll('[data-testid=end-bill] li')];
    expect(items.map((l) => l.getAttribute('data-kind'))).toEqual(['play', 'pause', 'play']);
    expect(items[2]!.textContent).toBe('18:10–18:4030 min at 500 ₸ per hour · Happy hour250 ₸');
    expect(root.querySelector('[data-testid=end-bill-total]')!.textContent).toContain('584 ₸');
    // The bill comes before the amount field and the accept button.
    const order = root.querySelector('[data-testid=end-bill]')!.compareDocumentPosition(root.querySelector('#end-amount')!);
    expect(order & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy();
  });

  it('leaves the field empty without an offer and sends what is there', () => {
    const { root, amount, onConfirm } = open(playing({ startedAt: iso(T0 - 5 * 60_000) }), figures('5 min', null, null));
    expect(amount.value).toBe('');
    const accept = root.querySelector('[data-testid=end-confirm]') as HTMLButtonElement;
    expect(accept.textContent).toBe('✓ Accept Payment');
    fireEvent.input(root.querySelector('#end-note')!, { target: { value: ' paid later ' } });
    fireEvent.click(accept);
    expect(onConfirm).toHaveBeenCalledWith({ sessionId: 's1', tableId: 'tbl', amount: '', paymentMethod: 'cash', note: 'paid later' });
  });

  it('sends a discount with its reason and shows what the core takes off', () => {
    const onConfirm = vi.fn();
    const onDiscount = vi.fn();
    const table = playing({ startedAt: iso(T0 - 30 * 60_000) });
    const show = (f: EndDialogView) => (
      <EndSessionDialog open loading={false} table={table} figures={f} onAmount={() => {}} onDiscount={onDiscount} onClose={() => {}} onConfirm={onConfirm} onVoid={() => {}} />
    );
    const r = render(show(figures('30 min', 500, `500${NB}₸`)));
    const root = r.baseElement as HTMLElement;
    expect(root.querySelector('#end-discount')).toBeNull();
    fireEvent.change(root.querySelector('#end-discount-kind')!, { target: { value: 'percent' } });
    fireEvent.input(root.querySelector('#end-discount')!, { target: { value: '10' } });
    expect(onDiscount).toHaveBeenLastCalledWith('percent', '10');
    r.rerender(show({ ...figures('30 min', 500, `450${NB}₸`), discountText: `50${NB}₸` }));
    expect(root.querySelector('[data-testid=end-discount]')!.textContent).toBe(`Discount: −50${NB}₸`);
    expect(root.querySelector('[data-testid=end-confirm]')!.textContent).toBe(`✓ Accept Payment 450${NB}₸`);
    // A refused discount is said under its field.
    r.rerender(show({ ...figures('30 min', 500, `500${NB}₸`), discountInvalid: true }));
    expect(root.textContent).toContain('Enter a discount above zero and below the amount');
    fireEvent.input(root.querySelector('#end-discount-reason')!, { target: { value: ' regular ' } });
    fireEvent.click(root.querySelector('[data-testid=end-confirm]')!);
    expect(onConfirm).toHaveBeenCalledWith({
      sessionId: 's1', tableId: 'tbl', amount: '500', paymentMethod: 'cash', discountKind: 'percent', discount: '10', discountReason: 'regular',
    });
  });

  it('keeps Accept off with the reason when the core refuses the amount or the play has ended elsewhere', () => {
    const table = playing({ startedAt: iso(T0 - 30 * 60_000) });
    const { root, rerender, onConfirm } = open(table, { ...figures('30 min', 500, null), amountInvalid: true });
    const accept = root.querySelector('[data-testid=end-confirm]') as HTMLButtonElement;
    expect(root.textContent).toContain('Enter a valid amount greater than zero');
    expect(accept.disabled).toBe(true);
    expect(accept.textContent).toBe('✓ Accept Payment');
    fireEvent.click(accept);
    expect(onConfirm).not.toHaveBeenCalled();
    rerender(<EndSessionDialog open loading={false} table={table} figures={{ ...figures('30 min', 500, `500${NB}₸`), sessionGone: true }} onAmount={() => {}} onClose={() => {}} onConfirm={onConfirm} />);
    expect(root.querySelector('[data-testid=end-gone]')!.textContent).toBe('This play has already been ended on another page or device');
    expect((root.querySelector('[data-testid=end-confirm]') as HTMLButtonElement).disabled).toBe(true);
  });

  it('voids only with a reason, from the dialog or opened at the void form', () => {
    const onVoid = vi.fn();
    const onConfirm = vi.fn();
    const table = playing({ startedAt: iso(T0 - 3 * 60_000) });
    const r = render(
      <EndSessionDialog open loading={false} table={table} figures={figures('3 min', null, null)} onAmount={() => {}} onClose={() => {}} onConfirm={onConfirm} onVoid={onVoid} />,
    );
    const root = r.baseElement as HTMLElement;
    fireEvent.click(root.querySelector('[data-testid=end-void]')!);
    const confirm = root.querySelector('[data-testid=void-confirm]') as HTMLButtonElement;
    expect(root.textContent).toContain('No payment is taken');
    expect(confirm.disabled).toBe(true);
    fireEvent.input(root.querySelector('#void-reason')!, { target: { value: '   ' } });
    expect(confirm.disabled).toBe(true);
    fireEvent.input(root.querySelector('#void-reason')!, { target: { value: ' wrong table ' } });
    fireEvent.click(confirm);
    expect(onVoid).toHaveBeenCalledWith('tbl', 'wrong table');
    expect(onConfirm).not.toHaveBeenCalled();
    cleanup();

    const atVoid = render(
      <EndSessionDialog open atVoid loading={false} table={table} figures={figures('3 min', null, null)} onAmount={() => {}} onClose={() => {}} onConfirm={onConfirm} onVoid={onVoid} />,
    ).baseElement as HTMLElement;
    expect(atVoid.querySelector('[data-testid=void-confirm]')).not.toBeNull();
    expect(atVoid.querySelector('[data-testid=end-confirm]')).toBeNull();
  });
});

describe('create-table dialog', () => {
  it('adds only a named table, trims it, and starts the next one afresh', () => {
    const onCreate = vi.fn();
    function Host() {
      const [draft, setDraft] = useState<CreateTableDraft>(EMPTY_TABLE_DRAFT);
      return <CreateTableDialog open loading={false} draft={draft} onDraft={setDraft} onClose={() => {}} onCreate={onCreate} />;
    }
    const root = render(<Host />).baseElement as HTMLElement;
    const add = root.querySelector('[data-testid=create-table-confirm]') as HTMLButtonElement;
    const name = root.querySelector('#create-table-name') as HTMLInputElement;
    const type = root.querySelector('#create-table-type') as HTMLSelectElement;
    expect(type.value).toBe('standard');
    fireEvent.input(name, { target: { value: '   ' } });
    expect(add.disabled).toBe(true);
    fireEvent.input(name, { target: { value: '  VIP 1 ' } });
    fireEvent.change(type, { target: { value: 'vip' } });
    fireEvent.click(add);
    expect(onCreate).toHaveBeenCalledWith('VIP 1', 'vip');
    expect(name.value).toBe('');
    expect(type.value).toBe('standard');
  });
});
