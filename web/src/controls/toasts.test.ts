import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { addToast, ERROR_TOAST_MS, removeToast, toastStore } from './toasts';

describe('toasts', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => {
    for (const t of toastStore.get()) removeToast(t.id);
    vi.useRealTimers();
  });

  it('counts a repeat on the notice already shown and starts its time again', () => {
    const first = addToast('success', 'Table added');
    vi.advanceTimersByTime(3000);
    expect(addToast('success', 'Table added')).toBe(first);
    addToast('success', 'Table added');
    expect(toastStore.get()).toHaveLength(1);
    expect(toastStore.get()[0]!.count).toBe(3);
    vi.advanceTimersByTime(3000);
    expect(toastStore.get()).toHaveLength(1); // 6 s after the first, 3 s after the last
    vi.advanceTimersByTime(600);
    expect(toastStore.get()).toHaveLength(0);
    // Another kind, text or detail is another notice.
    addToast('success', 'Table added');
    addToast('error', 'Table added');
    addToast('error', 'Table added', 3500, 'relay offline');
    expect(toastStore.get()).toHaveLength(3);
  });

  it('keeps an error long enough to be read', () => {
    addToast('error', 'Could not save');
    vi.advanceTimersByTime(ERROR_TOAST_MS - 1);
    expect(toastStore.get()).toHaveLength(1);
    vi.advanceTimersByTime(1);
    expect(toastStore.get()).toHaveLength(0);
  });
});
