import { Store } from '../bridge/store';
import type { ToastKind } from '../bridge/types';

export interface Toast {
  id: string;
  type: ToastKind;
  message: string;
  duration: number;
  /** The technical detail behind the message, shown on request. */
  details?: string;
  /** How many times the same notice came while it was on screen (1: once). */
  count: number;
}

export const DEFAULT_TOAST_MS = 3500;
/** An error stays at least this long: it asks to be read. */
export const ERROR_TOAST_MS = 8000;
/** At most this many notices show at once, the newest; the rest wait behind them. */
export const VISIBLE_TOASTS = 3;

/**
 * The interface's one toast list: in memory, oldest first. A notice that repeats one on screen
 * (same kind, text and detail) is counted on it instead of stacking, and its time starts again.
 */
export const toastStore = new Store<Toast[]>([]);
const timers = new Map<string, ReturnType<typeof setTimeout>>();

function newId(): string {
  return Math.random().toString(36).slice(2, 10) + Date.now().toString(36);
}

export function removeToast(id: string): void {
  const timer = timers.get(id);
  if (timer !== undefined) clearTimeout(timer);
  timers.delete(id);
  toastStore.update((list) => (list.some((t) => t.id === id) ? list.filter((t) => t.id !== id) : list));
}

function schedule(id: string, duration: number): void {
  const old = timers.get(id);
  if (old !== undefined) clearTimeout(old);
  timers.set(id, setTimeout(() => removeToast(id), duration));
}

export function addToast(type: ToastKind, message: string, duration = DEFAULT_TOAST_MS, details?: string): string {
  // Each toast leaves on its own timer, whether or not a screen shows it.
  if (duration <= 0) return newId();
  const shown = type === 'error' ? Math.max(duration, ERROR_TOAST_MS) : duration;
  const same = toastStore.get().find((t) => t.type === type && t.message === message && t.details === details);
  if (same) {
    const again = { ...same, count: same.count + 1, duration: shown };
    toastStore.update((list) => [...list.filter((t) => t.id !== same.id), again]);
    schedule(same.id, shown);
    return same.id;
  }
  const id = newId();
  const toast: Toast = details ? { id, type, message, duration: shown, details, count: 1 } : { id, type, message, duration: shown, count: 1 };
  toastStore.update((list) => [...list, toast]);
  schedule(id, shown);
  return id;
}

export const toast = {
  success: (message: string, duration?: number) => addToast('success', message, duration),
  error: (message: string, duration?: number) => addToast('error', message, duration),
  info: (message: string, duration?: number) => addToast('info', message, duration),
  warning: (message: string, duration?: number) => addToast('warning', message, duration),
};
