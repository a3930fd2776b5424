import { Store } from '../bridge/store';
import type { ToastKind } from '../bridge/types';

export interface Toast {
  id: string;
  type: ToastKind;
  message: string;
  duration: number;
  /** The technical detail behind the message, shown on request. */
  details?: string;
}

export const DEFAULT_TOAST_MS = 3500;

/** The interface's one toast list: in memory, oldest first, no limit, no merging. */
export const toastStore = new Store<Toast[]>([]);

function newId(): string {
  return Math.random().toString(36).slice(2, 10) + Date.now().toString(36);
}

export function removeToast(id: string): void {
  toastStore.update((list) => (list.some((t) => t.id === id) ? list.filter((t) => t.id !== id) : list));
}

export function addToast(type: ToastKind, message: string, duration = DEFAULT_TOAST_MS, details?: string): string {
  const id = newId();
  // Each toast leaves on its own timer, whether or not a screen shows it.
  if (duration <= 0) return id;
  toastStore.update((list) => [...list, details ? { id, type, message, duration, details } : { id, type, message, duration }]);
  setTimeout(() => removeToast(id), duration);
  return id;
}

export const toast = {
  success: (message: string, duration?: number) => addToast('success', message, duration),
  error: (message: string, duration?: number) => addToast('error', message, duration),
  info: (message: string, duration?: number) => addToast('info', message, duration),
  warning: (message: string, duration?: number) => addToast('warning', message, duration),
};
