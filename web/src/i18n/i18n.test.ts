import { describe, expect, it } from 'vitest';
import { browserLocale, fill, pageLang, setDictionary, translateIn } from '.';
import { readPrefs } from '../prefs';

describe('dictionaries', () => {
  it('falls back from the locale to English, then to the default, then to the key', () => {
    setDictionary('en', { 'a.b': 'English', 'only.en': 'From English' });
    setDictionary('de', { 'a.b': 'Deutsch' });
    expect(translateIn('de', 'a.b')).toBe('Deutsch');
    expect(translateIn('de', 'only.en')).toBe('From English');
    expect(translateIn('xx', 'a.b')).toBe('English');
    expect(translateIn('de', 'missing', 'Default')).toBe('Default');
    expect(translateIn('de', 'missing')).toBe('missing');
    expect(fill('{tableName} — {tableName}', { tableName: 'T$&1' })).toBe('T$&1 — {tableName}');
    expect(pageLang('pt_BR')).toBe('pt-BR');
  });
});

describe('the first start', () => {
  it("opens in the first of the browser's languages that is one of ours, else English", () => {
    const cases: [string[], string][] = [
      [['ru-RU', 'en'], 'ru'],
      [['de-AT', 'en'], 'de'],
      [['pt-BR'], 'pt_BR'],
      [['pt-PT'], 'pt_BR'],
      [['zh-CN'], 'zh'],
      [['nl-NL', 'fr-CA'], 'fr'],
      [['nl-NL'], 'en'],
      [[], 'en'],
    ];
    for (const [languages, locale] of cases) expect(browserLocale(languages), languages.join()).toBe(locale);
  });

  it('keeps a stored choice over the browser', () => {
    const stored = { getItem: () => JSON.stringify({ state: { locale: 'kk' }, version: 0 }) } as unknown as Storage;
    const empty = { getItem: () => null } as unknown as Storage;
    expect(readPrefs(stored, ['de-DE']).locale).toBe('kk');
    expect(readPrefs(empty, ['de-DE']).locale).toBe('de');
  });
});
