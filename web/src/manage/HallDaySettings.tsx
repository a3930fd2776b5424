import { useState } from 'preact/hooks';
import type { HallDaySettings } from '../bridge/types';
import { Select } from '../controls';
import { useT } from '../i18n';

export interface HallDaySettingsProps {
  settings: HallDaySettings;
  /** This device's zone name, shown on the default choice. */
  deviceZone: string;
  /** Sends the choice; answers the refusal's text, or null. */
  onChange(settings: Partial<HallDaySettings>): Promise<string | null>;
}

// The zones the page's own Intl knows; the core checks the choice against the
// platform's zone data and refuses a zone it cannot read.
function knownZones(): string[] {
  try {
    const list = (Intl as unknown as { supportedValuesOf?: (k: string) => string[] }).supportedValuesOf?.('timeZone');
    if (list && list.length) return list;
  } catch {
    // older engines: the current choice and the device's zone only
  }
  return [];
}

const pad = (n: number) => String(n).padStart(2, '0');

/** The hall's time zone and the hour its day starts, in the Settings tab. */
export function HallDaySettingsForm({ settings, deviceZone, onChange }: HallDaySettingsProps) {
  const t = useT();
  const [error, setError] = useState<string | undefined>();
  const zones = knownZones();
  if (settings.timeZone && !zones.includes(settings.timeZone)) zones.unshift(settings.timeZone);
  const deviceLabel = deviceZone ? t('billiard.settings.hallDay.deviceZone', { zone: deviceZone }) : t('billiard.settings.hallDay.deviceZone', { zone: '—' });
  const send = async (patch: Partial<HallDaySettings>) => {
    const refusal = await onChange(patch);
    setError(refusal ?? undefined);
  };
  return (
    <div class="kv-hallday">
      <Select
        id="kv-hallday-zone"
        class="kv-hallday__zone"
        label={t('billiard.settings.hallDay.timeZone')}
        error={error}
        value={settings.timeZone}
        options={[{ value: '', label: deviceLabel }, ...zones.map((z) => ({ value: z, label: z.replace(/_/g, ' ') }))]}
        onValue={(timeZone) => void send({ timeZone })}
      />
      <Select
        id="kv-hallday-start"
        label={t('billiard.settings.hallDay.dayStart')}
        value={String(settings.dayStartHour)}
        options={Array.from({ length: 24 }, (_, h) => ({ value: String(h), label: `${pad(h)}:00` }))}
        onValue={(h) => void send({ dayStartHour: Number(h) })}
      />
    </div>
  );
}
