import { Store } from '../bridge/store';
import { activateLocale, browserLocale, DEFAULT_LOCALE } from '../i18n';
import { applyTheme } from '../theme';

// The operator's preferences on this device: theme, follow-system switch and
// language, kept under "kivora-billiard-ui" in the {state, version: 0} form.
export const PREFS_KEY = 'kivora-billiard-ui';

export interface Preferences {
  theme: string;
  followSystemTheme: boolean;
  locale: string;
}

export const DEFAULT_PREFS: Preferences = { theme: 'clean', followSystemTheme: false, locale: DEFAULT_LOCALE };

export const prefsStore = new Store<Preferences>(DEFAULT_PREFS);

type LocaleListener = (code: string) => void;
const localeListeners = new Set<LocaleListener>();
/** Lets the bridge tell the core the language whenever it changes. */
export function onLocaleChange(listener: LocaleListener): () => void {
  localeListeners.add(listener);
  return () => localeListeners.delete(listener);
}

/** The stored preferences; a first start (nothing stored) speaks the browser's language. */
export function readPrefs(storage: Storage | null = safeStorage(), languages?: readonly string[]): Preferences {
  const prefs = { ...DEFAULT_PREFS, locale: browserLocale(languages) };
  try {
    const raw = storage?.getItem(PREFS_KEY);
    if (!raw) return prefs;
    const parsed = JSON.parse(raw) as { state?: Record<string, unknown> };
    const s = parsed && typeof parsed === 'object' ? parsed.state : null;
    if (!s || typeof s !== 'object') return prefs;
    if (typeof s.theme === 'string') prefs.theme = s.theme;
    if (typeof s.followSystemTheme === 'boolean') prefs.followSystemTheme = s.followSystemTheme;
    if (typeof s.locale === 'string') prefs.locale = s.locale;
  } catch {
    /* unreadable: the defaults apply */
  }
  return prefs;
}

function write(prefs: Preferences): void {
  prefsStore.set(prefs);
  try {
    safeStorage()?.setItem(PREFS_KEY, JSON.stringify({ state: prefs, version: 0 }));
  } catch (e) {
    console.warn('[prefs] could not store preferences:', e);
  }
}

function safeStorage(): Storage | null {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage;
  } catch {
    return null;
  }
}

/** Reads the stored preferences once, before the first screen is drawn. */
export async function restorePrefs(): Promise<Preferences> {
  const prefs = readPrefs();
  prefsStore.set(prefs);
  await activateLocale(prefs.locale);
  return prefs;
}

export function setTheme(name: string): void {
  applyTheme(name);
  write({ ...prefsStore.get(), theme: name, followSystemTheme: false });
}

export function setFollowSystemTheme(on: boolean): void {
  write({ ...prefsStore.get(), followSystemTheme: on });
}

export async function setLocale(code: string): Promise<void> {
  const done = activateLocale(code);
  write({ ...prefsStore.get(), locale: code });
  for (const l of [...localeListeners]) l(code);
  await done;
}
