import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render } from '@testing-library/preact';
import { AnalyticsTab } from '.';
import { setDictionary } from '../i18n';
import { useEnglish } from '../test/english';
import type { AnalyticsReportView, AnalyticsView } from '../bridge/types';

const hours = Array.from({ length: 24 }, (_, i) => `${String((i + 4) % 24).padStart(2, '0')}:00`);
const days = ['Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat', 'Sun'];

function report(): AnalyticsReportView {
  return {
    figures: [
      { key: 'revenue', label: 'Revenue', text: '3 000 ₸', previousText: '1 000 ₸', value: 3000, previous: 1000, change: 200, changeText: '+200%' },
      { key: 'utilisation', label: 'Utilisation', text: '40%', previousText: '50%', value: 0.4, previous: 0.5, change: -20, changeText: '-20%' },
      { key: 'sessions', label: 'Sessions', text: '2', previousText: '0', value: 2, previous: 0, change: null, changeText: '' },
    ],
    tableCount: 2,
    days: [
      { date: '2026-05-08', label: '05-08', percent: 40, text: '40%' },
      { date: '2026-05-09', label: '05-09', percent: 130, text: '130%' },
    ],
    tables: [{ name: 'Pool A', percent: 75, text: '75%', previousPercent: 50, previousText: '50%', playedText: '3 h' }],
    heat: {
      hours,
      rows: days.map((label, y) => ({
        label,
        cells: hours.map((h, x) => {
          const value = y === 4 && x === 14 ? 2 : y === 4 && x === 15 ? 1 : 0;
          return { value, text: value.toFixed(1), level: value * 50, label: `${label}, ${h}: ${value.toFixed(1)}` };
        }),
      })),
      maxText: '2.0',
    },
    peaks: [{ hour: 18, label: '18:00–19:00', text: '0.3' }],
    byTariff: [],
    byPayment: [
      { key: 'cash', label: 'Cash', sessions: 2, revenueText: '3 000 ₸', previousRevenueText: '1 000 ₸', widthPercent: 100, previousWidthPercent: 33, change: 200, changeText: '+200%' },
    ],
    byTableType: [],
  };
}

const view = (extra: Partial<AnalyticsView>): AnalyticsView => ({
  days: 7,
  loading: false,
  report: report(),
  totals: { revenue: 3000, revenueText: '3 000 ₸', sessions: 2, averagePerSession: 1500, averagePerSessionText: '1 500 ₸' },
  daily: [{ date: '2026-05-08', sessions: 2, revenue: 3000, revenueText: '3 000 ₸', heightPercent: 100 }],
  tables: [],
  ...extra,
});

function show(analytics: AnalyticsView) {
  const onDays = vi.fn();
  return { root: render(<AnalyticsTab analytics={analytics} days={7} onDays={onDays} />).baseElement as HTMLElement, onDays };
}

describe('analytics pictures', () => {
  beforeAll(() => {
    useEnglish();
    setDictionary('en', {
      'billiard.analytics.heatTitle': 'Tables in play by hour of the week',
      'billiard.analytics.heatLegend': 'Average tables in play',
      'billiard.analytics.previous': 'Previous period',
      'billiard.analytics.peakHours': 'Peak hours',
      'billiard.analytics.print': 'Print',
    });
  });
  afterEach(cleanup);

  it('draws the hour-of-week heat map from the core’s levels, with its numbers in a table for screen readers', () => {
    const { root } = show(view({}));
    const heat = root.querySelector('[data-testid="analytics-heat"] svg')!;
    expect(heat.getAttribute('aria-hidden')).toBe('true');
    const cells = heat.querySelectorAll('rect');
    expect(cells).toHaveLength(7 * 24);
    const friday = (x: number) => cells[4 * 24 + x]!;
    expect(friday(14).getAttribute('fill-opacity')).toBe('1');
    expect(Number(friday(15).getAttribute('fill-opacity'))).toBeCloseTo(0.575);
    expect(friday(16).getAttribute('class')).toContain('kv-heat__cell--idle');
    expect(friday(14).querySelector('title')?.textContent).toBe('Fri, 18:00: 2.0');
    // The hours start where the hall's day starts.
    expect(root.querySelector('.kv-heat__hours span')?.textContent).toBe('04');

    const table = [...root.querySelectorAll('table.kv-sr-only')].find((t) => t.querySelector('caption')?.textContent?.startsWith('Tables in play'))!;
    const rows = table.querySelectorAll('tbody tr');
    expect(rows).toHaveLength(7);
    expect(rows[4]!.querySelector('th')?.textContent).toBe('Fri');
    expect(rows[4]!.querySelectorAll('td')[14]?.textContent).toBe('2.0');
    expect(root.querySelector('[data-testid="analytics-peaks"]')?.textContent).toContain('18:00–19:00');
  });

  it('sets each figure beside the previous period’s with the change’s direction', () => {
    const { root } = show(view({}));
    const rows = root.querySelectorAll('[data-testid="analytics-figures"] tr');
    expect(rows).toHaveLength(3);
    expect(rows[0]!.textContent).toContain('3 000 ₸');
    expect(rows[0]!.textContent).toContain('1 000 ₸');
    expect(rows[0]!.querySelector('.kv-change--up')?.textContent).toBe('▲ +200%');
    expect(rows[1]!.querySelector('.kv-change--down')?.textContent).toBe('▼ -20%');
    expect(rows[2]!.querySelector('.kv-change')).toBeNull(); // nothing to compare with
  });

  it('keeps bars inside their track and draws the previous period under the current one', () => {
    const { root } = show(view({}));
    const columns = root.querySelectorAll('.kv-columns__bar');
    expect(columns[1]!.getAttribute('height')).toBe('100'); // a figure above 100 % stays in the chart
    expect(columns[1]!.getAttribute('y')).toBe('0');
    const payment = root.querySelector('[data-testid="analytics-by-payment"] svg')!;
    expect(payment.querySelector('.kv-chart-bar__now')?.getAttribute('width')).toBe('100');
    expect(payment.querySelector('.kv-chart-bar__before')?.getAttribute('width')).toBe('33');
  });

  it('prints on request and shows no pictures while loading or without a report', () => {
    const print = vi.spyOn(window, 'print').mockImplementation(() => {});
    const { root } = show(view({}));
    fireEvent.click([...root.querySelectorAll('button')].find((b) => b.textContent === 'Print')!);
    expect(print).toHaveBeenCalledTimes(1);
    cleanup();
    expect(show(view({ loading: true })).root.querySelector('.kv-heat')).toBeNull();
    cleanup();
    const without = show(view({ report: null })).root;
    expect(without.querySelector('.kv-heat')).toBeNull();
    expect([...without.querySelectorAll('button')].some((b) => b.textContent === 'Print')).toBe(false);
    expect(without.querySelector('.kv-bars__bar')).not.toBeNull();
  });
});
