// What the timer on a playing card shows at a given instant. Pure functions of
// the session's instants and the current time, so the display can be tested
// against a fake clock.

export const LOW_TIME_SECONDS = 300;

const pad2 = (n: number) => String(n).padStart(2, '0');

export type CountdownTone = 'normal' | 'low' | 'expired';

export interface Countdown {
  /** Whole seconds left (floor); 0 or below once the end has passed. */
  remaining: number;
  text: string;
  tone: CountdownTone;
  expired: boolean;
}

export function countdown(nowMs: number, scheduledEndMs: number): Countdown {
  const remaining = Math.floor((scheduledEndMs - nowMs) / 1000);
  const expired = remaining <= 0;
  const text = expired ? '00:00' : `${pad2(Math.floor(remaining / 60))}:${pad2(remaining % 60)}`;
  const tone: CountdownTone = expired ? 'expired' : remaining < LOW_TIME_SECONDS ? 'low' : 'normal';
  return { remaining, text, tone, expired };
}

/** Elapsed play as HH:MM:SS; a start that lies ahead (clock skew between devices) reads 00:00:00. */
export function elapsedText(nowMs: number, startedMs: number): string {
  const e = Math.max(0, Math.floor((nowMs - startedMs) / 1000));
  return `${pad2(Math.floor(e / 3600))}:${pad2(Math.floor((e % 3600) / 60))}:${pad2(e % 60)}`;
}

export function parseInstant(iso: string | null | undefined): number | null {
  if (!iso) return null;
  const ms = Date.parse(iso);
  return Number.isNaN(ms) ? null : ms;
}
