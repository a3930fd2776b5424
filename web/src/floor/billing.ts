import type { BilliardSession, BilliardTariff } from '../bridge/types';

// The core decides what is charged; these mirror its two display rules so the
// card's estimate and the end dialog's prefill can follow the clock between
// the core's snapshots. The core's own figures win whenever it sends them.

export function elapsedMinutes(startedMs: number, nowMs: number): number {
  return Math.floor((nowMs - startedMs) / 60000);
}

/** Running estimate under a playing table's timer, or null for none. */
export function runningEstimate(
  session: Pick<BilliardSession, 'startedAt' | 'isUnlimited'>,
  tariff: BilliardTariff | null | undefined,
  nowMs: number,
): number | null {
  if (!tariff) return null;
  if (!session.isUnlimited) return tariff.price;
  if (!(tariff.durationMinutes > 0)) return null;
  const m = Math.max(1, elapsedMinutes(Date.parse(session.startedAt), nowMs));
  return Math.ceil((m / tariff.durationMinutes) * tariff.price);
}

/** Amount offered when the end dialog opens, or null to leave the field empty. */
export function offeredAmount(
  session: Pick<BilliardSession, 'startedAt' | 'isUnlimited' | 'tariffId'>,
  tariffs: BilliardTariff[],
  nowMs: number,
): number | null {
  const tariff = session.tariffId ? tariffs.find((t) => t.id === session.tariffId) : undefined;
  if (!tariff) return null;
  if (session.isUnlimited) {
    if (!(tariff.durationMinutes > 0)) return null;
    const m = elapsedMinutes(Date.parse(session.startedAt), nowMs);
    return Math.ceil((m / tariff.durationMinutes) * tariff.price);
  }
  return tariff.price;
}

/** Tariffs in display order: sort order, then duration; ties keep list order. */
export function sortTariffs(tariffs: BilliardTariff[]): BilliardTariff[] {
  return tariffs
    .map((t, i) => [t, i] as const)
    .sort(([a, ai], [b, bi]) => a.sortOrder - b.sortOrder || a.durationMinutes - b.durationMinutes || ai - bi)
    .map(([t]) => t);
}
