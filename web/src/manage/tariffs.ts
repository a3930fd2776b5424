import type { BilliardTariff } from '../bridge/types';
import { durationText, type Translator } from '../i18n';
import { uuid } from '../util/uuid';

export const DURATION_PRESETS = [15, 20, 30, 45, 60, 90, 120, 180];

/** Preset label: minutes below an hour, else hours (90 reads as 1.5 h). */
export function presetLabel(minutes: number, t: Translator): string {
  return minutes < 60 ? t('billiard.utils.min', { count: minutes }) : t('billiard.utils.hour', { count: minutes / 60 });
}

/** A new tariff: the first of 30/60/90/120 minutes not yet used (else 60), 500, at the end of the list. */
export function newTariff(existing: BilliardTariff[], t: Translator): BilliardTariff {
  const used = new Set(existing.map((x) => x.durationMinutes));
  const minutes = [30, 60, 90, 120].find((m) => !used.has(m)) ?? 60;
  return { id: uuid(), name: durationText(minutes, t), durationMinutes: minutes, price: 500, sortOrder: existing.length };
}

export interface TariffFields {
  name: string;
  minutes: string;
  price: string;
}

export const fieldsOf = (x: BilliardTariff): TariffFields => ({ name: x.name, minutes: String(x.durationMinutes), price: String(x.price) });

/** Reads an edited row; a blank or zero entry keeps the stored value. */
export function readTariffFields(x: BilliardTariff, f: TariffFields): BilliardTariff {
  const minutes = parseInt(f.minutes.trim(), 10);
  const price = parseFloat(f.price.trim());
  const name = f.name.trim();
  return {
    ...x,
    name: name || x.name,
    durationMinutes: Number.isFinite(minutes) && minutes !== 0 ? minutes : x.durationMinutes,
    price: Number.isFinite(price) && price !== 0 ? price : x.price,
  };
}
