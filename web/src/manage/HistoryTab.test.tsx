import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render } from '@testing-library/preact';
import { HistoryTab } from '.';
import { countKeyIn, setDictionary } from '../i18n';
import { useEnglish } from '../test/english';
import type { BillView, HistoryView } from '../bridge/types';

const row = (id: string) => ({
  id, tableLabel: 'Pool', startedAt: '2026-05-10T10:00:00.000Z', startedText: '10.05, 15:00', durationMinutes: 60, durationText: '1 h',
  amount: 1500, amountText: '1 500 ₸', paymentMethod: 'cash', note: null,
  voidedAt: null, voidReason: null, offerText: null, discountText: null, discountPercent: null, discountReason: null,
  bill: null as BillView | null,
});
const view = (extra: Partial<HistoryView>): HistoryView => ({
  loading: false, empty: false, count: 0, fromAfterTo: false, more: false, sessions: [], total: 0, totalText: '0 ₸',
  filter: { tableId: 'all', paymentMethod: 'all', fromDate: '', toDate: '' }, filterActive: false, ...extra,
});

function show(history: HistoryView) {
  const handlers = { onFilter: vi.fn(), onExport: vi.fn(), onMore: vi.fn() };
  const root = render(<HistoryTab history={history} tables={[]} {...handlers} />).baseElement as HTMLElement;
  return { root, ...handlers };
}

describe('history tab', () => {
  beforeAll(() => {
    useEnglish();
    setDictionary('en', {
      'billiard.session.history.sessions': '{count} sessions',
      'billiard.session.history.sessions.one': '{count} session',
      'billiard.session.history.empty': 'Session history is empty',
      'billiard.history.noMatch': 'No sessions match the filter',
      'billiard.history.fromAfterTo': 'The start date is after the end date',
      'billiard.history.showMore': 'Show more',
      'billiard.history.exportCsv': 'Export CSV',
      'billiard.session.history.voided': 'Voided',
      'billiard.session.history.offered': 'Offered',
      'billiard.session.history.discount': 'Discount',
      'billiard.bill.show': 'Show bill',
      'billiard.bill.hide': 'Hide bill',
      'billiard.bill.total': 'Total',
      'billiard.bill.receipt': 'Receipt',
      'billiard.analytics.print': 'Print',
    });
  });
  afterEach(cleanup);

  it('counts by the language plural rules', () => {
    expect(countKeyIn('en', 'billiard.session.history.sessions', 1)).toBe('billiard.session.history.sessions.one');
    expect(countKeyIn('en', 'billiard.session.history.sessions', 250)).toBe('billiard.session.history.sessions');
    // A language without that form keeps its general text, never the English form.
    setDictionary('ru', { 'billiard.session.history.sessions': 'Сеансов: {count}' });
    expect(countKeyIn('ru', 'billiard.session.history.sessions', 1)).toBe('billiard.session.history.sessions');
    expect(show(view({ count: 1, sessions: [row('a')] })).root.querySelector('[data-testid="history-count"]')?.textContent).toBe('1 session');
    cleanup();
    expect(show(view({ count: 250, sessions: [row('a')], more: true })).root.querySelector('[data-testid="history-count"]')?.textContent).toBe('250 sessions');
  });

  it('tells an empty history from a filter that matches nothing, and pages on', () => {
    expect(show(view({ empty: true })).root.textContent).toContain('Session history is empty');
    cleanup();
    const { root, onExport } = show(view({ count: 0, filterActive: true }));
    expect(root.textContent).toContain('No sessions match the filter');
    expect(root.textContent).not.toContain('Session history is empty');
    const exportButton = [...root.querySelectorAll('button')].find((b) => b.textContent?.includes('Export CSV'))!;
    expect(exportButton.disabled).toBe(true);
    fireEvent.click(exportButton);
    expect(onExport).not.toHaveBeenCalled();
    expect([...root.querySelectorAll('button')].some((b) => b.textContent === 'Show more')).toBe(false);
    cleanup();
    const paged = show(view({ count: 250, sessions: [row('a'), row('b')], more: true }));
    fireEvent.click([...paged.root.querySelectorAll('button')].find((b) => b.textContent === 'Show more')!);
    expect(paged.onMore).toHaveBeenCalledTimes(1);
  });

  it('marks a voided play with its reason and shows the offer and discount beside an amount', () => {
    const voided = { ...row('v'), amount: null, amountText: null, paymentMethod: null, voidedAt: '2026-05-10T10:05:00.000Z', voidReason: 'wrong table' };
    const discounted = { ...row('d'), amount: 1350, amountText: '1 350 ₸', offerText: '1 400 ₸', discountText: '150 ₸', discountPercent: 10, discountReason: 'regular' };
    const { root } = show(view({ count: 2, sessions: [voided, discounted] }));
    const [first, second] = [...root.querySelectorAll('tbody tr')];
    expect(first!.getAttribute('data-voided')).toBe('true');
    expect(first!.querySelector('[data-testid=history-voided]')!.textContent).toBe('Voided');
    expect(first!.textContent).toContain('wrong table');
    expect(first!.textContent).not.toContain('₸');
    expect(second!.getAttribute('data-voided')).toBeNull();
    expect(second!.querySelector('[data-testid=history-offer]')!.textContent).toBe('Offered 1 400 ₸');
    expect(second!.querySelector('[data-testid=history-discount]')!.textContent).toBe('Discount −150 ₸ (10%)');
    expect(second!.querySelector('[data-testid=history-discount]')!.getAttribute('title')).toBe('regular');
  });

  it('says under the field when the from-date is after the to-date', () => {
    const { root } = show(view({ fromAfterTo: true, filterActive: true, filter: { tableId: 'all', paymentMethod: 'all', fromDate: '2026-05-10', toDate: '2026-05-01' } }));
    const alert = root.querySelector('[role="alert"]');
    expect(alert?.textContent).toBe('The start date is after the end date');
    const to = root.querySelectorAll('input[type="date"]')[1] as HTMLInputElement;
    expect(to.getAttribute('aria-invalid')).toBe('true');
    expect(to.getAttribute('aria-describedby')).toBe(alert?.id);
  });

  it('opens the bill of a row in lines and prints its receipt through the page print', () => {
    const bill: BillView = {
      lines: [
        { kind: 'play', label: '17:30–18:00', detail: '30 m at 1 000 ₸ per hour', amountText: '500 ₸' },
        { kind: 'play', label: '18:00–18:30', detail: '30 m at 500 ₸ per hour · Happy hour', amountText: '250 ₸' },
      ],
      offerText: null, totalText: '750 ₸', derived: false, hallName: 'Hall', tableName: 'Pool',
      startedText: '1/2/2026, 5:30:00 PM', endedText: '1/2/2026, 6:30:00 PM', paymentText: 'Card',
    };
    const voided = { ...row('v'), voidedAt: '2026-05-10T10:05:00.000Z', voidReason: 'wrong table' };
    const { root } = show(view({ count: 2, sessions: [{ ...row('a'), bill }, voided] }));
    // Voided play has no bill to open; the receipt is printed only for an open bill.
    expect(root.querySelectorAll('[data-testid=history-bill-toggle]')).toHaveLength(1);
    expect(root.querySelector('[data-testid=receipt]')).toBeNull();
    const toggle = root.querySelector('[data-testid=history-bill-toggle]') as HTMLButtonElement;
    expect(toggle.getAttribute('aria-expanded')).toBe('false');
    fireEvent.click(toggle);
    expect(toggle.getAttribute('aria-expanded')).toBe('true');
    const lines = [...root.querySelectorAll('[data-testid=history-bill-lines] li')].map((l) => l.textContent);
    expect(lines).toEqual(['17:30–18:0030 m at 1 000 ₸ per hour500 ₸', '18:00–18:3030 m at 500 ₸ per hour · Happy hour250 ₸']);
    const receipt = root.querySelector('[data-testid=receipt]')!;
    expect(receipt.textContent).toContain('Hall');
    expect(receipt.textContent).toContain('Card');
    expect(receipt.textContent).toContain('750 ₸');
    const print = vi.spyOn(window, 'print').mockImplementation(() => {});
    fireEvent.click(root.querySelector('[data-testid=history-print]')!);
    expect(print).toHaveBeenCalledTimes(1);
    print.mockRestore();
    fireEvent.click(toggle);
    expect(root.querySelector('[data-testid=history-bill]')).toBeNull();
  });
});
