import { useState } from 'preact/hooks';
import { ArrowLeft, LogOut } from 'lucide-preact';
import { bridge, useStore } from '../bridge';
import { Button } from '../controls';
import { LOCALES, useT } from '../i18n';
import { prefsStore, setLocale } from '../prefs';
import { goBack, navigate } from './router';

export function SettingsScreen() {
  const t = useT();
  const prefs = useStore(prefsStore);
  const [leaving, setLeaving] = useState(false);
  const signOut = async () => {
    setLeaving(true);
    try {
      await bridge().call('auth.signOut');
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
        <Button variant="outline" size="lg" leftIcon={<LogOut size={16} />} loading={leaving} onClick={signOut} class="kv-settings__signout">
          {t('auth.logout')}
        </Button>
      </div>
    </div>
  );
}
