import { useCallback, useEffect, useState } from 'preact/hooks';
import { bridge } from '../bridge';
import { Button } from '../controls';
import { useT } from '../i18n';

/** One tablet paired with this program (`tablets.list`). */
export interface PairedTablet {
  id: string;
  name: string;
  pairedAt: string;
  lastSeen: string;
}

/** What the host says about serving tablets: where they pair, the certificate, the QR code's rows. */
export interface TabletsInfo {
  pairAddress: string;
  fingerprint: string;
  /** Rows of the QR code, '1' for a dark module. */
  qr: string[];
  tablets: PairedTablet[];
}

/** An instant in the page's own clock and language, short. */
export function shortInstant(iso: string, locale: string): string {
  const when = new Date(iso);
  if (Number.isNaN(when.getTime())) return '';
  return when.toLocaleString(locale.replace('_', '-'), { dateStyle: 'short', timeStyle: 'short' });
}

/** The host's QR code drawn as it was given, with the quiet zone around it. */
function QrCode({ rows, label }: { rows: string[]; label: string }) {
  const size = rows.length + 8;
  let path = '';
  rows.forEach((row, y) => {
    for (let x = 0; x < row.length; x++) if (row[x] === '1') path += `M${x + 4} ${y + 4}h1v1h-1z`;
  });
  return (
    <svg class="kv-tablets__qr" viewBox={`0 0 ${size} ${size}`} role="img" aria-label={label} shape-rendering="crispEdges">
      <rect width={size} height={size} fill="#fff" />
      <path d={path} fill="#000" />
    </svg>
  );
}

/**
 * The settings' block for the hall's tablets, shown when this program serves them: the pairing
 * address with its QR code and the certificate's fingerprint, and the paired tablets, each with a
 * button that revokes it. Hosts that serve no tablets do not know `tablets.list`; then nothing shows.
 */
export function PairedTablets({ locale }: { locale: string }) {
  const t = useT();
  const [info, setInfo] = useState<TabletsInfo | null>(null);
  const [revoking, setRevoking] = useState<string | null>(null);

  const load = useCallback(async () => {
    try {
      setInfo(await bridge().call<TabletsInfo>('tablets.list'));
    } catch {
      setInfo(null);
    }
  }, []);
  useEffect(() => {
    void load();
  }, [load]);

  const revoke = async (id: string) => {
    setRevoking(id);
    try {
      await bridge().call('tablets.revoke', { id });
    } catch (e) {
      console.warn('[settings] revoking a tablet failed:', e instanceof Error ? e.message : e);
    } finally {
      setRevoking(null);
      await load();
    }
  };

  if (!info) return null;
  return (
    <section class="kv-settings__section" aria-labelledby="settings-tablets" data-testid="settings-tablets">
      <h2 class="kv-settings__caption" id="settings-tablets">
        {t('settings.tablets.title')}
      </h2>
      <p class="kv-tablets__hint">{t('settings.tablets.hint')}</p>
      <div class="kv-tablets__door">
        {info.qr.length > 0 && <QrCode rows={info.qr} label={t('settings.tablets.qr')} />}
        <div class="kv-tablets__facts">
          <div class="kv-settings__service-label">{t('settings.tablets.address')}</div>
          <code class="kv-settings__code" data-testid="settings-tablets-address">
            {info.pairAddress}
          </code>
          <div class="kv-settings__service-label">{t('settings.tablets.fingerprint')}</div>
          <code class="kv-settings__code kv-tablets__fingerprint" data-testid="settings-tablets-fingerprint">
            {info.fingerprint}
          </code>
        </div>
      </div>
      {info.tablets.length === 0 ? (
        <p class="kv-tablets__none">{t('settings.tablets.none')}</p>
      ) : (
        <ul class="kv-refused__list">
          {info.tablets.map((tablet) => (
            <li key={tablet.id} class="kv-refused__item" data-testid="settings-tablet">
              <div class="kv-refused__what">{tablet.name}</div>
              <Button size="sm" variant="ghost" loading={revoking === tablet.id} onClick={() => void revoke(tablet.id)}>
                {t('settings.tablets.revoke')}
              </Button>
              <div class="kv-tablets__when tabular">
                {t('settings.tablets.paired', { when: shortInstant(tablet.pairedAt, locale) })}
                {' · '}
                {t('settings.tablets.lastSeen', { when: shortInstant(tablet.lastSeen, locale) })}
              </div>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}
