import { Store, useStore } from '../bridge/store';

export type Dictionary = Record<string, string>;

export const LOCALES: { code: string; label: string }[] = [
  { code: 'ru', label: 'Русский' },
  { code: 'en', label: 'English' },
  { code: 'kk', label: 'Қазақша' },
  { code: 'uz', label: "O'zbekcha" },
  { code: 'tr', label: 'Türkçe' },
  { code: 'es', label: 'Español' },
  { code: 'pt_BR', label: 'Português (Brasil)' },
  { code: 'de', label: 'Deutsch' },
  { code: 'fr', label: 'Français' },
  { code: 'ar', label: 'العربية' },
  { code: 'zh', label: '中文' },
  { code: 'ja', label: '日本語' },
  { code: 'ko', label: '한국어' },
];
export const DEFAULT_LOCALE = 'ru';
const isKnown = (code: string) => LOCALES.some((l) => l.code === code);

/**
 * The language a first start opens in: the first of the browser's (or system's) languages that is
 * one of ours — a region we do not have takes the language ("de-AT" → de, "pt-PT" → pt_BR) — and
 * English when none is.
 */
export function browserLocale(languages: readonly string[] = systemLanguages()): string {
  for (const tag of languages) {
    const [lang = '', region = ''] = tag.replace('_', '-').split('-');
    const exact = region ? `${lang.toLowerCase()}_${region.toUpperCase()}` : lang.toLowerCase();
    if (isKnown(exact)) return exact;
    const family = LOCALES.find((l) => l.code.split('_')[0] === lang.toLowerCase());
    if (family) return family.code;
  }
  return 'en';
}

function systemLanguages(): readonly string[] {
  if (typeof navigator === 'undefined') return [];
  return navigator.languages?.length ? navigator.languages : navigator.language ? [navigator.language] : [];
}

// The dictionaries are shared with the core, and each loads when chosen: they hold the same keys
// (the core's dictionary test proves it), so a first start fetches its own language only. English
// stands in for a dictionary that could not be fetched.
const lazy = import.meta.glob<Dictionary>('../../../i18n/locales/*.json', { import: 'default' });
const loaders: Record<string, () => Promise<Dictionary>> = {};
for (const [path, load] of Object.entries(lazy)) {
  const code = path.slice(path.lastIndexOf('/') + 1, -'.json'.length);
  loaders[code] = load;
}

const dictionaries: Record<string, Dictionary> = {};

interface LocaleState {
  locale: string;
  version: number;
}
export const localeStore = new Store<LocaleState>({ locale: DEFAULT_LOCALE, version: 0 });

/** Installs a dictionary directly (tests, hosts that bundle their own). */
export function setDictionary(code: string, dict: Dictionary): void {
  dictionaries[code] = dict;
  const s = localeStore.get();
  localeStore.set({ ...s, version: s.version + 1 });
}

async function ensureLoaded(code: string): Promise<void> {
  if (dictionaries[code] || !loaders[code]) return;
  try {
    dictionaries[code] = await loaders[code]();
  } catch (e) {
    console.warn(`[i18n] dictionary ${code} failed to load:`, e);
  }
}

export function pageLang(code: string): string {
  return code === 'pt_BR' ? 'pt-BR' : code;
}

function applyToPage(code: string): void {
  if (typeof document === 'undefined') return;
  document.documentElement.lang = pageLang(code);
  document.documentElement.dir = code === 'ar' ? 'rtl' : 'ltr';
}

/** Switches the interface language: page attributes at once, texts when loaded. */
export async function activateLocale(code: string): Promise<void> {
  applyToPage(code);
  const chosen = isKnown(code) ? code : 'en';
  await ensureLoaded(chosen);
  if (!dictionaries[chosen]) await ensureLoaded('en');
  const s = localeStore.get();
  localeStore.set({ locale: code, version: s.version + 1 });
}

/** Lookup with fallback: chosen locale, then English, then the default, then the key. */
export function translateIn(locale: string, key: string, fallback?: string): string {
  const dict = dictionaries[isKnown(locale) ? locale : 'en'];
  const hit = dict?.[key];
  if (typeof hit === 'string') return hit;
  const en = dictionaries.en?.[key];
  if (typeof en === 'string') return en;
  return fallback ?? key;
}

/** The immediate form: reads the locale at the moment of the call. */
export function translate(key: string, fallback?: string): string {
  return translateIn(localeStore.get().locale, key, fallback);
}

/** Fills {name} placeholders, the first occurrence of each. */
export function fill(text: string, values: Record<string, string | number>): string {
  let out = text;
  for (const [name, value] of Object.entries(values)) out = out.replace(`{${name}}`, () => String(value));
  return out;
}

export type Translator = (key: string, values?: Record<string, string | number>, fallback?: string) => string;

export function translatorFor(locale: string): Translator {
  return (key, values, fallback) => {
    const text = translateIn(locale, key, fallback);
    return values ? fill(text, values) : text;
  };
}

/**
 * The key of a text that carries a count, by the language's plural rules:
 * `${key}.${category}` when the language's own dictionary has that form
 * ("billiard.session.history.sessions.one" → "1 session"), else the key itself.
 */
export function countKeyIn(locale: string, key: string, count: number): string {
  const code = isKnown(locale) ? locale : 'en';
  let category = 'other';
  try {
    category = new Intl.PluralRules(pageLang(code)).select(count);
  } catch {
    // no plural data: the key's general form
  }
  const form = `${key}.${category}`;
  return typeof dictionaries[code]?.[form] === 'string' ? form : key;
}

/** The screen form: the component redraws when the language changes. */
export function useT(): Translator {
  const { locale } = useStore(localeStore);
  return translatorFor(locale);
}

export function useLocale(): string {
  return useStore(localeStore).locale;
}

