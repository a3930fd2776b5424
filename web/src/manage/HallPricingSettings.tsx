import { useEffect, useState } from 'preact/hooks';
import type { HallPricing } from '../bridge/types';
import { Select, TextField } from '../controls';
import { useT } from '../i18n';
import type { FormAnswer, HallPricingForm } from '../floor/actions';

export interface HallPricingSettingsProps {
  pricing: HallPricing;
  /** Sends one changed setting; the core answers its refusals under the fields' names. */
  onChange(settings: HallPricingForm): Promise<FormAnswer>;
}

const amountField = (v: number | null) => (v === null || v === 0 ? '' : String(v));

type MinutesField = 'bookingShowMinutes' | 'holdMinutes' | 'noShowGraceMinutes' | 'warningMinutes';
const MINUTES_FIELDS: [MinutesField, string][] = [
  ['bookingShowMinutes', 'billiard.settings.floorTime.showMinutes'],
  ['holdMinutes', 'billiard.settings.floorTime.holdMinutes'],
  ['noShowGraceMinutes', 'billiard.settings.floorTime.graceMinutes'],
  ['warningMinutes', 'billiard.settings.floorTime.warningMinutes'],
];
const minutesFields = (p: HallPricing): Record<MinutesField, string> => ({
  bookingShowMinutes: String(p.bookingShowMinutes),
  holdMinutes: String(p.holdMinutes),
  noShowGraceMinutes: String(p.noShowGraceMinutes),
  warningMinutes: String(p.warningMinutes),
});

/** How the hall bills, in the Settings tab: base rate, rounding, minimum charge, pro rata; and how its floor keeps time for bookings and prepaid play. */
export function HallPricingSettingsForm({ pricing, onChange }: HallPricingSettingsProps) {
  const t = useT();
  const [errors, setErrors] = useState<Record<string, string>>({});
  const [base, setBase] = useState(amountField(pricing.baseHourlyRate));
  const [minimum, setMinimum] = useState(amountField(pricing.minimumCharge));
  // What another device (or this one) saved replaces what is shown.
  useEffect(() => setBase(amountField(pricing.baseHourlyRate)), [pricing.baseHourlyRate]);
  useEffect(() => setMinimum(amountField(pricing.minimumCharge)), [pricing.minimumCharge]);
  const [minutes, setMinutes] = useState<Record<MinutesField, string>>(minutesFields(pricing));
  useEffect(
    () => setMinutes(minutesFields(pricing)),
    [pricing.bookingShowMinutes, pricing.holdMinutes, pricing.noShowGraceMinutes, pricing.warningMinutes],
  );
  // A whole number as typed; anything else goes to the core as it is, which refuses it under the field.
  const minutesValue = (text: string): number | string => (/^\s*\d+\s*$/.test(text) ? Number(text) : text);
  const send = async (patch: HallPricingForm) => {
    const answer = await onChange(patch);
    const fields = Object.keys(patch);
    setErrors((prev) => {
      const next = { ...prev };
      for (const f of fields) delete next[f];
      return { ...next, ...answer.errors };
    });
  };
  return (
    <div class="kv-pricing" data-testid="hall-pricing">
      <TextField
        id="kv-pricing-base"
        type="number"
        label={t('billiard.settings.pricing.baseRate')}
        value={base}
        onValue={setBase}
        onBlur={() => void send({ baseHourlyRate: base })}
        error={errors.baseHourlyRate}
        hint={t('billiard.settings.pricing.baseRateHint', { rate: pricing.firstTariffRateText ?? '—' })}
      />
      <Select
        id="kv-pricing-rounding"
        label={t('billiard.settings.pricing.rounding')}
        value={String(pricing.roundingMinutes)}
        error={errors.roundingMinutes}
        options={pricing.roundingChoices.map((m) => ({
          value: String(m),
          label: m === 0 ? t('billiard.settings.pricing.roundingNone') : t('billiard.utils.min', { count: m }),
        }))}
        onValue={(v) => void send({ roundingMinutes: Number(v) })}
      />
      <Select
        id="kv-pricing-direction"
        label={t('billiard.settings.pricing.direction')}
        value={pricing.roundingDirection}
        disabled={pricing.roundingMinutes <= 1}
        error={errors.roundingDirection}
        options={[
          { value: 'up', label: t('billiard.settings.pricing.directionUp') },
          { value: 'nearest', label: t('billiard.settings.pricing.directionNearest') },
        ]}
        onValue={(v) => void send({ roundingDirection: v === 'nearest' ? 'nearest' : 'up' })}
      />
      <TextField
        id="kv-pricing-minimum"
        type="number"
        label={t('billiard.settings.pricing.minimum')}
        value={minimum}
        onValue={setMinimum}
        onBlur={() => void send({ minimumCharge: minimum })}
        error={errors.minimumCharge}
      />
      <label class="kv-check kv-pricing__wide">
        <input
          type="checkbox"
          data-testid="pricing-pro-rata"
          checked={pricing.proRataExtensions}
          onChange={(e) => void send({ proRataExtensions: (e.currentTarget as HTMLInputElement).checked })}
        />
        <span>{t('billiard.settings.pricing.proRata')}</span>
      </label>
      <div class="kv-pricing__wide kv-dlg__caption">{t('billiard.settings.floorTime.title')}</div>
      {MINUTES_FIELDS.map(([field, label]) => (
        <TextField
          key={field}
          id={`kv-floortime-${field}`}
          type="number"
          label={t(label)}
          value={minutes[field]}
          onValue={(v) => setMinutes((prev) => ({ ...prev, [field]: v }))}
          onBlur={() => void send({ [field]: minutesValue(minutes[field]) })}
          error={errors[field]}
        />
      ))}
      <label class="kv-check kv-pricing__wide">
        <input
          type="checkbox"
          data-testid="floortime-light-off"
          checked={pricing.prepaidLightOff}
          onChange={(e) => void send({ prepaidLightOff: (e.currentTarget as HTMLInputElement).checked })}
        />
        <span>{t('billiard.settings.floorTime.lightOff')}</span>
      </label>
      {errors[''] && (
        <div class="kv-tariff__error kv-pricing__wide" role="alert">
          {errors['']}
        </div>
      )}
    </div>
  );
}
