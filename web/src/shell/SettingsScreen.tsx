import { useState } from 'preact/hooks';
import { ArrowLeft, Check, LogOut } from 'lucide-preact';
import { appStore, bridge, useStore, type RefusedChange } from '../bridge';
import { Button, ConfirmDialog } from '../controls';
import { LOCALES, useT } from '../i18n';
import { prefsStore, setFollowSystemTheme, setLocale, setTheme } from '../prefs';
import { themes } from '../theme';
import { PairedTablets } from './PairedTablets';
import { goBack, navigate } from './router';
import { UnsentDialog } from './UnsentDialog';

/** Five buttons, one per theme; faded and inert while the system's choice is followed. */
function ThemePicker({ current, locked }: { current: string; locked: boolean }) {
  return (
    <div class={`kv-theme-picker${locked ? ' kv-theme-picker--locked' : ''}`} aria-disabled={locked || undefined}>
      {themes.map((theme) => {
        const on = theme.name === current;
        return (
          <button
            key={theme.name}
            type="button"
            class={`kv-theme-choice${on ? ' kv-theme-choice--on' : ''}`}
            aria-pressed={on}
            disabled={locked}
            data-theme-choice={theme.name}
            onClick={() => setTheme(theme.name)}
          >
            <span class="kv-theme-choice__strip" aria-hidden="true">
              {theme.preview.map((colour, i) => (
                <span key={i} style={{ background: colour }} />
              ))}
            </span>
            <span class="kv-theme-choice__label">{theme.label}</span>
            {on && <Check size={14} class="kv-theme-choice__check" aria-hidden="true" />}
          </button>
        );
      })}
    </div>
  );
}

/** The whole row toggles; announced as a switch with its state. */
function FollowSystemSwitch({ on, label }: { on: boolean; label: string }) {
  return (
    <button type="button" role="switch" aria-checked={on} class="kv-switch-row" onClick={() => setFollowSystemTheme(!on)}>
      <span class="kv-switch-row__label">{label}</span>
      <span class={`kv-switch${on ? ' kv-switch--on' : ''}`} aria-hidden="true">
        <span class="kv-switch__knob" />
      </span>
    </button>
  );
}

/** The refused changes, each with the service's reason and the operator's two choices. */
function RefusedList({ items }: { items: RefusedChange[] }) {
  const t = useT();
  const [working, setWorking] = useState<string | null>(null);
  const act = async (cmd: 'sync.resendRefused' | 'sync.discardRefused', id: string) => {
    setWorking(id);
    try {
      await bridge().call(cmd, { id });
    } catch (e) {
      console.warn('[settings] refused change:', e instanceof Error ? e.message : e);
    } finally {
      setWorking(null);
    }
  };
  return (
    <div class="kv-refused" data-testid="settings-refused-list">
      <div class="kv-refused__hint">{t('settings.refused.hint')}</div>
      <ul class="kv-refused__list">
        {items.map((r) => (
          <li key={r.id} class="kv-refused__item" data-testid="settings-refused-item">
            <div class="kv-refused__what">
              {t(`settings.refused.entity.${r.entity}`, undefined, r.entity)}
              {r.label ? ` · ${r.label}` : ''}
              {r.operation === 'delete' ? ` (${t('settings.refused.deletion')})` : ''}
            </div>
            <div class="kv-refused__why">{r.error}</div>
            <div class="kv-refused__when tabular">{r.atText}</div>
            <div class="kv-refused__actions">
              <Button size="sm" variant="outline" loading={working === r.id} onClick={() => void act('sync.resendRefused', r.id)}>
                {t('settings.refused.resend')}
              </Button>
              <Button size="sm" variant="ghost" disabled={working === r.id} onClick={() => void act('sync.discardRefused', r.id)}>
                {t('settings.refused.discard')}
              </Button>
            </div>
          </li>
        ))}
      </ul>
    </div>
  );
}

export function SettingsScreen() {
  const t = useT();
  const prefs = useStore(prefsStore);
  const app = useStore(appStore);
  const [leaving, setLeaving] = useState(false);
  // The core's question: this many changes have not reached the service.
  const [unsent, setUnsent] = useState<number | null>(null);
  // The core's other question: this many tables are playing (every page of this program signs out).
  const [playing, setPlaying] = useState<number | null>(null);
  const [playingAccepted, setPlayingAccepted] = useState(false);
  const business = app?.auth.business ?? null;
  const user = app?.auth.user ?? null;
  const refused = app?.sync.refused ?? [];
  const service = app?.service ?? null;

  // The core sends what waits first (the button says so meanwhile) and asks when anything stays.
  const signOut = async (confirmed: boolean, playingConfirmed = false) => {
    setLeaving(true);
    try {
      const args: Record<string, boolean> = {};
      if (confirmed) args.confirmed = true;
      if (playingConfirmed) args.playingConfirmed = true;
      const res = (await bridge().call('auth.signOut', args)) as { signedOut?: boolean; unsent?: number; playing?: number } | null;
      if (res && res.signedOut === false) {
        if (res.playing) setPlaying(res.playing);
        else setUnsent(res.unsent ?? 0);
        return;
      }
      setPlaying(null);
      setPlayingAccepted(false);
      setUnsent(null);
      navigate('/login');
    } catch (e) {
      console.warn('[settings] sign-out failed:', e instanceof Error ? e.message : e);
    } finally {
      setLeaving(false);
    }
  };

  return (
    <div class="kv-settings">
      <header class="kv-settings__header">
        <button type="button" class="kv-settings__back" aria-label={t('common.back')} title={t('common.back')} onClick={goBack}>
          <ArrowLeft size={24} aria-hidden="true" />
        </button>
        <h1 class="kv-settings__title">{t('settings.title')}</h1>
      </header>
      <div class="kv-settings__content">
        <section class="kv-settings__section" aria-labelledby="settings-account">
          <h2 class="kv-settings__caption" id="settings-account">
            {t('settings.account')}
          </h2>
          <div class="kv-settings__account">
            <div class="kv-settings__business" data-testid="settings-business">
              {business?.name ?? ''}
            </div>
            <div class="kv-settings__email" data-testid="settings-email">
              {user?.email ?? ''}
            </div>
            {business?.currencyText && (
              <div class="kv-settings__currency" data-testid="settings-currency">
                {t('auth.currency')}: {business.currencyText}
              </div>
            )}
          </div>
          {service?.address && (
            <div class="kv-settings__service" data-testid="settings-service">
              <div class="kv-settings__service-label">{t('settings.serviceAddress')}</div>
              <code class="kv-settings__code">{service.address}</code>
              <p class="kv-settings__service-hint">
                {t(service.onThisMachine ? 'settings.serviceHere' : 'settings.serviceElsewhere')}
              </p>
              <code class="kv-settings__code">kivora-billiard config server URL</code>
            </div>
          )}
        </section>

        <section class="kv-settings__section" aria-labelledby="settings-theme">
          <h2 class="kv-settings__caption" id="settings-theme">
            {t('settings.theme')}
          </h2>
          <ThemePicker current={prefs.theme} locked={prefs.followSystemTheme} />
          <FollowSystemSwitch on={prefs.followSystemTheme} label={t('app.followSystem')} />
        </section>

        <section class="kv-settings__section">
          <label class="kv-settings__caption" for="settings-language">
            {t('settings.language')}
          </label>
          <select
            id="settings-language"
            class="kv-settings__language"
            value={prefs.locale}
            onChange={(e) => void setLocale((e.currentTarget as HTMLSelectElement).value)}
          >
            {LOCALES.map((l) => (
              <option key={l.code} value={l.code}>
                {l.label}
              </option>
            ))}
          </select>
        </section>

        <section class="kv-settings__section" aria-labelledby="settings-sync">
          <h2 class="kv-settings__caption" id="settings-sync">
            {t('settings.sync')}
          </h2>
          <div class="kv-settings__pending" data-testid="settings-pending">
            {t('settings.syncPending')}: <span class="tabular">{app?.sync.pendingCount ?? 0}</span>
          </div>
          <div class="kv-settings__pending" data-testid="settings-refused">
            {t('settings.syncRefused')}: <span class="tabular">{app?.sync.refusedCount ?? 0}</span>
          </div>
          {refused.length > 0 && <RefusedList items={refused} />}
        </section>

        <PairedTablets locale={prefs.locale} />

        <Button
          variant="danger"
          size="lg"
          leftIcon={<LogOut size={16} aria-hidden="true" />}
          loading={leaving}
          onClick={() => void signOut(false)}
          class="kv-settings__signout"
          data-testid="settings-signout"
        >
          {leaving && unsent === null && playing === null ? t('settings.signingOut') : t('auth.logout')}
        </Button>
        {playing !== null && (
          <ConfirmDialog
            title={t('signOut.playing.title')}
            confirmLabel={t('auth.logout')}
            cancelLabel={t('action.cancel')}
            busy={leaving}
            onCancel={() => setPlaying(null)}
            onConfirm={() => {
              setPlaying(null);
              setPlayingAccepted(true);
              void signOut(false, true);
            }}
          >
            <p>{t('signOut.playing.text', { count: playing })}</p>
          </ConfirmDialog>
        )}
        {unsent !== null && (
          <UnsentDialog
            titleKey="signOut.unsent.title"
            textKey="signOut.unsent.text"
            confirmKey="signOut.unsent.confirm"
            count={unsent}
            busy={leaving}
            onCancel={() => setUnsent(null)}
            onConfirm={() => void signOut(true, playingAccepted)}
          />
        )}
      </div>
    </div>
  );
}
