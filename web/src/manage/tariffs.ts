import type { BilliardTariff } from '../bridge/types';
import type { Translator } from '../i18n';

export const DURATION_PRESETS = [15, 20, 30, 45, 60, 90, 120, 180];

/** Preset label: minutes below an hour, else hours (90 reads as 1.5 h). */
export function presetLabel(minutes: number, t: Translator): string {
  return minutes < 60 ? t('billiard.utils.min', { count: minutes }) : t('billiard.utils.hour', { count: minutes / 60 });
}

export interface TariffFields {
  name: string;
  minutes: string;
  price: string;
}

export const fieldsOf = (x: BilliardTariff): TariffFields => ({ name: x.name, minutes: String(x.durationMinutes), price: String(x.price) });
