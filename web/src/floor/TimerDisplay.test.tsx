import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, render } from '@testing-library/preact';
import { TimerDisplay } from './TimerDisplay';
import { countdown, elapsedText } from './timer';
import { useEnglish } from '../test/english';
import { followCoreClock, resetCoreClock } from '../bridge/clock';

const T0 = Date.parse('2026-03-01T12:00:00.000Z');
const iso = (ms: number) => new Date(ms).toISOString();

describe('timer figures', () => {
  it.each([
    [300, '05:00', 'normal'],
    [299, '04:59', 'low'],
    [1, '00:01', 'low'],
    [0, '+00:00', 'expired'],
    [-75, '+01:15', 'expired'],
    [-(2 * 3600 + 750), '+2:12:30', 'expired'],
    [3599, '59:59', 'normal'],
    [3600, '1:00:00', 'normal'],
    [3 * 3600, '3:00:00', 'normal'],
  ])('%i s left reads %s (%s)', (left, text, tone) => {
    const c = countdown(T0, T0 + left * 1000);
    expect([c.text, c.tone]).toEqual([text, tone]);
  });

  it('drops the part of a second and writes elapsed play the same way, past 99 hours too', () => {
    expect(countdown(T0, T0 + 299_999).text).toBe('04:59');
    expect(elapsedText(T0 + 7 * 60_000 + 3900, T0)).toBe('07:03');
    expect(elapsedText(T0 + 3_723_900, T0)).toBe('1:02:03');
    expect(elapsedText(T0 + (119 * 60 + 48) * 1000, T0)).toBe('1:59:48');
    expect(elapsedText(T0 + 100 * 3600_000, T0)).toBe('100:00:00');
    expect(elapsedText(T0 - 5000, T0)).toBe('00:00');
  });
});

describe('TimerDisplay', () => {
  beforeAll(useEnglish);
  beforeEach(() => {
    vi.useFakeTimers();
    vi.setSystemTime(T0);
  });
  afterEach(() => {
    cleanup();
    vi.useRealTimers();
  });

  it('stands still while paused, from the clock of play the core sends', () => {
    // Played 10 minutes, paused 30 minutes ago: the clock starts 0 h after the
    // start moved on by earlier pauses and stands at the pause.
    const { getByTestId, rerender } = render(
      <TimerDisplay startedAt={iso(T0 - 40 * 60_000)} scheduledEndAt={null} pausedAt={iso(T0 - 30 * 60_000)} estimate={null} />,
    );
    const timer = getByTestId('timer');
    expect(timer.textContent).toContain('10:00');
    expect(timer.textContent).toContain('paused');
    act(() => void vi.advanceTimersByTime(5000));
    expect(timer.textContent).toContain('10:00');
    // A fixed end stands too: 20 minutes left at the pause stay 20.
    rerender(<TimerDisplay startedAt={iso(T0 - 40 * 60_000)} scheduledEndAt={iso(T0 - 10 * 60_000)} pausedAt={iso(T0 - 30 * 60_000)} estimate={null} />);
    expect(timer.textContent).toContain('20:00');
    expect(timer.className).not.toContain('expired');
  });

  it('counts down once a second, turns red under five minutes and announces the end once', () => {
    const onExpired = vi.fn();
    const end = iso(T0 + 301_000);
    const { getByTestId } = render(
      <TimerDisplay startedAt={iso(T0 - 60_000)} scheduledEndAt={end} estimate={'1\u00a0000\u00a0₸'} onExpired={onExpired} />,
    );
    const timer = getByTestId('timer');
    expect(timer.textContent).toContain('05:01');
    expect(timer.textContent).toContain('remaining');
    expect(timer.textContent).toContain('1\u00a0000\u00a0₸');
    expect(timer.className).toContain('normal');

    act(() => void vi.advanceTimersByTime(2000));
    expect(timer.textContent).toContain('04:59');
    expect(timer.className).toContain('low');
    expect(onExpired).not.toHaveBeenCalled();

    act(() => void vi.advanceTimersByTime(299_000));
    expect(timer.textContent).toContain('+00:00');
    expect(timer.textContent).toContain('time is up');
    expect(timer.className).toContain('expired');
    expect(onExpired).toHaveBeenCalledTimes(1);

    // Past the end it counts the overtime.
    act(() => void vi.advanceTimersByTime(10_000));
    expect(timer.querySelector('.kv-timer__main')!.textContent).toBe('+00:10');
    expect(onExpired).toHaveBeenCalledTimes(1);
  });

  it('announces an end already past at once, and again after an extension runs out', () => {
    const onExpired = vi.fn();
    const props = { startedAt: iso(T0 - 3600_000), estimate: '1\u00a0000\u00a0₸', onExpired };
    const { rerender, getByTestId } = render(<TimerDisplay {...props} scheduledEndAt={iso(T0 - 60_000)} />);
    expect(getByTestId('timer').textContent).toContain('+01:00');
    expect(onExpired).toHaveBeenCalledTimes(1);

    rerender(<TimerDisplay {...props} scheduledEndAt={iso(T0 + 15 * 60_000)} />);
    expect(getByTestId('timer').textContent).toContain('15:00');
    expect(onExpired).toHaveBeenCalledTimes(1);

    act(() => void vi.advanceTimersByTime(15 * 60_000));
    expect(onExpired).toHaveBeenCalledTimes(2);
  });

  it('counts toward the core\'s instants on the core\'s clock, not the page\'s', () => {
    // The page's clock runs 4 minutes slow: the core's end is still an hour away.
    followCoreClock(T0 + 4 * 60_000);
    vi.setSystemTime(T0);
    const { getByTestId } = render(
      <TimerDisplay startedAt={iso(T0 + 4 * 60_000)} scheduledEndAt={iso(T0 + 64 * 60_000)} estimate={'1\u00a0000\u00a0₸'} />,
    );
    expect(getByTestId('timer').textContent).toContain('1:00:00');
    resetCoreClock();
  });

  it('shows elapsed time for unlimited play, with the estimate only when the core sends one', () => {
    const started = iso(T0 - 90 * 60_000);
    const { getByTestId, rerender } = render(
      <TimerDisplay startedAt={started} scheduledEndAt={null} estimate={'1\u00a0500\u00a0₸'} />,
    );
    const timer = getByTestId('timer');
    expect(timer.textContent).toContain('1:30:00');
    expect(timer.textContent).toContain('∞ unlimited');
    expect(timer.textContent).toContain('≈ 1\u00a0500\u00a0₸');

    rerender(<TimerDisplay startedAt={started} scheduledEndAt={null} estimate={null} />);
    act(() => void vi.advanceTimersByTime(1000));
    expect(timer.textContent).toContain('1:30:01');
    expect(timer.textContent).not.toContain('≈');
  });
});

describe('playing card', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    vi.setSystemTime(T0);
  });
  afterEach(() => {
    cleanup();
    vi.useRealTimers();
  });

  it('shows the overdue ring the moment its timer runs out and reports the expiry once', async () => {
    const { TableCard } = await import('./TableCard');
    const onExpired = vi.fn();
    const noop = () => {};
    const events = { onStart: noop, onReservation: noop, onEnd: noop, onTransfer: noop, onExtend: noop, onCancelReservation: noop, onMarkReady: noop, onLight: noop, onSettings: noop, onExpired, onPause: noop, onResume: noop, onVoid: noop };
    const table = {
      id: 't1', name: 'One', type: 'pool', status: 'playing', lightIsOn: false, lightDriver: null, overdue: false,
      activeSession: { id: 's', tableId: 't1', tariffId: 't1', startedAt: iso(T0 - 60_000), scheduledEndAt: iso(T0 + 2000), isUnlimited: false },
    };
    const { container } = render(<TableCard table={table} canTransfer={false} events={events} />);
    const card = container.querySelector('.kv-tcard')!;
    expect(card.className).not.toContain('overdue');
    act(() => void vi.advanceTimersByTime(2000));
    expect(card.className).toContain('overdue');
    expect(onExpired).toHaveBeenCalledTimes(1);
    expect(onExpired).toHaveBeenCalledWith(table);
  }, 30_000); // the card and its icons load on first use, slowly on a busy machine
});
