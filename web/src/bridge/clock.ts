// The core's clock as seen from the page. Every floor snapshot carries the
// core's time; the page keeps the difference to its own clock and counts
// toward the core's instants (scheduled ends, starts) with it, so a tablet
// whose clock is off shows the same countdown as the core bills.

let offsetMs = 0;

/** Records the core's clock reading of a snapshot that has just arrived. */
export function followCoreClock(coreNowMs: number): void {
  if (Number.isFinite(coreNowMs)) offsetMs = coreNowMs - Date.now();
}

/** Now on the core's clock. */
export function coreNow(): number {
  return Date.now() + offsetMs;
}

/** Forgets the difference (tests, a new connection). */
export function resetCoreClock(): void {
  offsetMs = 0;
}
