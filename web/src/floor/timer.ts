// What the timer on a playing card shows at a given instant. Pure functions of
// the session's instants and the current time, so the display can be tested
// against a fake clock.

export const LOW_TIME_SECONDS = 300;

const pad2 = (n: number) => String(n).padStart(2, '0');

export type CountdownTone = 'normal' | 'low' | 'expired';

export interface Countdown {
  /** Whole seconds left (floor); 0 or below once the end has passed. */
  remaining: number;
  /** The time left, or once the end has passed the time over it, led by "+". */
  text: string;
  tone: CountdownTone;
  expired: boolean;
}

/** Whole seconds as every card writes them: mm:ss under an hour, h:mm:ss from an hour up. */
export function spanText(seconds: number): string {
  const s = Math.max(0, Math.floor(seconds));
  const h = Math.floor(s / 3600);
  const mmss = `${pad2(Math.floor((s % 3600) / 60))}:${pad2(s % 60)}`;
  return h > 0 ? `${h}:${mmss}` : mmss;
}

export function countdown(nowMs: number, scheduledEndMs: number): Countdown {
  const remaining = Math.floor((scheduledEndMs - nowMs) / 1000);
  const expired = remaining <= 0;
  // Past its end the clock counts the overtime instead of standing at zero.
  const text = expired ? `+${spanText(-remaining)}` : spanText(remaining);
  const tone: CountdownTone = expired ? 'expired' : remaining < LOW_TIME_SECONDS ? 'low' : 'normal';
  return { remaining, text, tone, expired };
}

/** Elapsed play (spanText); a start that lies ahead (clock skew between devices) reads 00:00. */
export function elapsedText(nowMs: number, startedMs: number): string {
  return spanText((nowMs - startedMs) / 1000);
}

export function parseInstant(iso: string | null | undefined): number | null {
  if (!iso) return null;
  const ms = Date.parse(iso);
  return Number.isNaN(ms) ? null : ms;
}
